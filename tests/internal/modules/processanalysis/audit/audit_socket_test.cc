#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/modules/processanalysis/audit/audit_socket.h"
#include "internal/modules/processanalysis/audit/execve_capture.h"
#include "support/test_util.h"

namespace vx::processanalysis {
namespace {

using namespace std::chrono_literals;

// A Unix stream server standing in for the dispatcher: every client gets
// `payload`, then the connection stays open (or is closed when `hangUp`).
class UnixServer {
 public:
  UnixServer(std::string path, std::string payload, bool hangUp)
      : path_(std::move(path)), payload_(std::move(payload)), hang_up_(hangUp) {
    fd_ = testing::ListenUnix(path_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~UnixServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    for (auto& t : clients_) t.join();
    ::close(fd_);
  }
  int accepted() const { return accepted_; }

 private:
  void Serve() {
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      ++accepted_;
      clients_.emplace_back([this, c] {
        size_t done = 0;
        while (done < payload_.size()) {
          const ssize_t n = ::send(c, payload_.data() + done, payload_.size() - done, MSG_NOSIGNAL);
          if (n <= 0) break;
          done += static_cast<size_t>(n);
        }
        if (!hang_up_) {
          char b[64];
          while (::read(c, b, sizeof(b)) > 0) {}
        }
        ::close(c);
      });
    }
  }

  std::string path_;
  std::string payload_;
  bool hang_up_;
  int fd_ = -1;
  std::atomic<int> accepted_{0};
  std::thread thread_;
  std::vector<std::thread> clients_;  // touched by the serving thread, joined after it
};

// Serves one client: sends `payload`, removes its socket and hangs up.
class OneShotServer {
 public:
  OneShotServer(std::string path, std::string payload) : path_(std::move(path)) {
    fd_ = testing::ListenUnix(path_, 1);
    thread_ = std::thread([this, payload = std::move(payload)] {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      ::unlink(path_.c_str());
      ::close(fd_);
      if (c < 0) return;
      (void)!::send(c, payload.data(), payload.size(), MSG_NOSIGNAL);
      ::close(c);
    });
  }
  ~OneShotServer() { thread_.join(); }

