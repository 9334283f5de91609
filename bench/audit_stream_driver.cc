// Our audit stream over a record file, as the daemon sees the socket: the
// file is cut into 4096-byte pieces queued as the socket's reader queues them, and the
// processing step (cutting, record parsing, event assembly, process rows) runs
// over up to 1000 queued pieces at a time, as its periodic task does. The
// analysis pipeline is a counting stub: no ps, no files.
//
//   audit_stream_driver FILE

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "internal/modules/processanalysis/monitoring/audit_socket.h"
#include "pkg/task/ticker.h"

namespace {

using namespace vx::processanalysis;

double CpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: audit_stream_driver FILE\n");
    return 2;
  }
  const int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "open %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  vx::ManualTickers tickers;  // the periodic task is driven by hand below
  AuditDSocket::Options so;
  so.tickers = tickers.Factory();
  size_t rows = 0;
  AuditDMessageHandler::Options ho;
  ho.analyze = [&rows](const std::vector<std::string>&, const ProcessDataMap& d) {
    rows += d.size();
    return vx::Ok();
  };
  AuditDSocket socket(so, ho);
  socket.Enable();

  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    std::fprintf(stderr, "stat %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  const auto size = static_cast<size_t>(st.st_size);
  void* map = size > 0 ? ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0) : nullptr;
  if (map == MAP_FAILED) {
    std::fprintf(stderr, "mmap %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  const std::string_view file(static_cast<const char*>(map), size);
  const auto start = std::chrono::steady_clock::now();
  const double cpu0 = CpuSeconds();
  size_t bytes = 0;
  size_t queued = 0;
  // The pieces the socket's reader queues; the file is mapped, like the peer
  // maps it, so that neither side pays a system call per piece.
  for (size_t off = 0; off < size; off += so.read_size) {
    const std::string_view got = file.substr(off, so.read_size);
    bytes += got.size();
    socket.Push(std::string(got));
    if (++queued == so.max_chunks_per_run) {
      socket.ProcessChunks();
      queued = 0;
    }
  }
  // A final newline-terminated tail is processed with the last batch.
  while (socket.QueuedChunks() > 0) socket.ProcessChunks();
  ::close(fd);
  const double cpu = CpuSeconds() - cpu0;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("rows=%zu bytes=%zu wall_s=%.4f cpu_s=%.4f\n", rows, bytes, wall, cpu);
  return rows == 0 ? 1 : 0;
}
