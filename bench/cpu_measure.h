#pragma once
// CPU measurement shared by the whole-program benchmarks: this process's and
// its waited-for children's CPU seconds, `ps aux` alone as the peer, the raw
// read of the process table as the floor, and medians of rounds.

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

extern char** environ;

namespace vx::bench {

inline double Seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

inline double SelfCpu() {
  rusage r{};
  ::getrusage(RUSAGE_SELF, &r);
  return Seconds(r.ru_utime) + Seconds(r.ru_stime);
}

// CPU of every child this process has waited for.
inline double ChildCpu() {
  rusage r{};
  ::getrusage(RUSAGE_CHILDREN, &r);
  return Seconds(r.ru_utime) + Seconds(r.ru_stime);
}

// `ps aux` with its output thrown away; its CPU seconds.
inline double PsAlone() {
  const double before = ChildCpu();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  char ps[] = "ps";
  char aux[] = "aux";
  char* argv[] = {ps, aux, nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "ps", &fa, nullptr, argv, environ) != 0) {
    std::fprintf(stderr, "cannot start ps\n");
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return ChildCpu() - before;
}

inline bool IsInterpreterName(std::string_view name) {
  return name.find("php") != std::string_view::npos || name.find("python") != std::string_view::npos;
}

inline bool IsInterpreterExe(int64_t, std::string_view exe) {
  return IsInterpreterName(exe.substr(exe.rfind('/') + 1));
}

// The floor under any reader that gives ps's columns for each candidate: the
// exe link of every process, then the candidates' stat, status and cmdline
// read whole, nothing parsed, no owner looked up. Answers the candidates.
inline size_t ReadRaw() {
  size_t candidates = 0;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return 0;
  const int dir = ::dirfd(d);
  char path[sizeof(dirent::d_name) + 16];
  char buf[8192];
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    std::snprintf(path, sizeof path, "%s/exe", e->d_name);
    const ssize_t n = ::readlinkat(dir, path, buf, sizeof buf);
    if (n <= 0 || !IsInterpreterExe(0, std::string_view(buf, static_cast<size_t>(n)))) continue;
    for (const char* file : {"stat", "status", "cmdline"}) {
      std::snprintf(path, sizeof path, "%s/%s", e->d_name, file);
      const int fd = ::openat(dir, path, O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      while (::read(fd, buf, sizeof buf) > 0) {}
      ::close(fd);
    }
    ++candidates;
  }
  ::closedir(d);
  return candidates;
}

inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace vx::bench
