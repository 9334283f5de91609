// Our audit stream, measured three ways. The analysis pipeline is a counting
// stub: no ps, no files.
//
//   audit_stream_driver FILE
//       Parsing cost over a record file: the file is cut into pieces of the
//       socket's read size, queued as its reader queues them, and parsed batch
//       by batch (cutting, record parsing, event assembly, process rows).
//   audit_stream_driver --drain FILE [MB_PER_S] [SECONDS]
//       Through the real socket path: a stand-in dispatcher writes FILE over
//       and over into a Unix socket, as fast as it can (MB_PER_S 0) or paced
//       at MB_PER_S, for SECONDS; our socket reads and parses it on its own
//       threads. Prints the rate parsed (what was sent and not dropped, over
//       the time until all of it was parsed) and the reads dropped.
//   audit_stream_driver --burst [RECORDS]
//       A burst of RECORDS (default 1000000) unrelated records through the
//       socket, then one execve event of our rule: seconds from its sending to
//       its analysis, and the peak of the data held.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "internal/modules/processanalysis/audit/audit_socket.h"

namespace {

using namespace vx::processanalysis;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double CpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The pipeline stub: counts the rows it is handed.
AuditDMessageHandler::Options Counting(std::atomic<uint64_t>& rows) {
  AuditDMessageHandler::Options ho;
  ho.analyze = [&rows](const std::vector<int64_t>&, const ProcessDataMap& d) {
    rows += d.size();
    return vx::Ok();
  };
  return ho;
}

// The file, mapped read-only; empty on failure (reported).
std::string_view MapFile(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "open %s: %s\n", path, std::strerror(errno));
    return {};
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0 || st.st_size == 0) {
    std::fprintf(stderr, "stat %s: %s\n", path, std::strerror(errno));
    ::close(fd);
    return {};
  }
  const auto size = static_cast<size_t>(st.st_size);
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) {
    std::fprintf(stderr, "mmap %s: %s\n", path, std::strerror(errno));
    return {};
  }
  return {static_cast<const char*>(map), size};
}

int ParseOnly(const char* file) {
  const std::string_view data = MapFile(file);
  if (data.empty()) return 1;
  AuditDSocket::Options so;
  so.process_on_arrival = false;  // batches are parsed below, by hand
  std::atomic<uint64_t> rows{0};
  AuditDSocket socket(so, Counting(rows));
  socket.Enable();
  const auto start = Clock::now();
  const double cpu0 = CpuSeconds();
  size_t queued = 0;
  // The pieces the socket's reader queues; the file is mapped, like the peer
  // maps it, so that neither side pays a system call per piece.
  for (size_t off = 0; off < data.size(); off += so.read_size) {
    const std::string_view got = data.substr(off, so.read_size);
    socket.Push(std::string(got));
    queued += got.size();
    if (queued >= so.max_batch_bytes) {
      socket.ProcessChunks();
      queued = 0;
    }
  }
  socket.ProcessChunks();
  const double cpu = CpuSeconds() - cpu0;
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("rows=%llu bytes=%zu wall_s=%.4f cpu_s=%.4f\n", static_cast<unsigned long long>(rows.load()), data.size(),
              wall, cpu);
  return rows == 0 ? 1 : 0;
}

