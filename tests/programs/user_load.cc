// What one hosting user can run against the daemon's memory and scan time,
// started as that user inside the daemon's namespace:
//
//   vx_user_load argv COUNT BYTES SCRIPT
//       COUNT `php SCRIPT` processes, each with BYTES of further arguments
//       (128 KiB each, the kernel's longest argument).
//   vx_user_load codes TOTAL CONCURRENT SECONDS BYTES
//       TOTAL distinct `php -r` codes of BYTES each, CONCURRENT running at a
//       time, started evenly over SECONDS.
//   vx_user_load fds COUNT FDS INI SCRIPT
//       COUNT `php -c INI SCRIPT` processes, each inheriting FDS open
//       descriptors; INI is a named pipe nobody writes, so php stays blocked
//       before it opens its script.
////   vx_user_load fresh COUNT INI SCRIPT SECONDS
//       COUNT such blocked php processes (few descriptors), started anew
//       every SECONDS: every scan meets php processes still starting up.
//
// Every php dies with this program (parent-death signal); it waits for them
// until killed or, for "codes", until the last one has ended.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kArgBytes = 128 * 1024 - 1;  // with its NUL: MAX_ARG_STRLEN

pid_t Php(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(1);
  const int null = ::open("/dev/null", O_RDWR);
  ::dup2(null, 1);
  ::dup2(null, 2);
  ::execvp("php", argv.data());
  ::_exit(127);
}

void RaiseLimit(int resource, rlim_t wanted) {
  rlimit lim{};
  ::getrlimit(resource, &lim);
  lim.rlim_cur = lim.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, lim.rlim_max);
  ::setrlimit(resource, &lim);
}

void WaitAll() {
  while (::wait(nullptr) > 0 || errno == EINTR) {}
}

int Argv(int count, size_t bytes, const std::string& script) {
  // The kernel takes a quarter of the stack limit for arguments.
  RaiseLimit(RLIMIT_STACK, static_cast<rlim_t>(bytes) * 4 + (64u << 20));
  std::vector<std::string> args = {"php", "-n", script};
  for (size_t left = bytes; left > 0;) {
    const size_t n = std::min(left, kArgBytes);
    args.emplace_back(n, 'a' + static_cast<char>(args.size() % 26));
    left -= n;
  }
  for (int i = 0; i < count; ++i) Php(args);
  WaitAll();
  return 0;
}

int Codes(int total, int concurrent, double seconds, size_t bytes) {
  const double every = seconds / total;
  const double life = every * concurrent;
  const auto start = Clock::now();
  for (int i = 0; i < total; ++i) {
    std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(every * static_cast<double>(i))));
    std::string code = "usleep(" + std::to_string(static_cast<long>(life * 1e6)) + "); /* code " + std::to_string(i) +
                       " of " + std::to_string(::getpid()) + " */ /*";
    code.append(bytes > code.size() + 2 ? bytes - code.size() - 2 : 0, 'x');
    code += "*/";
    Php({"php", "-n", "-r", code});
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {}
  }
  WaitAll();
  return 0;
}

int Fds(int count, int fds, const std::string& ini, const std::string& script) {
  RaiseLimit(RLIMIT_NOFILE, static_cast<rlim_t>(fds) + 64);
  const int null = ::open("/dev/null", O_RDONLY);
  for (int i = 0; i < fds; ++i) {
    if (::fcntl(null, F_DUPFD, 3) < 0) {
      std::perror("dup");
      break;
    }
  }
  for (int i = 0; i < count; ++i) Php({"php", "-c", ini, script});
  WaitAll();
  return 0;
}

int Fresh(int count, const std::string& ini, const std::string& script, double seconds) {
  while (true) {
    std::vector<pid_t> started;
    for (int i = 0; i < count; ++i) started.push_back(Php({"php", "-c", ini, script}));
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    for (pid_t p : started) ::kill(p, SIGKILL);
    for (pid_t p : started) ::waitpid(p, nullptr, 0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "argv" && argc == 5) return Argv(std::atoi(argv[2]), std::strtoul(argv[3], nullptr, 10), argv[4]);
  if (mode == "codes" && argc == 6) {
    return Codes(std::atoi(argv[2]), std::atoi(argv[3]), std::atof(argv[4]), std::strtoul(argv[5], nullptr, 10));
  }
  if (mode == "fds" && argc == 6) return Fds(std::atoi(argv[2]), std::atoi(argv[3]), argv[4], argv[5]);
  if (mode == "fresh" && argc == 6) return Fresh(std::atoi(argv[2]), argv[3], argv[4], std::atof(argv[5]));
  std::fprintf(stderr,
               "usage: vx_user_load argv COUNT BYTES SCRIPT | codes TOTAL CONCURRENT SECONDS BYTES | "
               "fds COUNT FDS INI SCRIPT | fresh COUNT INI SCRIPT SECONDS\n");
  return 2;
}
