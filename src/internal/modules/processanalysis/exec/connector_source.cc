/*
 * Reports interpreter starts from the kernel's process connector, a netlink multicast of process
 * events. Start opens and binds the socket, subscribes and waits for the acknowledgement, then
 * launches ReaderLoop, which passes each datagram through ParseConnectorDatagram to Handle. The
 * messages carry little more than IDs, so ReadStart fetches the rest from /proc and has to allow
 * for a process that has already ended or whose PID was reused. The reader thread alone touches
 * the sequence numbers and clock offset while it runs; mu_ guards the interpreter set and the
 * failure text shared with callers.
 */
#include "internal/modules/processanalysis/exec/connector_source.h"

#include <fcntl.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <utility>

#include <fmt/format.h>
#include <glog/logging.h>

#include "internal/modules/processanalysis/exec/bpf_record.h"
#include "internal/modules/processanalysis/exec/proc_reads.h"
#include "internal/modules/processanalysis/scan/pin.h"
#include "internal/modules/processanalysis/scan/ps_format.h"

namespace vx::processanalysis {

namespace {

// The subscription with an event filter (Linux 6.6): the operation and the
// events wanted, as the kernel's struct proc_input lays them out.
struct ProcInput {
  // Must stay first: the unfiltered subscription sends only the leading four bytes of this struct.
  uint32_t mcastOp;
  uint32_t eventType;
};

constexpr uint32_t kNone = proc_event::PROC_EVENT_NONE;
constexpr uint32_t kExec = proc_event::PROC_EVENT_EXEC;
constexpr uint32_t kUid = proc_event::PROC_EVENT_UID;
constexpr uint32_t kWanted = kExec | kUid;
using ExecData = decltype(proc_event::event_data.exec);
using IdData = decltype(proc_event::event_data.id);

template <typename T>
T Load(const std::byte* p) {
  T v;
  // Copied rather than cast, because a structure inside a datagram need not be aligned for its
  // type.
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

// Splits one datagram into its connector messages. Malformed framing ends the walk and returns
// what was read up to there, so an empty or cut-off datagram is not an error.
std::vector<ConnectorMessage> ParseConnectorDatagram(std::span<const std::byte> bytes) {
  std::vector<ConnectorMessage> out;
  size_t at = 0;
  // The subtraction cannot wrap, since `at` never passes the end: the check before the step at the
  // bottom of the loop keeps it so.
  while (bytes.size() - at >= sizeof(nlmsghdr)) {
    const auto h = Load<nlmsghdr>(bytes.data() + at);
    if (h.nlmsg_len < sizeof(nlmsghdr) || h.nlmsg_len > bytes.size() - at) break;
    const size_t payload = h.nlmsg_len - NLMSG_HDRLEN;
    const std::byte* p = bytes.data() + at + NLMSG_HDRLEN;
    if (h.nlmsg_type != NLMSG_ERROR && h.nlmsg_type != NLMSG_NOOP && payload >= sizeof(cn_msg)) {
      const auto c = Load<cn_msg>(p);
      const size_t data = payload - sizeof(cn_msg);
      // The event's fixed part: what, cpu, timestamp; then its union.
      constexpr size_t kEventHead = offsetof(proc_event, event_data);
      // The stated length must fit inside the netlink payload and cover the event head, which
      // keeps the reads below within the datagram.
      if (c.id.idx == CN_IDX_PROC && c.id.val == CN_VAL_PROC && c.len <= data && c.len >= kEventHead) {
        const std::byte* e = p + sizeof(cn_msg);
        ConnectorMessage m;
        m.seq = c.seq;
        m.ack = c.ack;
        const auto what = Load<uint32_t>(e + offsetof(proc_event, what));
        m.cpu = Load<uint32_t>(e + offsetof(proc_event, cpu));
        m.timestampNs = Load<uint64_t>(e + offsetof(proc_event, timestamp_ns));
        const std::byte* u = e + kEventHead;
        // Each kind is decoded only if its part of the union fits in the remaining bytes. Older
        // kernels may send a shorter event, and a kind that does not fit keeps the default `what`.
        const size_t room = c.len - kEventHead;
        if (what == kNone && room >= sizeof(uint32_t)) {
          m.what = ConnectorMessage::What::Ack;
          m.err = Load<uint32_t>(u);
        } else if (what == kExec && room >= sizeof(ExecData)) {
          const auto x = Load<ExecData>(u);
          m.what = ConnectorMessage::What::Exec;
          m.pid = x.process_pid;
          m.tgid = x.process_tgid;
        } else if (what == kUid && room >= sizeof(IdData)) {
          const auto x = Load<IdData>(u);
          m.what = ConnectorMessage::What::Uid;
          m.pid = x.process_pid;
          m.tgid = x.process_tgid;
          m.ruid = x.r.ruid;
          m.euid = x.e.euid;
        }
        // Events of other kinds are returned too, because Handle needs their sequence numbers and
        // takes them as a sign that the filter is not in force.
        out.push_back(m);
      }
    }
    // Messages start on 4-byte boundaries: one of 77 bytes moves the position by 80. If a last
    // message lacks its padding the walk ends, but the message has already been kept.
    const size_t step = NLMSG_ALIGN(h.nlmsg_len);
    if (step == 0 || step > bytes.size() - at) break;
    at += step;
  }
  return out;
}

ConnectorExecSource::ConnectorExecSource(Options options) : options_(std::move(options)) {}

ConnectorExecSource::~ConnectorExecSource() { Stop(); }

// Builds one connector message and sends it through fd_, which must be open. The sizes add up as
// 16 bytes of netlink header, 20 of cn_msg and 4 for the bare operation, so 40 in all, or 44 with
// the event filter.
Status ConnectorExecSource::Send(uint32_t op, bool filter, uint32_t ack) {
  alignas(nlmsghdr) std::byte buf[NLMSG_SPACE(sizeof(cn_msg) + sizeof(ProcInput))] = {};
  const size_t dataLen = filter ? sizeof(ProcInput) : sizeof(uint32_t);
  auto* h = reinterpret_cast<nlmsghdr*>(buf);
  h->nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(sizeof(cn_msg) + dataLen));
  h->nlmsg_type = NLMSG_DONE;
  cn_msg c{};
  c.id.idx = CN_IDX_PROC;
  c.id.val = CN_VAL_PROC;
  c.ack = ack;
  c.len = static_cast<uint16_t>(dataLen);
  std::memcpy(buf + NLMSG_HDRLEN, &c, sizeof c);
  const ProcInput in{op, kWanted};
  std::memcpy(buf + NLMSG_HDRLEN + sizeof(cn_msg), &in, dataLen);
  if (::send(fd_.get(), buf, h->nlmsg_len, 0) < 0) return Fail("{}", ErrnoText(errno));
  return Ok();
}

// Sends the subscription twice and succeeds only after the kernel has answered the first. Events
// that arrive during the wait are read and dropped, so reporting begins with the reader thread.
Status ConnectorExecSource::Subscribe() {
  // First without a filter: the kernel acknowledges it (an event of no kind
  // carrying our number plus one), which shows the connector works for us.
  const uint32_t ack = static_cast<uint32_t>(::getpid()) ^ 0x5a5a0000u;
  if (auto s = Send(PROC_CN_MCAST_LISTEN, false, ack); !s) return Fail("subscribing: {}", s.error());
  const auto deadline = std::chrono::steady_clock::now() + options_.ackWait;
  alignas(nlmsghdr) std::byte in[8192];
  bool acknowledged = false;
  while (!acknowledged) {
    // Worked out again on every pass, so a stream of unrelated events or interrupted calls cannot
    // stretch the wait beyond `ackWait`.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd_.get(), POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    const ssize_t n = ::recv(fd_.get(), in, sizeof in, 0);
    if (n < 0) {
      // An overflow here only means that events were dropped, and the acknowledgement may still
      // come, so the wait goes on until the deadline.
      if (errno == EINTR || errno == ENOBUFS) continue;
      return Fail("waiting for the subscription: {}", ErrnoText(errno));
    }
    for (const auto& m : ParseConnectorDatagram(std::span(in, static_cast<size_t>(n)))) {
      // If we sent 100, only an acknowledgement of 101 is ours. Answers to other listeners arrive
      // in the same multicast group and are passed over.
      if (m.what != ConnectorMessage::What::Ack || m.ack != ack + 1) continue;
      if (m.err != 0) return Fail("the kernel refused the subscription: {}", ErrnoText(static_cast<int>(m.err)));
      acknowledged = true;
    }
  }
  if (!acknowledged) {
    return Fail(
        "the process connector did not acknowledge the subscription (it serves only the host's network, user and "
        "PID namespaces)");
  }
  // Then narrowed to execs and user changes (Linux 6.6; an older kernel
  // ignores it, and every fork and exit keeps coming, to be skipped here).
  if (auto s = Send(PROC_CN_MCAST_LISTEN, true, 0); !s) return Fail("subscribing with a filter: {}", s.error());
  return Ok();
}

Status ConnectorExecSource::Start(ExecSink sink, std::shared_ptr<const InterpreterSet> interpreters) {
  Stop();
  UniqueFd fd(::socket(PF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_CONNECTOR));
  if (!fd.valid()) return Fail("netlink connector socket: {}", ErrnoText(errno));
  const int size = options_.receiveBuffer;
  // The forced size may exceed the system's limit but needs CAP_NET_ADMIN; without it the plain
  // option is used, which the kernel caps. A smaller buffer is accepted and overflows sooner under
  // a burst.
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  // This field is a bit mask of groups; CN_IDX_PROC is 1, so the lowest bit selects group 1.
  addr.nl_groups = CN_IDX_PROC;
  addr.nl_pid = 0;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved first, since building the message could change errno.
    const int err = errno;
    return Fail("binding the process connector: {}{}", ErrnoText(err),
                err == EPERM ? " (needs CAP_NET_ADMIN in the host's user namespace)" : "");
  }
  // Moved into the member before Subscribe, because Send writes to fd_.
  fd_ = std::move(fd);
  if (auto s = Subscribe(); !s) {
    fd_.reset();
    return s;
  }
  // Until an event of another kind shows the filter was not taken.
  filtered_ = true;
  {
    MutexLock lock(mu_);
    interpreters_ = std::move(interpreters);
    failure_.reset();
  }
  sink_ = std::move(sink);
  const long t = ::sysconf(_SC_CLK_TCK);
  ticksPerSecond_ = t > 0 ? t : 100;
  const long cpus = ::sysconf(_SC_NPROCESSORS_CONF);
  // One entry per configured CPU, since the kernel numbers the events of each CPU separately; -1
  // means that no number has been seen yet.
  lastSeq_.assign(static_cast<size_t>(cpus > 0 ? cpus : 1), -1);
  stop_ = false;
  reader_ = std::thread([this] { ReaderLoop(); });
  return Ok();
}

// The reader is joined before the socket is closed, so it never polls a closed or reused
// descriptor. Its poll times out after 100 ms, which bounds the wait when the connector is quiet.
void ConnectorExecSource::Stop() {
  stop_ = true;
  if (reader_.joinable()) reader_.join();
  if (fd_.valid()) {
    // Older kernels count listeners by these messages, not by sockets.
    (void)Send(PROC_CN_MCAST_IGNORE, false, 0);
    fd_.reset();
  }
}

std::optional<std::string> ConnectorExecSource::Failure() const {
  MutexLock lock(mu_);
  return failure_;
}

ExecSourceCounters ConnectorExecSource::Counters() const { return {seen_.load(), lost_.load(), gone_.load()}; }

void ConnectorExecSource::SetInterpreters(std::shared_ptr<const InterpreterSet> interpreters) {
  if (!interpreters) return;
  MutexLock lock(mu_);
  interpreters_ = std::move(interpreters);
}

// Returns a shared pointer of its own, so the set the reader is using stays alive when
// SetInterpreters swaps in another.
std::shared_ptr<const InterpreterSet> ConnectorExecSource::Interpreters() const {
  MutexLock lock(mu_);
  return interpreters_;
}

void ConnectorExecSource::ReaderLoop() {
  // Large enough for a burst of messages in one read.
  std::vector<std::byte> buf(size_t{256} * 1024);
  while (!stop_) {
    pollfd p{fd_.get(), POLLIN, 0};
    const int r = ::poll(&p, 1, 100);
    if (r < 0 && errno != EINTR) {
      MutexLock lock(mu_);
      failure_ = fmt::format("waiting on the process connector: {}", ErrnoText(errno));
      return;
    }
    // Covers both a timeout and an interrupted poll, and goes back to look at stop_.
    if (r <= 0) continue;
    const ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      if (errno == ENOBUFS) {
        // The socket overflowed: starts were lost, how many is not told.
        ++lost_;
        if (sink_.lost) sink_.lost(1);
        continue;
      }
      MutexLock lock(mu_);
      failure_ = fmt::format("reading the process connector: {}", ErrnoText(errno));
      return;
    }
    if (std::chrono::steady_clock::now() - clockRead_ > std::chrono::seconds(1)) {
      // Event stamps use the monotonic clock, which stands still during suspend, while process
      // start times count from boot with suspend included. After an hour asleep the offset has
      // grown by 3600 s, hence the refresh.
      monoToBootNs_ = ClockNs(CLOCK_BOOTTIME) - ClockNs(CLOCK_MONOTONIC);
      clockRead_ = std::chrono::steady_clock::now();
    }
    for (const auto& m : ParseConnectorDatagram(std::span(buf.data(), static_cast<size_t>(n)))) Handle(m);
  }
}

