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

#include "internal/modules/processanalysis/monitoring/audit_socket.h"
#include "support/test_util.h"

namespace vx::processanalysis {
namespace {

using namespace std::chrono_literals;

const std::string kCapture = std::string(VX_SOURCE_DIR) +
                             "/tests/internal/modules/processanalysis/monitoring/testdata/execve-php-records.txt";

// A Unix stream server standing in for the dispatcher: every client gets
// `payload`, then the connection stays open (or is closed when `hangUp`).
class UnixServer {
 public:
  UnixServer(std::string path, std::string payload, bool hangUp)
      : path_(std::move(path)), payload_(std::move(payload)), hang_up_(hangUp) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd_, 16) != 0) {
      throw std::runtime_error("server: " + std::string(std::strerror(errno)));
    }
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
          while (::read(c, b, sizeof(b)) > 0) {
          }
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
  o.analyze = [&out](const std::vector<std::string>&, const ProcessDataMap& data) {
    std::lock_guard lock(out.mu);
    for (const auto& [pid, row] : data) out.rows.push_back(row);
    return Ok();
  };
  return o;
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

TEST(AuditSocket, RowsArriveAndCloseJoinsTheReaderPromptly) {
  testing::TempDir dir;
  testing::LogCapture logs;
  const std::string path = (dir / "audispd_events").string();
  UnixServer server(path, testing::ReadFile(kCapture), /*hangUp=*/false);

  ManualTickers tickers;
  Rows rows;
  AuditDSocket::Options so;
  so.path = path;
  so.tickers = tickers.Factory();
  AuditDSocket socket(so, Collect(rows));
  auto tick = tickers.Get(0);
  ASSERT_NE(tick, nullptr);
  EXPECT_EQ(tick->interval(), 3s);
  socket.Enable();
  socket.StartReader();
  ASSERT_TRUE(Eventually([&] {
    EXPECT_TRUE(tick->TickAndWait());
    return rows.size() >= 8;
  }));
  EXPECT_TRUE(logs.Contains("Auditd socket connected: " + path));
  {
    std::lock_guard lock(rows.mu);
    EXPECT_EQ(rows.rows.front().at("pid"), "7424");
    EXPECT_EQ(rows.rows.back().at("pid"), "9685");
  }

  // The server keeps the connection open: Close alone must end the blocked read.
  const auto start = std::chrono::steady_clock::now();
  socket.Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_FALSE(socket.IsConnected());
  EXPECT_TRUE(logs.Contains("Network connection closed: "));
  EXPECT_FALSE(logs.Contains("Error: reading from Unix socket"));
}

TEST(AuditSocket, PeerHangUpAndMissingSocketAreLogged) {
  testing::TempDir dir;
  testing::LogCapture logs;
  ManualTickers tickers;
  AuditDSocket::Options so;
  so.tickers = tickers.Factory();

  so.path = (dir / "missing").string();
  {
    AuditDSocket socket(so, {});
    socket.Create();  // returns at once: nothing listens
  }
  EXPECT_TRUE(logs.Contains("Auditd is enabled in config but socket not available (")) << ::testing::PrintToString(logs.messages());
  EXPECT_TRUE(logs.Contains("); process analysis will use PS only"));

  so.path = (dir / "s").string();
  UnixServer server(so.path, "type=EOE msg=audit(1.0:1):\n", /*hangUp=*/true);
  AuditDSocket socket(so, {});
  socket.Create();  // reads until the server hangs up
  EXPECT_TRUE(logs.Contains("Error: reading from Unix socket: EOF"));
  EXPECT_EQ(socket.QueuedChunks(), 1u);
}

TEST(AuditSocket, CreateStopCyclesLeakNoThreadOrDescriptor) {
  testing::TempDir dir;
  const std::string path = (dir / "s").string();
  UnixServer server(path, "type=EOE msg=audit(1.0:1):\n", /*hangUp=*/false);
  ManualTickers tickers;
  AuditDSocket::Options so;
  so.path = path;
  so.tickers = tickers.Factory();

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
  ASSERT_TRUE(Eventually([&] { return server.accepted() == 20; }));
  // The server's side of each connection closes once it sees ours closed.
  EXPECT_TRUE(Eventually([&] { return CountEntries("/proc/self/fd") == fds; }));
  // The reader threads are gone, and so are the server's client threads once our side closed.
  EXPECT_TRUE(Eventually([&] { return CountEntries("/proc/self/task") == threads; }));
}

TEST(AuditSocket, QueueRunsInactivityAndBound) {
  testing::LogCapture logs;
  ManualTickers tickers;
  AuditDSocket::Options so;
  so.tickers = tickers.Factory();
  so.max_chunks_per_run = 2;
  so.max_queued_chunks = 4;
  Rows rows;
  AuditDSocket socket(so, Collect(rows));

  auto record = [](const std::string& id, const std::string& pid) {
    return "type=SYSCALL msg=audit(1.0:" + id + "): ppid=1 pid=" + pid + " key=\"vx_processmon\"\n" +
           "type=EXECVE msg=audit(1.0:" + id + "): argc=2 a0=\"php\" a1=\"/" + id + ".php\"\n" +
           "type=EOE msg=audit(1.0:" + id + "):\n";
  };

  // Inactive: queued chunks are dropped, the kept unfinished line survives.
  socket.Enable();
  const std::string first = record("1", "11");
  ASSERT_TRUE(socket.Push(first + "type=SYSCALL msg=audit(1.0:2): ppid=1 pi"));
  socket.ProcessChunks();
  EXPECT_EQ(rows.size(), 1u);
  socket.Disable();
  ASSERT_TRUE(socket.Push(record("3", "33")));
  socket.ProcessChunks();
  EXPECT_EQ(socket.QueuedChunks(), 0u);
  socket.Enable();
  ASSERT_TRUE(socket.Push("d=22 key=\"vx_processmon\"\n" + record("2", "22").substr(record("2", "22").find("type=EXECVE"))));

  // Bounded queue: a fifth and sixth chunk push out the two oldest (the end
  // of event 2, and event 4); that is logged once.
  ASSERT_TRUE(socket.Push(record("4", "44")));
  ASSERT_TRUE(socket.Push(record("5", "55")));
  ASSERT_TRUE(socket.Push(record("6", "66")));
  EXPECT_FALSE(socket.Push(record("7", "77")));
  EXPECT_FALSE(socket.Push(record("8", "88")));
  EXPECT_EQ(socket.DroppedChunks(), 2u);
  EXPECT_EQ(logs.Count("audit socket queue full"), 1);

  // Two chunks per run, oldest first; the unfinished line of event 2 lost its
  // end and is not glued to what follows the gap.
  socket.ProcessChunks();
  EXPECT_EQ(rows.size(), 3u);
  EXPECT_EQ(socket.QueuedChunks(), 2u);
  socket.ProcessChunks();
  {
    std::lock_guard lock(rows.mu);
    std::vector<std::string> pids;
    for (const auto& r : rows.rows) pids.push_back(r.at("pid"));
    EXPECT_THAT(pids, ::testing::ElementsAre("11", "55", "66", "77", "88"));
  }

  // A gap inside a line: the partial line after it is skipped, the rest kept.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(socket.Push(record(std::to_string(10 + i), "9" + std::to_string(i))));
  const std::string r20 = record("20", "200");
  EXPECT_FALSE(socket.Push(r20.substr(0, 30)));          // drops record 10
  EXPECT_FALSE(socket.Push(r20.substr(30)));             // drops record 11
  EXPECT_FALSE(socket.Push(record("21", "210")));        // drops record 12
  EXPECT_FALSE(socket.Push("pid=1 key=\"x\"\n" + record("22", "220")));  // drops record 13
  EXPECT_FALSE(socket.Push(record("23", "230")));        // drops the start of record 20
  for (int i = 0; i < 3; ++i) socket.ProcessChunks();
  std::lock_guard lock(rows.mu);
  std::vector<std::string> pids;
  for (const auto& r : rows.rows) pids.push_back(r.at("pid"));
  EXPECT_THAT(pids, ::testing::ElementsAre("11", "55", "66", "77", "88", "210", "220", "230"));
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
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd_, 1) != 0) {
      throw std::runtime_error("server: " + std::string(std::strerror(errno)));
    }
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
      while (::read(c, b, sizeof(b)) > 0) {
      }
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
  FloodServer server(path, 1'000'000, testing::ReadFile(kCapture));

  ManualTickers tickers;
  Rows rows;
  AuditDSocket::Options so;
  so.path = path;
  so.tickers = tickers.Factory();
  AuditDMessageHandler::Options ho = Collect(rows);
  ho.max_cached_events = 5000;
  AuditDSocket socket(so, ho);
  auto tick = tickers.Get(0);
  socket.Enable();
  socket.StartReader();

  size_t maxQueued = 0, maxCached = 0;
  ASSERT_TRUE(Eventually(
      [&] {
        maxQueued = std::max(maxQueued, socket.QueuedChunks());
        EXPECT_TRUE(tick->TickAndWait());
        std::lock_guard lock(socket.GetMessageHandler().Mu);
        maxCached = std::max(maxCached, socket.GetMessageHandler().GetCached().size());
        return rows.size() >= 8;
      },
      120s))
      << "the real events after the flood never arrived";
  EXPECT_LE(maxQueued, so.max_queued_chunks);
  {
    // Unrelated records open no entry at all: the cache never held more than
    // the few real events, so none of those had to be pushed out.
    std::lock_guard lock(socket.GetMessageHandler().Mu);
    EXPECT_LE(maxCached, 16u);
    EXPECT_EQ(socket.GetMessageHandler().GetCached().evicted(), 0u);
  }
  {
    std::lock_guard lock(rows.mu);
    EXPECT_EQ(rows.rows.front().at("pid"), "7424");
    EXPECT_EQ(rows.rows.back().at("pid"), "9685");
  }
  socket.Close();
}

}  // namespace
}  // namespace vx::processanalysis
