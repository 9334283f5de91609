#include "pkg/util/exec.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

extern char** environ;

namespace vx {
namespace {

struct Pipe {
  int r = -1, w = -1;
  bool Open() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    r = fds[0];
    w = fds[1];
    return true;
  }
  static void Close(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ~Pipe() {
    Close(r);
    Close(w);
  }
};

}  // namespace

std::string SignalText(int sig) {
  // Go's wording for the common ones, so callers and logs read the same.
  switch (sig) {
    case SIGKILL: return "killed";
    case SIGTERM: return "terminated";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGHUP: return "hangup";
    case SIGSEGV: return "segmentation fault";
    case SIGABRT: return "aborted";
    default: {
      // sigdescr_np, unlike strsignal, shares no buffer between threads.
      const char* text = ::sigdescr_np(sig);
      return text != nullptr ? text : fmt::format("signal {}", sig);
    }
  }
}

namespace {}  // namespace

ExecResult ProcessRunner::Run(const std::vector<std::string>& argv, const ExecOptions& options) {
  ExecResult res;
  if (argv.empty() || argv[0].empty()) {
    res.error = Error("exec: no command");
    return res;
  }
  const bool capture = !options.output_file.has_value();
  Pipe in, out, err;
  if (!in.Open() || (capture && !out.Open()) || (capture && !options.combine_output && !err.Open())) {
    res.error = Errorf("pipe: {}", ErrnoText(errno));
    return res;
  }
  // Output that is not captured goes to the given file when it is a regular
  // file already there (never through a link), or nowhere.
  int sink = -1;
  if (!capture) {
    sink = ::open(options.output_file->c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st{};
    if (sink >= 0 && (::fstat(sink, &st) != 0 || !S_ISREG(st.st_mode))) Pipe::Close(sink);
    if (sink < 0) sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in.r, STDIN_FILENO);
  const int out_fd = capture ? out.w : sink;
  posix_spawn_file_actions_adddup2(&fa, out_fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, capture && !options.combine_output ? err.w : out_fd, STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Own process group, so a time-out kills what the program started too;
  // default signal dispositions and an empty mask, whatever this daemon blocks.
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  for (auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0].c_str(), &fa, &attr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  Pipe::Close(sink);
  if (rc != 0) {
    if (rc == ENOENT && argv[0].find('/') == std::string::npos) {
      res.error = Errorf("exec: \"{}\": executable file not found in $PATH", argv[0]);
    } else {
      res.error = Errorf("fork/exec {}: {}", argv[0], ErrnoText(rc));
    }
    return res;
  }
  Pipe::Close(in.r);
  Pipe::Close(out.w);
  Pipe::Close(err.w);

  const std::string input = options.input.value_or("");
  size_t written = 0;
  if (input.empty()) Pipe::Close(in.w);
  else fcntl(in.w, F_SETFL, O_NONBLOCK);

  // Readable once the program has ended; without it (old kernels) the loop
  // looks every few milliseconds.
  Pipe exit_watch;
  exit_watch.r = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));

  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  bool timed_out = false;
  std::optional<Error> failure;
  bool reaped = false;
  int status = 0;
  char buf[16384];
  auto drain = [&](Pipe& p, std::string& dst) {
    const ssize_t r = ::read(p.r, buf, sizeof buf);
    if (r > 0) {
      size_t room = options.max_output_bytes > dst.size() ? options.max_output_bytes - dst.size() : 0;
      dst.append(buf, std::min(room, static_cast<size_t>(r)));
    } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
      Pipe::Close(p.r);
    }
    return r;
  };
  while (!reaped) {
    pollfd fds[4];
    int n = 0;
    int idx_out = -1, idx_err = -1, idx_in = -1;
    if (out.r >= 0) fds[idx_out = n++] = {out.r, POLLIN, 0};
    if (err.r >= 0) fds[idx_err = n++] = {err.r, POLLIN, 0};
    if (in.w >= 0) fds[idx_in = n++] = {in.w, POLLOUT, 0};
    if (exit_watch.r >= 0) fds[n++] = {exit_watch.r, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    const long long slice = exit_watch.r >= 0 ? 1000 : 20;
    const int pr = poll(fds, static_cast<nfds_t>(n), static_cast<int>(std::min<long long>(left.count(), slice)));
    if (pr < 0 && errno != EINTR) {
      failure = Errorf("poll: {}", ErrnoText(errno));
      break;
    }
    if (pr > 0) {
      if (idx_out >= 0 && fds[idx_out].revents != 0) drain(out, res.out);
      if (idx_err >= 0 && fds[idx_err].revents != 0) drain(err, res.err);
      if (idx_in >= 0 && fds[idx_in].revents != 0) {
        ssize_t w = ::write(in.w, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        if (w < 0 && errno != EAGAIN && errno != EINTR) Pipe::Close(in.w);
        if (written >= input.size()) Pipe::Close(in.w);
      }
    }
    reaped = waitpid(pid, &status, WNOHANG) == pid;
  }
  if (!reaped) {
    // Out of time, or the loop cannot go on: nothing the program started may
    // outlive it unkilled.
    ::kill(-pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  } else {
    // What the program wrote before it ended is in the pipes; whatever it
    // left running may hold them open, so take only what is there now.
    for (Pipe* p : {&out, &err}) {
      if (p->r < 0) continue;
      fcntl(p->r, F_SETFL, O_NONBLOCK);
      std::string& dst = p == &out ? res.out : res.err;
      for (size_t taken = 0; p->r >= 0 && taken < options.max_output_bytes + sizeof buf;) {
        const ssize_t r = drain(*p, dst);
        if (r <= 0) break;
        taken += static_cast<size_t>(r);
      }
    }
  }
  if (failure) {
    res.error = std::move(failure);
  } else if (timed_out) {
    res.error = Errorf("timed out after {}ms", options.timeout.count());
  } else if (WIFEXITED(status)) {
    res.exit_status = WEXITSTATUS(status);
    if (res.exit_status != 0) res.error = Errorf("exit status {}", res.exit_status);
  } else if (WIFSIGNALED(status)) {
    res.error = Errorf("signal: {}", SignalText(WTERMSIG(status)));
  }
  return res;
}

CommandRunner& DefaultRunner() {
  // A program that exits before reading its input must not kill the daemon.
  static const bool ignore_sigpipe = (::signal(SIGPIPE, SIG_IGN), true);
  (void)ignore_sigpipe;
  static ProcessRunner runner;
  return runner;
}

}  // namespace vx
