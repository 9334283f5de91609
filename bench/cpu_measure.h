#pragma once
// CPU measurement shared by the whole-program benchmarks: this process's and
// its waited-for children's CPU seconds, `ps aux` alone as the floor, and
// medians of rounds.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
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

inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace vx::bench