// Runs on the reader thread for each parsed message: first it counts losses from the sequence
// numbers, then it reports execs and user changes. A user change is reported as a further event of
// the same process, with the IDs read afresh.
void ConnectorExecSource::Handle(const ConnectorMessage& m) {
  if (m.what == ConnectorMessage::What::Ack) return;
  // A fork or an exit: the kernel did not take the filter.
  if (m.what == ConnectorMessage::What::Other && filtered_) {
    filtered_ = false;
    // Numbering starts over from this event, so nothing that came under the filter can look like a
    // gap.
    std::fill(lastSeq_.begin(), lastSeq_.end(), -1);
  }
  // Without a filter every event of every CPU arrives numbered: a gap is
  // events lost. With one the numbers count the events filtered out too.
  if (!filtered_ && m.cpu < lastSeq_.size()) {
    const int64_t last = lastSeq_[m.cpu];
    lastSeq_[m.cpu] = m.seq;
    // After number 7, number 10 means that 8 and 9 are missing, so 10 - 7 - 1 = 2 are counted. The
    // first event of a CPU and a number that goes backwards count as no loss.
    if (last >= 0 && m.seq > last + 1) {
      const auto missing = static_cast<uint64_t>(m.seq - last - 1);
      lost_ += missing;
      if (sink_.lost) sink_.lost(missing);
    }
  }
  if (m.what != ConnectorMessage::What::Exec && m.what != ConnectorMessage::What::Uid) return;
  // A thread's exec makes it the thread group's leader first: the group is
  // the process.
  if (m.what == ConnectorMessage::What::Uid && m.pid != m.tgid) return;
  if (auto e = ReadStart(m.tgid, m.timestampNs)) {
    ++seen_;
    if (sink_.event) sink_.event(std::move(*e));
  }
}

