/*
 * Reads a /proc tree into sorted process lists and ps-style snapshots. Listing walks the process
 * directories and takes just the stat file and the exe link, while a snapshot opens one process
 * directory, reads its files relative to that descriptor, and formats the columns and the finished
 * line from them. Boot time, memory size, PID width and terminal drivers are cached as shared
 * facts under factsMu_ and read again once older than factsTtl. A process that exits midway or is
 * not the one asked for is left out, not reported as an error.
 */
#include "internal/modules/processanalysis/scan/proc_table.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <openssl/evp.h>

#include "internal/modules/processanalysis/scan/pin.h"
#include "pkg/common/files.h"
#include "pkg/util/proc_dir.h"

namespace vx::processanalysis {

// Gives the raw digest bytes, not hex text, so the string can contain zero bytes and must be
// compared with its length.
std::string CmdlineDigest(std::string_view raw) {
  // Fetched once: EVP_sha256() looks the implementation up on every digest,
  // and every candidate of every scan is digested.
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // If the digest fails, a decimal std::hash value takes its place. The standard promises equal
  // results for equal input just within one run, so such a value must not be kept across restarts.
  if (EVP_Digest(raw.data(), raw.size(), md, &len, sha256 != nullptr ? sha256 : EVP_sha256(), nullptr) != 1) {
    return std::to_string(std::hash<std::string_view>{}(raw));
  }
  return std::string(reinterpret_cast<const char*>(md), len);
}

// Prefers the stored digest, because it was made from the bytes as read. Otherwise the command
// line is rebuilt with a zero byte after each argument: {"php", "a.php"} becomes 4 + 6 = 10 bytes.
std::pair<std::string, size_t> CmdlineDigestOf(const ProcessSnapshot& s) {
  if (!s.cmdlineDigest.empty()) return {s.cmdlineDigest, s.cmdlineBytes};
  std::string raw;
  for (const auto& a : s.argv) {
    raw += a;
    raw += '\0';
  }
  return {CmdlineDigest(raw), raw.size()};
}

namespace {

std::optional<std::string> ReadAt(int dir, const char* name, size_t max = 1u << 20,
                                  ProcFile form = ProcFile::kOnePiece) {
  return ReadProcFileAt(dir, name, max, form);
}

// A plain char pointer selects this overload over the std::string one in pin.h.
std::optional<std::string> ReadLinkAt(int dir, const char* name) {
  std::string buf(256, '\0');
  while (true) {
    const ssize_t n = ::readlinkat(dir, name, buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    // readlinkat cuts a long target silently, so a completely filled buffer may hold a partial
    // one. Just a shorter result is accepted; otherwise the buffer doubles from 256 up to 65536
    // bytes, after which the link counts as unreadable.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    if (buf.size() >= (1u << 16)) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

// The value after `key` at the start of a line ("btime 1700000000").
std::optional<uint64_t> LineValue(std::string_view text, std::string_view key) {
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t nl = text.find('\n', pos);
    const std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // The key is matched as a bare prefix and the first matching line decides, so a key has to be
    // long enough to tell its line from earlier ones.
    if (line.starts_with(key)) {
      std::string_view v = line.substr(key.size());
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      uint64_t out = 0;
      auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
      // Parsing stops at the first non-digit, so "MemTotal:   2048 kB" gives 2048. A line without
      // digits or with a number too large for 64 bits gives nullopt, and later lines are not
      // tried.
      if (ec == std::errc() && ptr != v.data()) return out;
      return std::nullopt;
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return std::nullopt;
}

}  // namespace

// locale_ reads the member options_, since the parameter has been moved from; options_ must
// therefore be declared before locale_ in the class. The lower bound of 1 on hertz_ covers sysconf
// returning -1 and keeps later divisions by it valid.
ProcTable::ProcTable(const UserDatabase& users, Options options)
    : users_(users),
      options_(std::move(options)),
      locale_(options_.locale ? PsLocale::Named(*options_.locale) : PsLocale::FromEnvironment()),
      hertz_(std::max(1L, ::sysconf(_SC_CLK_TCK))) {}

std::vector<ProcessBrief> ProcTable::List() const { return Scan(nullptr); }

std::vector<ProcessBrief> ProcTable::ListWhere(const ExeFilter& wanted) const { return Scan(&wanted); }

// A null `wanted` lists every process that can be read. With a filter, the exe link is read before
// stat, so an unwanted process costs one readlink and no open.
std::vector<ProcessBrief> ProcTable::Scan(const ExeFilter* wanted) const {
  std::vector<ProcessBrief> out;
  char path[64];
  char statBuf[4096];
  char exe[4096];
  // "PID/<file>" without formatting: the PID's digits are copied once.
  auto at = [&path](const char* pid, size_t len, const char* file) {
    // No length is checked here: the PID digits, the slash, the file name and the final zero must
    // fit in the 64 bytes of path.
    std::memcpy(path, pid, len);
    path[len] = '/';
    std::strcpy(path + len + 1, file);
    return path;
  };
  // The view points into the shared exe buffer and holds until the next call. An unreadable link
  // gives an empty view, which the filter still gets to judge.
  auto readExe = [&](int dir, const char* pid, size_t len) -> std::string_view {
    const ssize_t n = ::readlinkat(dir, at(pid, len, "exe"), exe, sizeof exe);
    return n < 0 ? std::string_view() : std::string_view(exe, static_cast<size_t>(n));
  };
  (void)ForEachProcessDir(options_.procRoot, [&](const ProcDirEntry& e) {
    const int dir = e.procFd;
    const size_t len = std::strlen(e.name);
    std::string_view target;
    if (wanted != nullptr) {
      target = readExe(dir, e.name, len);
      if (!(*wanted)(e.pid, target)) return;
    }
    UniqueFd fd(::openat(dir, at(e.name, len, "stat"), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd.valid()) return;
    size_t used = 0;
    while (used < sizeof statBuf) {
      const ssize_t n = ::read(fd.get(), statBuf + used, sizeof statBuf - used);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      used += static_cast<size_t>(n);
    }
    fd.reset();
    auto st = ParseProcStat(std::string_view(statBuf, used));
    if (!st) return;  // exited while being read
    if (wanted != nullptr) {
      // Read again after stat: a PID reused in between shows another target.
      const std::string first(target);
      // `first` has to be a copy, because target points into the buffer this call overwrites. When
      // both reads agree, the buffer holds the same bytes again, so target stays usable below.
      if (readExe(dir, e.name, len) != first) return;
    } else {
      target = readExe(dir, e.name, len);
    }
    ProcessBrief b;
    b.id = ProcessIdentity{e.pid, st->startTicks};
    b.comm = std::move(st->comm);
    b.exe.assign(target);
    out.push_back(std::move(b));
  });
  std::sort(out.begin(), out.end(), [](const ProcessBrief& a, const ProcessBrief& b) { return a.id.pid < b.id.pid; });
  return out;
}

// Works in two passes: collect the matching PIDs, then read each in PID order and hand it over
// before reading the next. The filter is asked again inside Read, so it must give the same answer
// for the same process both times.
void ProcTable::SnapshotEachWhere(const ExeFilter& wanted, PsForm form,
                                  const std::function<void(ProcessSnapshot&&)>& each,
                                  const std::function<size_t(int64_t uid)>& commandBytes) const {
  std::vector<int64_t> pids;
  char path[64];
  char exe[4096];
  (void)ForEachProcessDir(options_.procRoot, [&](const ProcDirEntry& e) {
    (void)std::snprintf(path, sizeof path, "%s/exe", e.name);
    const ssize_t n = ::readlinkat(e.procFd, path, exe, sizeof exe);
    if (wanted(e.pid, n < 0 ? std::string_view() : std::string_view(exe, static_cast<size_t>(n)))) {
      pids.push_back(e.pid);
    }
  });
  std::sort(pids.begin(), pids.end());
  for (int64_t pid : pids) {
    // A process that exited since the first pass, or now runs something unwanted, is skipped. An
    // empty commandBytes function is passed on as null, meaning no per-user cut.
    if (auto s = Read(pid, std::nullopt, form, &wanted, commandBytes ? &commandBytes : nullptr)) each(std::move(*s));
  }
}

std::optional<ProcessSnapshot> ProcTable::Snapshot(const ProcessIdentity& id, PsForm form) const {
  return Read(id.pid, id.startTicks, form);
}

// Without a start time to compare, this describes whichever process has the PID now; Snapshot is
// the one to use for a process listed earlier.
std::optional<ProcessSnapshot> ProcTable::SnapshotPid(int64_t pid, PsForm form) const {
  return Read(pid, std::nullopt, form);
}

// The files are read without the lock, so a slow read does not block other callers. Two callers
// may refresh at once, and the later store replaces the earlier. Facts already handed out stay
// valid through their shared pointer.
std::shared_ptr<const ProcTable::Facts> ProcTable::CurrentFacts(std::chrono::system_clock::time_point now) const {
  {
    MutexLock lock(factsMu_);
    // A wall clock set back would make the age negative and the facts look fresh until it caught
    // up, hence the test that now is not before readAt.
    if (facts_ && now >= facts_->readAt && now - facts_->readAt < options_.factsTtl) return facts_;
  }
  auto f = std::make_shared<Facts>();
  f->readAt = now;
  UniqueFd root(::open(options_.procRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.valid()) {
    if (auto stat = ReadAt(root.get(), "stat", 1u << 20, ProcFile::kRecords))
      f->bootTime = static_cast<time_t>(LineValue(*stat, "btime").value_or(0));
    if (auto mem = ReadAt(root.get(), "meminfo", 1u << 20, ProcFile::kRecords))
      f->memTotalKb = LineValue(*mem, "MemTotal:").value_or(0);
    const auto pidMax = ReadAt(root.get(), "sys/kernel/pid_max", 64, ProcFile::kRecords);
    f->pidWidth = PidColumnWidth(pidMax ? std::optional<std::string_view>(*pidMax) : std::nullopt);
    if (auto drivers = ReadAt(root.get(), "tty/drivers", 9999, ProcFile::kRecords))
      f->drivers = ParseTtyDrivers(*drivers);
  } else {
    f->pidWidth = PidColumnWidth(std::nullopt);
  }
  MutexLock lock(factsMu_);
  facts_ = std::move(f);
  return facts_;
}

double ProcTable::Uptime() const {
  // The clock describes the running system, so a different procRoot must answer from its own
  // uptime file.
  if (options_.procRoot == kDefaultProcRoot) {
    // What /proc/uptime shows, the boot-time clock in hundredths, without a
    // file to open.
    struct timespec ts{};
    if (::clock_gettime(CLOCK_BOOTTIME, &ts) == 0) {
      // For example, 456789012 ns gives 45, so 123 s becomes 123.45.
      const long hundredths = ts.tv_nsec / 10000000;  // truncated, as the file has them
      return static_cast<double>(ts.tv_sec) + static_cast<double>(hundredths) / 100.0;
    }
  }
  const std::string path = options_.procRoot + "/uptime";
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  char buf[128];
  const ssize_t n = fd.valid() ? ::read(fd.get(), buf, sizeof buf - 1) : -1;
  if (n <= 0) return 0;
  // The read left one byte free for this terminator. strtod then takes the first number and stops
  // at the blank: "812.34 3001.20" gives 812.34.
  buf[n] = '\0';
  return std::strtod(buf, nullptr);
}

bool ProcTable::IsDevice(const std::string& path, unsigned major, unsigned minor) const {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return false;
  // st_rdev is the device the node stands for; st_dev would be the filesystem the node lies on.
  return DevMinor(st.st_rdev) == minor && DevMajor(st.st_rdev) == major;
}

// Tries several sources in turn, and a name counts just when the node there has the process's
// terminal numbers, so a wrong guess falls through to the next source and finally to "?".
std::string ProcTable::TtyName(int64_t ttyNr, int pidDir, const Facts& facts) const {
  if (ttyNr == 0) return "?";
  const unsigned major = DevMajor(static_cast<uint64_t>(ttyNr));
  const unsigned minor = DevMinor(static_cast<uint64_t>(ttyNr));
  // Device paths are "/dev/..." as ps names them, looked up below devRoot.
  auto devPath = [this](const std::string& name) { return options_.devRoot + name.substr(4); };
  // 1. The driver that /proc/tty/drivers names for the numbers.
  for (const TtyDriver& d : facts.drivers) {
    if (d.major != major || d.minorFirst > minor || d.minorLast < minor) continue;
    // Driver name "tty" with minor 1 gives "/dev/tty1", which devPath looks up as devRoot plus
    // "/tty1".
    std::string name = "/dev/" + d.name + std::to_string(static_cast<int>(minor));
    if (IsDevice(devPath(name), major, minor)) return AbbrevTtyPath(name);
    if (!d.devfsType) {
      name = "/dev/" + d.name;
      if (IsDevice(devPath(name), major, minor)) return AbbrevTtyPath(name);
    }
    // The first driver whose range covers the numbers is the last one tried, even if neither of
    // its names fits.
    break;
  }
  // 2. Standard error, 3. a name from the numbers alone, 4. bash's descriptor.
  auto linked = [&](const char* fd) -> std::optional<std::string> {
    auto target = ReadLinkAt(pidDir, fd);
    // The link target is used as it stands, not moved below devRoot. Targets such as a pipe or a
    // regular file fail the device comparison.
    if (target && IsDevice(*target, major, minor)) return target;
    return std::nullopt;
  };
  if (auto name = linked("fd/2")) return AbbrevTtyPath(*name);
  if (const std::string guess = GuessTtyPath(major, minor); !guess.empty() && IsDevice(devPath(guess), major, minor)) {
    return AbbrevTtyPath(guess);
  }
  if (auto name = linked("fd/255")) return AbbrevTtyPath(*name);
  return "?";
}

std::optional<ProcessSnapshot> ProcTable::Read(int64_t pid, std::optional<uint64_t> startTicks, PsForm form,
                                               const ExeFilter* wanted,
                                               const std::function<size_t(int64_t uid)>* commandBytes) const {
  if (pid <= 0) return std::nullopt;
  const std::string dirPath = options_.procRoot + "/" + std::to_string(pid);
  // Later reads go through this descriptor. It stays tied to the process it was opened for, so if
  // that one exits the reads fail and do not reach a new owner of the PID.
  UniqueFd dir(::open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return std::nullopt;
  const auto statText = ReadAt(dir.get(), "stat");
  if (!statText) return std::nullopt;
  auto stat = ParseProcStat(*statText);
  if (!stat || stat->pid != pid) return std::nullopt;
  if (startTicks && stat->startTicks != *startTicks) return std::nullopt;  // the PID now belongs to another process
  const auto statusText = ReadAt(dir.get(), "status");
  if (!statusText) return std::nullopt;
  const ProcStatus status = ParseProcStatus(*statusText);
  // A thread's own directory is reachable by its id, but ps lists processes.
  if (status.tgid != pid) return std::nullopt;
  // One byte more than is kept tells a command line that goes on.
  auto cmdline = ReadAt(dir.get(), "cmdline", options_.maxCmdlineBytes + 1);
  if (!cmdline) return std::nullopt;
  // With a limit of 4096, up to 4097 bytes are requested: 4097 received means cut and trimmed to
  // 4096, while exactly 4096 is complete.
  const bool cut = cmdline->size() > options_.maxCmdlineBytes;
  if (cut) cmdline->resize(options_.maxCmdlineBytes);

  ProcessSnapshot snap;
  snap.id = ProcessIdentity{pid, stat->startTicks};
  snap.uid = status.hasUid ? status.ruid : -1;
  snap.euid = status.hasUid ? status.euid : -1;
  snap.comm = stat->comm;
  if (auto exe = ReadLinkAt(dir.get(), "exe")) snap.exe = std::move(*exe);
  // The process read is the one whose executable was wanted (not a process
  // that took its PID since, nor one that ran another program).
  if (wanted != nullptr && !(*wanted)(pid, snap.exe)) return std::nullopt;
  struct stat exeSt{};
  // Flags of 0 follow the link, so device and inode are those of the running executable itself. On
  // failure both fields keep their initial values.
  if (::fstatat(dir.get(), "exe", &exeSt, 0) == 0) {
    snap.exeDev = exeSt.st_dev;
    snap.exeIno = exeSt.st_ino;
  }
  snap.argv = SplitCmdline(*cmdline);
  snap.argvCut = cut;
  // Digest and byte count cover the command line after the cut, so a later comparison must digest
  // the same number of bytes.
  snap.cmdlineDigest = CmdlineDigest(*cmdline);
  snap.cmdlineBytes = cmdline->size();

  // One clock reading serves both the age of the facts and the start columns, so they cannot
  // disagree within a snapshot.
  const auto wallNow = options_.now();
  const auto facts = CurrentFacts(wallNow);
  const time_t now = std::chrono::system_clock::to_time_t(wallNow);
  const double uptime = Uptime();
  const uint64_t cpuTicks = stat->utime + stat->stime;
  // Whole seconds only: boot time 1700000000 with 12345 ticks at 100 per second gives 1700000123.
  const time_t started = facts->bootTime + static_cast<time_t>(stat->startTicks / static_cast<uint64_t>(hertz_));

  std::optional<std::string> userName;
  if (status.hasUid && snap.euid >= 0) {
    if (auto name = users_.NameOf(snap.euid)) userName = std::move(*name);
  }
  PsLineInput in;
  in.form = form;
  in.pidWidth = facts->pidWidth;
  in.user = FormatUser(userName, static_cast<uint32_t>(snap.euid), 8, locale_);
  in.pid = std::to_string(pid);
  // The text in the line and the numeric columns below both come from these tenths, so they agree.
  const unsigned pcpu = PcpuTenths(cpuTicks, stat->startTicks, uptime, hertz_);
  const unsigned pmem = PmemTenths(status.vmRssKb, facts->memTotalKb);
  in.cpu = PercentText(pcpu);
  in.mem = PercentText(pmem);
  in.vsz = std::to_string(status.vmSizeKb);
  in.rss = std::to_string(status.vmRssKb);
  in.tty = TtyName(stat->ttyNr, dir.get(), *facts);
  in.stat = FormatStat(*stat, status);
  // The two forms fill the same fields differently: outside Aux, `time` carries the start time and
  // no CPU time is shown.
  if (form == PsForm::Aux) {
    in.start = FormatStartTime(started, now, locale_);
    in.time = FormatBsdTime(cpuTicks, hertz_);
  } else {
    in.start = FormatStarted(started, now);
    in.time = FormatStartTime(started, now, locale_);
  }
  std::string_view shown = *cmdline;
  // The per-user limit shortens just the displayed command; argv and the digest above keep their
  // bytes. A limit beyond the length changes nothing.
  if (commandBytes != nullptr && status.hasUid) shown = shown.substr(0, (*commandBytes)(snap.uid));
  const std::string source = PsCommandSource(shown, stat->comm, stat->state, locale_.utf8());
  // Escaping is passed as a callback because the room for the command is handed over during
  // layout.
  PsLine line =
      LayoutPsLine(in, [&](int maxCells, int bufSize) { return OutputEscape(source, maxCells, bufSize, locale_); });
  // The column texts are moved out of `in`, so this must stay after the layout that reads them.
  PsColumns& c = snap.columns;
  c.User = std::move(in.user.text);
  c.Cpu = PercentValue(pcpu);
  c.Mem = PercentValue(pmem);
  c.Vsz = static_cast<int64_t>(status.vmSizeKb);
  c.Rss = static_cast<int64_t>(status.vmRssKb);
  c.Tty = std::move(in.tty);
  c.Stat = std::move(in.stat);
  c.Start = std::move(in.start);
  c.Time = std::move(in.time);
  c.Command = std::move(line.command);
  snap.line = std::move(line.line);
  return snap;
}

}  // namespace vx::processanalysis