 private:
  std::string path_;
  int fd_ = -1;
  std::thread thread_;
};

struct Rows {
  std::mutex mu;
  std::vector<ProcessDataRow> rows;  // guarded by mu
  size_t size() {
    std::lock_guard lock(mu);
    return rows.size();
  }
};

AuditDMessageHandler::Options Collect(Rows& out) {
  AuditDMessageHandler::Options o;
  o.analyze = [&out](const std::vector<int64_t>&, const ProcessDataMap& data) {
    std::lock_guard lock(out.mu);
    for (const auto& [pid, row] : data) out.rows.push_back(row);
    return Ok();
  };
  return o;
}

std::vector<int64_t> Pids(Rows& rows) {
  std::lock_guard lock(rows.mu);
  std::vector<int64_t> pids;
  for (const auto& r : rows.rows) pids.push_back(r.pid);
  return pids;
}

template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

size_t CountEntries(const char* dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

TEST(AuditSocket, RowsArriveWithoutAnyTickAndCloseJoinsTheReaderPromptly) {
  testing::TempDir dir;
  testing::LogCapture logs;
  const std::string path = (dir / "audispd_events").string();
  UnixServer server(path, testing::ReadFile(kExecveCapture), /*hangUp=*/false);

  Rows rows;
  AuditDSocket::Options so;
  so.path = path;
  AuditDSocket socket(so, Collect(rows));
  socket.Enable();
  socket.StartReader();
  // Arriving data wakes the processing: no periodic run is waited for.
  ASSERT_TRUE(Eventually([&] { return rows.size() >= 8; }, 2s * testing::kSanitizerTimeScale));
  EXPECT_TRUE(logs.Contains("Auditd socket connected: " + path));
  {
    std::lock_guard lock(rows.mu);
    EXPECT_EQ(rows.rows.front().pid, 7424);
    EXPECT_EQ(rows.rows.back().pid, 9685);
  }
  EXPECT_EQ(socket.GetMessageHandler().EventsAnalysed(), rows.size());
  const auto stats = socket.GetStats();
  EXPECT_TRUE(stats.connected);
  EXPECT_EQ(stats.connections, 1u);
  EXPECT_EQ(stats.reconnects, 0u);
  EXPECT_EQ(stats.bytes_read, testing::ReadFile(kExecveCapture).size());

  // The server keeps the connection open: Close alone must end the blocked read.
  const auto start = std::chrono::steady_clock::now();
  socket.Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s * testing::kSanitizerTimeScale);
  EXPECT_FALSE(socket.IsConnected());
  EXPECT_TRUE(logs.Contains("Network connection closed: "));
  EXPECT_FALSE(logs.Contains("Error: reading from Unix socket"));
}

TEST(AuditSocket, PeerHangUpAndMissingSocketAreLogged) {
  testing::TempDir dir;
  testing::LogCapture logs;
  AuditDSocket::Options so;
  so.process_on_arrival = false;

  so.path = (dir / "missing").string();
  {
    AuditDSocket socket(so, {});
    socket.Create();  // one attempt: returns at once, nothing listens
  }
  EXPECT_TRUE(logs.Contains("Auditd is enabled in config but socket not available ("))
      << ::testing::PrintToString(logs.messages());
  EXPECT_TRUE(logs.Contains("); process analysis will use PS only"));

  so.path = (dir / "s").string();
  UnixServer server(so.path, "type=EOE msg=audit(1.0:1):\n", /*hangUp=*/true);
  AuditDSocket socket(so, {});
  socket.Create();  // reads until the server hangs up
  EXPECT_TRUE(logs.Contains("Error: reading from Unix socket: EOF"));
  EXPECT_EQ(socket.QueuedChunks(), 1u);
  EXPECT_FALSE(socket.GetStats().connected);
}

// The stream comes back on its own: a socket that is not there yet is tried
// again until it is, and a stream the peer ended (the audit daemon restarted)
// is connected again; each outage is logged once, however many attempts it
// took. A line the old stream left unfinished is not glued to the new one.
TEST(AuditSocket, ReconnectsAfterTheStreamEndsAndUntilTheSocketIsThere) {
  testing::TempDir dir;
  testing::LogCapture logs;
  const std::string path = (dir / "audispd_events").string();
  auto event = [](const std::string& id, const std::string& pid) {
    return "type=SYSCALL msg=audit(1.0:" + id + "): ppid=1 pid=" + pid + " key=\"vx_processmon\"\n" +
           "type=EXECVE msg=audit(1.0:" + id + "): argc=2 a0=\"php\" a1=\"/" + id + ".php\"\n" +
           "type=EOE msg=audit(1.0:" + id + "):\n";
  };
  Rows rows;
  AuditDSocket::Options so;
  so.path = path;
  so.reconnect_first = 10ms;
  so.reconnect_max = 80ms;
  AuditDSocket socket(so, Collect(rows));
  socket.Enable();
  socket.StartReader();
  std::this_thread::sleep_for(400ms);  // several attempts against nothing
  EXPECT_EQ(logs.Count("socket not available"), 1);
  EXPECT_FALSE(socket.GetStats().connected);
  EXPECT_NE(socket.GetStats().since, std::chrono::system_clock::time_point{});

  {
    // The first dispatcher sends one event and the start of a line, then
    // goes away with its socket.
    OneShotServer first(path, event("1", "11") + "type=SYSCALL msg=audit(1.0:2): ppid=1 pid=22 key=\"vx_pro");
    ASSERT_TRUE(Eventually([&] { return rows.size() >= 1 && socket.GetStats().connections >= 1; }));
    ASSERT_TRUE(Eventually([&] { return logs.Contains("Error: reading from Unix socket: EOF"); }));
  }
  // Nothing listens for a while: one more line, not one per attempt.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(logs.Count("socket not available"), 2);
  UnixServer second(path, "cmon\"\n" + event("3", "33"), /*hangUp=*/false);
  ASSERT_TRUE(Eventually([&] { return rows.size() >= 2; }));
  EXPECT_EQ(logs.Count("Auditd socket connected: " + path), 2);
  EXPECT_EQ(logs.Count("Error: reading from Unix socket: EOF"), 1);
  const auto stats = socket.GetStats();
  EXPECT_TRUE(stats.connected);
  EXPECT_EQ(stats.connections, 2u);
  EXPECT_EQ(stats.reconnects, 1u);
  std::this_thread::sleep_for(100ms);
  EXPECT_THAT(Pids(rows), ::testing::ElementsAre(11, 33));
  socket.Close();  // before the server, which waits for our side to close
}

TEST(AuditSocket, CreateStopCyclesLeakNoThreadOrDescriptor) {
  testing::TempDir dir;
  const std::string path = (dir / "s").string();
  UnixServer server(path, "type=EOE msg=audit(1.0:1):\n", /*hangUp=*/false);
  AuditDSocket::Options so;
  so.path = path;

  const size_t fds = CountEntries("/proc/self/fd");
  const size_t threads = CountEntries("/proc/self/task");
  for (int i = 0; i < 20; ++i) {
    AuditDSocket socket(so, {});
    socket.Enable();
    socket.StartReader();
    ASSERT_TRUE(Eventually([&] { return socket.IsConnected(); }));
    socket.Close();
    socket.StartReader();  // after Close: no new connection
  }
  // Close without any reader, and destruction without Close.
  { AuditDSocket socket(so, {}); }
  // A reader waiting between attempts ends at once too.
  {
    AuditDSocket::Options missing = so;
    missing.path = (dir / "missing").string();
    missing.reconnect_first = 10s;
    AuditDSocket socket(missing, {});
    socket.StartReader();
    std::this_thread::sleep_for(50ms);
    const auto start = std::chrono::steady_clock::now();
    socket.Close();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s * testing::kSanitizerTimeScale);
  }
  ASSERT_TRUE(Eventually([&] { return server.accepted() == 20; }));
  // The server's side of each connection closes once it sees ours closed.
  EXPECT_TRUE(Eventually([&] { return CountEntries("/proc/self/fd") == fds; }));
  // The reader and processing threads are gone, and so are the server's
  // client threads once our side closed.
  EXPECT_TRUE(Eventually([&] { return CountEntries("/proc/self/task") == threads; }));
}

std::string Record(const std::string& id, const std::string& pid) {
  return "type=SYSCALL msg=audit(1.0:" + id + "): ppid=1 pid=" + pid + " key=\"vx_processmon\"\n" +
         "type=EXECVE msg=audit(1.0:" + id + "): argc=2 a0=\"php\" a1=\"/" + id + ".php\"\n" +
         "type=EOE msg=audit(1.0:" + id + "):\n";
}

// Every chunk of these tests is this long, so that each costs the same.
std::string Sized(std::string s, size_t size = 400) {
  s.resize(size, '#');
  s.back() = '\n';
  return std::string(s.data(), s.size());
}

// What one chunk of `Sized` holds.
size_t ChunkCost() {
  AuditDSocket::Options so;
  so.process_on_arrival = false;
  AuditDSocket probe(so, {});
  probe.Push(Sized("x"));
  return probe.HeldBytes();
}

TEST(AuditSocket, QueueInactivityDrainAndByteBound) {
  testing::LogCapture logs;
  const size_t cost = ChunkCost();
  ASSERT_GE(cost, 400u);
  AuditDSocket::Options so;
  so.process_on_arrival = false;
  so.max_batch_bytes = 2 * cost;  // two chunks per batch
  so.max_held_bytes = 4 * cost;   // four chunks held at most
  Rows rows;
  AuditDSocket socket(so, Collect(rows));

  // Inactive: queued chunks are dropped, the kept unfinished line survives.
  socket.Enable();
  ASSERT_TRUE(socket.Push(Sized(Record("1", "11")) + "type=SYSCALL msg=audit(1.0:2): ppid=1 pi"));
  socket.ProcessChunks();
  EXPECT_EQ(rows.size(), 1u);
  socket.Disable();
  ASSERT_TRUE(socket.Push(Sized(Record("3", "33"))));
  socket.ProcessChunks();
  EXPECT_EQ(socket.QueuedChunks(), 0u);
  EXPECT_EQ(socket.HeldBytes(), 0u);
  socket.Enable();

  // All that waits is parsed in one call, batch after batch, oldest first.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(socket.Push(Sized(Record(std::to_string(4 + i), std::to_string(44 + i)))));
  EXPECT_EQ(socket.HeldBytes(), 4 * cost);
  // A fifth and sixth chunk push out the two oldest; that is logged once.
  EXPECT_FALSE(socket.Push(Sized(Record("8", "48"))));
  EXPECT_FALSE(socket.Push(Sized(Record("9", "49"))));
  EXPECT_EQ(socket.DroppedChunks(), 2u);
  EXPECT_EQ(socket.GetStats().bytes_dropped, 2 * Sized("x").size());
  EXPECT_EQ(logs.Count("audit socket queue full"), 1);
  EXPECT_LE(socket.HeldBytes(), so.max_held_bytes);
  socket.ProcessChunks();
  EXPECT_EQ(socket.QueuedChunks(), 0u);
  // The unfinished line of event 2 is glued to the first chunk after the
  // inactive spell; its record does not parse.
  EXPECT_THAT(Pids(rows), ::testing::ElementsAre(11, 46, 47, 48, 49));
}

TEST(AuditSocket, AGapInsideALineSkipsToItsEnd) {
  // Record 20 arrives over three reads, the first ending inside its first line.
  const std::string r20 = Record("20", "200");
  const std::vector<std::string> queued = {std::string(300, '-') + "\n" + r20.substr(0, 30), r20.substr(30, 20),
                                           r20.substr(50), Record("21", "210")};
  AuditDSocket::Options so;
  so.process_on_arrival = false;
  {
    AuditDSocket probe(so, {});
    for (const auto& c : queued) probe.Push(std::string(c.data(), c.size()));
    so.max_held_bytes = probe.HeldBytes();
  }
  Rows rows;
  AuditDSocket socket(so, Collect(rows));
  socket.Enable();
  for (const auto& c : queued) ASSERT_TRUE(socket.Push(std::string(c.data(), c.size())));
  // The next read pushes out the first: the start of record 20 is gone, so
  // the rest of its line (all of the second read, the head of the third) is
  // skipped; what follows that line end is parsed.
  EXPECT_FALSE(socket.Push(Record("22", "220")));
  socket.ProcessChunks();
  EXPECT_THAT(Pids(rows), ::testing::ElementsAre(210, 220));
}

// What arrives within the gathering time is one batch: one pipeline call.
TEST(AuditSocket, DataArrivingTogetherIsAnalysedTogether) {
  AuditDSocket::Options so;
  so.coalesce = 300ms;
  std::mutex mu;
  std::vector<size_t> calls;  // guarded by mu
  AuditDMessageHandler::Options ho;
  ho.analyze = [&](const std::vector<int64_t>& pids, const ProcessDataMap&) {
    std::lock_guard lock(mu);
    calls.push_back(pids.size());
    return Ok();
  };
  AuditDSocket socket(so, ho);
  socket.Enable();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) socket.Push(Record(std::to_string(i + 1), std::to_string(100 + i)));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return !calls.empty();
  }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  std::this_thread::sleep_for(50ms);
  std::lock_guard lock(mu);
  EXPECT_THAT(calls, ::testing::ElementsAre(3u));
}