// A listening Unix socket in a fresh directory; the dispatcher's end.
struct Listener {
  std::string dir;
  std::string path;
  int fd = -1;
  bool Open() {
    char tmpl[] = "/tmp/vx-stream-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return false;
    dir = tmpl;
    path = dir + "/audispd_events";
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    return fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && ::listen(fd, 1) == 0;
  }
  ~Listener() {
    if (fd >= 0) ::close(fd);
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

bool SendAll(int c, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::send(c, s.data(), s.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

int Drain(const char* file, double mbPerSecond, double seconds) {
  const std::string_view data = MapFile(file);
  if (data.empty()) return 1;
  Listener l;
  if (!l.Open()) {
    std::fprintf(stderr, "listen: %s\n", std::strerror(errno));
    return 1;
  }
  std::atomic<uint64_t> rows{0};
  AuditDSocket::Options so;
  so.path = l.path;
  AuditDSocket socket(so, Counting(rows));
  socket.Enable();
  socket.StartReader();
  const int c = ::accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return 1;
  // Whole lines per write, 64 KiB or so, from the file over and over.
  uint64_t sent = 0;
  const double cpu0 = CpuSeconds();
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  size_t at = 0;
  while (Clock::now() < end) {
    size_t stop = std::min(data.size(), at + 65536);
    if (stop < data.size()) {
      const size_t lf = data.rfind('\n', stop);
      stop = lf != std::string_view::npos && lf > at ? lf + 1 : stop;
    }
    if (!SendAll(c, data.substr(at, stop - at))) break;
    sent += stop - at;
    at = stop == data.size() ? 0 : stop;
    if (mbPerSecond > 0) {
      const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(static_cast<double>(sent) / (mbPerSecond * 1e6)));
      std::this_thread::sleep_until(due);
    }
  }
  const auto sentAt = Clock::now();
  // Everything sent is read and parsed.
  while (socket.GetStats().bytes_read < sent || socket.HeldBytes() > 0) std::this_thread::sleep_for(1ms);
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = CpuSeconds() - cpu0;
  const auto st = socket.GetStats();
  ::close(c);
  std::printf(
      "mode=drain paced_mb_s=%.1f bytes=%llu wall_s=%.3f drain_mb_s=%.1f sender_s=%.3f cpu_s=%.3f rows=%llu "
      "dropped_reads=%llu dropped_bytes=%llu\n",
      mbPerSecond, static_cast<unsigned long long>(sent), wall,
      static_cast<double>(sent - std::min<uint64_t>(sent, st.bytes_dropped)) / wall / 1e6,
      std::chrono::duration<double>(sentAt - start).count(), cpu, static_cast<unsigned long long>(rows.load()),
      static_cast<unsigned long long>(st.reads_dropped), static_cast<unsigned long long>(st.bytes_dropped));
  return 0;
}

int Burst(long records) {
  Listener l;
  if (!l.Open()) {
    std::fprintf(stderr, "listen: %s\n", std::strerror(errno));
    return 1;
  }
  std::atomic<int64_t> seenAt{0};  // steady ns when the execve was analysed
  AuditDSocket::Options so;
  so.path = l.path;
  AuditDMessageHandler::Options ho;
  ho.analyze = [&seenAt](const std::vector<int64_t>& pids, const ProcessDataMap&) {
    for (const int64_t p : pids) {
      if (p == 424242) seenAt = Clock::now().time_since_epoch().count();
    }
    return vx::Ok();
  };
  AuditDSocket socket(so, ho);
  socket.Enable();
  socket.StartReader();
  const int c = ::accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return 1;
  std::atomic<bool> done{false};
  size_t peakHeld = 0;
  std::thread sampler([&] {
    while (!done) {
      peakHeld = std::max(peakHeld, socket.HeldBytes());
      std::this_thread::sleep_for(1ms);
    }
  });
  const auto start = Clock::now();
  std::string batch;
  uint64_t bytes = 0;
  for (long i = 0; i < records; ++i) {
    batch += fmt::format(
        "type=CRED_ACQ msg=audit(1797299000.{:03}:{}): pid={} uid=0 auid=0 ses=4 msg='op=PAM:setcred "
        "grantors=pam_permit acct=\"root\" exe=\"/usr/sbin/cron\" hostname=? addr=? terminal=cron res=success'\n",
        i % 1000, 1'000'000 + i, 20000 + i % 30000);
    if (batch.size() >= 65536) {
      if (!SendAll(c, batch)) return 1;
      bytes += batch.size();
      batch.clear();
    }
  }
  const std::string event =
      "type=SYSCALL msg=audit(1797299100.000:9999999): arch=c000003e syscall=59 success=yes exit=0 ppid=1 "
      "pid=424242 uid=1500 comm=\"php\" exe=\"/usr/bin/php8.2\" key=\"vx_processmon\"\n"
      "type=EXECVE msg=audit(1797299100.000:9999999): argc=2 a0=\"php\" a1=\"/var/www/vxuser/evil.php\"\n"
      "type=CWD msg=audit(1797299100.000:9999999): cwd=\"/var/www/vxuser\"\n"
      "type=PROCTITLE msg=audit(1797299100.000:9999999): proctitle=\"php\"\n";
  batch += event;
  bytes += batch.size();
  const auto burstSent = Clock::now();
  if (!SendAll(c, batch)) return 1;
  const auto eventSent = Clock::now();
  while (seenAt == 0 && Clock::now() - eventSent < 60s) std::this_thread::sleep_for(1ms);
  done = true;
  sampler.join();
  const auto st = socket.GetStats();
  ::close(c);
  const double delay =
      seenAt == 0
          ? -1
          : std::chrono::duration<double>(Clock::time_point(Clock::duration(seenAt.load())) - eventSent).count();
  std::printf(
      "mode=burst records=%ld bytes=%llu send_s=%.3f post_burst_delay_s=%.3f peak_held_bytes=%zu "
      "dropped_reads=%llu\n",
      records, static_cast<unsigned long long>(bytes), std::chrono::duration<double>(burstSent - start).count(), delay,
      peakHeld, static_cast<unsigned long long>(st.reads_dropped));
  return seenAt == 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "--drain" && argc >= 3) {
    return Drain(argv[2], argc > 3 ? std::atof(argv[3]) : 0, argc > 4 ? std::atof(argv[4]) : 10);
  }
  if (mode == "--burst") return Burst(argc > 2 ? std::atol(argv[2]) : 1000000);
  if (argc == 2 && !mode.starts_with("--")) return ParseOnly(argv[1]);
  std::fprintf(stderr, "usage: audit_stream_driver FILE | --drain FILE [MB_PER_S] [SECONDS] | --burst [RECORDS]\n");
  return 2;
}