// Returns nothing in two different cases: the executable is not an interpreter or can no longer be
// read, which is not counted, or the process vanished or was replaced while being read, which adds
// to gone_.
std::optional<ExecEvent> ConnectorExecSource::ReadStart(int64_t tgid, uint64_t eventMonoNs) {
  const std::string dir = fmt::format("{}/{}", options_.procRoot, tgid);
  struct stat exeSt{};
  if (::stat((dir + "/exe").c_str(), &exeSt) != 0) return std::nullopt;  // gone, or a kernel thread
  const auto interpreters = Interpreters();
  const ExecutableId exeId{exeSt.st_dev, exeSt.st_ino};
  if (!interpreters || !interpreters->Contains(exeId)) {
    // The link is read only when the device and inode are not in the set, which spares the common
    // match a second lookup and still lets the path decide.
    auto link = ReadLinkAt(AT_FDCWD, dir + "/exe");
    if (!link || !interpreters || !interpreters->Matches(exeId, *link)) return std::nullopt;
  }
  auto gone = [this] {
    ++gone_;
    return std::nullopt;
  };
  // Held from here: while it is alive, /proc/TGID is this process.
  UniqueFd pidfd = OpenPidfd(tgid);
  if (!pidfd.valid()) return gone();
  const auto statText = ReadProcFile(dir + "/stat");
  const auto statusText = ReadProcFile(dir + "/status");
  if (!statText || !statusText) return gone();
  auto stat = ParseProcStat(*statText);
  if (!stat) return gone();
  // A process that started after the event got the PID after the process
  // that exec'd ended.
  const uint64_t eventBootNs = eventMonoNs + static_cast<uint64_t>(monoToBootNs_);
  const uint64_t tickNs = 1000000000 / static_cast<uint64_t>(ticksPerSecond_);
  // One tick of slack is allowed for rounding. At 100 ticks per second a tick is 10 ms, so for an
  // event at 5.00 s a start tick of 501 (5.01 s) passes and 502 is taken for a later process.
  if (stat->startTicks * tickNs > eventBootNs + tickNs) return gone();
  const ProcStatus status = ParseProcStatus(*statusText);

  ExecEvent e;
  e.source = ExecSourceKind::Connector;
  e.id.pid = tgid;
  e.id.startTicks = stat->startTicks;
  e.uid = status.hasUid ? status.ruid : -1;
  e.euid = status.hasUid ? status.euid : -1;
  e.exeDev = exeSt.st_dev;
  e.exeIno = exeSt.st_ino;
  {
    UniqueFd cmd(::open((dir + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC));
    if (!cmd.valid()) return gone();
    // One byte more than the limit tells a full command line from a cut one: with a limit of 4096,
    // reading 4097 bytes marks it incomplete, and the extra byte is then dropped.
    std::string raw(options_.maxArgBytes + 1, '\0');
    size_t got = 0;
    // A read from /proc may return less than was asked for, so reading goes on until the end or
    // until the buffer is full.
    while (got < raw.size()) {
      const ssize_t n = ::read(cmd.get(), raw.data() + got, raw.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    e.argvComplete = got <= options_.maxArgBytes;
    raw.resize(std::min(got, options_.maxArgBytes));
    e.argv = SplitCmdline(raw);
  }
  e.cwd = ReadStartCwd(options_.procRoot, tgid, 0);
  e.root.mountNamespace = ReadMountNamespace(options_.procRoot, tgid);
  struct stat rootSt{};
  if (::stat((dir + "/root").c_str(), &rootSt) == 0) {
    e.root.dev = rootSt.st_dev;
    e.root.ino = rootSt.st_ino;
  }
  e.bootNs = eventBootNs;
  // The event's age is subtracted from the present wall time: an event 3 ms old is placed 3 ms
  // ago. The clamp at 0 keeps a small error in the clock offset from giving a time in the future.
  e.time = std::chrono::system_clock::now() -
           std::chrono::nanoseconds(std::max<int64_t>(0, ClockNs(CLOCK_BOOTTIME) - static_cast<int64_t>(eventBootNs)));
  // Everything above was read while the PID still named the process.
  if (!PidfdAlive(pidfd)) return gone();
  return e;
}

}  // namespace vx::processanalysis