// The bound is in bytes of memory, whatever the reads: a million one-byte
// reads hold no more than a few large ones.
TEST(AuditSocket, HeldBytesStayBoundedWhateverTheReadSizes) {
  for (size_t readSize : {1, 7, 200, 4096, 65536}) {
    AuditDSocket::Options so;
    so.process_on_arrival = false;
    so.max_held_bytes = 1 << 20;
    AuditDSocket socket(so, {});
    socket.Enable();
    size_t maxHeld = 0;
    for (size_t pushed = 0; pushed < (4u << 20); pushed += readSize) {
      socket.Push(std::string(readSize, 'x'));
      maxHeld = std::max(maxHeld, socket.HeldBytes());
    }
    EXPECT_LE(maxHeld, so.max_held_bytes) << readSize;
    EXPECT_GT(socket.DroppedChunks(), 0u) << readSize;
  }
}

}  // namespace
}  // namespace vx::processanalysis

namespace vx::processanalysis {
namespace {

// A dispatcher that first sends `flood` single-record events of another kind
// (never completed: no PROCTITLE or EOE follows them), then the real capture,
// and keeps the connection open.
class FloodServer {
 public:
  FloodServer(std::string path, int flood, std::string tail) : path_(std::move(path)) {
    fd_ = testing::ListenUnix(path_, 1);
    thread_ = std::thread([this, flood, tail = std::move(tail)] {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      auto send = [c](const std::string& s) {
        for (size_t done = 0; done < s.size();) {
          const ssize_t n = ::send(c, s.data() + done, s.size() - done, MSG_NOSIGNAL);
          if (n <= 0) return false;
          done += static_cast<size_t>(n);
        }
        return true;
      };
      std::string batch;
      for (int i = 0; i < flood; ++i) {
        batch += "type=CRED_ACQ msg=audit(1797299000.000:" + std::to_string(1'000'000 + i) +
                 "): pid=1 uid=0 auid=0 ses=4 msg='op=PAM:setcred acct=\"root\" exe=\"/usr/sbin/cron\" res=success'\n";
        if (batch.size() > 65536 && !send(std::exchange(batch, {}))) return;
      }
      if (!send(batch) || !send(tail)) return;
      char b[64];
      while (::read(c, b, sizeof(b)) > 0) {}
      ::close(c);
    });
  }
  ~FloodServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }

 private:
  std::string path_;
  int fd_ = -1;
  std::thread thread_;
};

TEST(AuditSocket, AMillionUnrelatedRecordsCostBoundedMemoryAndTheNextEventIsStillSeen) {
  testing::TempDir dir;
  testing::LogCapture logs;
  const std::string path = (dir / "audispd_events").string();
  FloodServer server(path, 1'000'000, testing::ReadFile(kExecveCapture));

  Rows rows;
  AuditDSocket::Options so;
  so.path = path;
  AuditDMessageHandler::Options ho = Collect(rows);
  ho.max_cached_events = 5000;
  AuditDSocket socket(so, ho);
  socket.Enable();
  socket.StartReader();

  size_t maxHeld = 0, maxCached = 0;
  ASSERT_TRUE(Eventually(
      [&] {
        maxHeld = std::max(maxHeld, socket.HeldBytes());
        maxCached =
            std::max(maxCached,
                     socket.GetMessageHandler().WithCache([](const AuditRecordCache& cache) { return cache.size(); }));
        return rows.size() >= 8;
      },
      120s))
      << "the real events after the flood never arrived";
  // A bound in bytes, plus at most the one read being queued.
  EXPECT_LE(maxHeld, so.max_held_bytes + so.read_size + 64);
  // Unrelated records open no entry at all: the cache never held more than
  // the few real events, so none of those had to be pushed out.
  EXPECT_LE(maxCached, 16u);
  EXPECT_EQ(socket.GetMessageHandler().WithCache([](const AuditRecordCache& cache) { return cache.evicted(); }), 0u);
  {
    std::lock_guard lock(rows.mu);
    EXPECT_EQ(rows.rows.front().pid, 7424);
    EXPECT_EQ(rows.rows.back().pid, 9685);
  }
  socket.Close();
}

}  // namespace
}  // namespace vx::processanalysis
