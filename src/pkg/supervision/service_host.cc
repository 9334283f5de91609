#include "pkg/supervision/service_host.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <utility>

#include "pkg/util/proc_dir.h"

namespace vx {
namespace {

int PidfdOpen(int pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int PidfdSignal(int fd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0)); }

std::vector<std::string> SplitWords(std::string_view text) {
  std::vector<std::string> words;
  size_t pos = 0;
  while ((pos = text.find_first_not_of(" \t\r", pos)) != std::string_view::npos) {
    const size_t end = text.find_first_of(" \t\r", pos);
    words.emplace_back(text.substr(pos, end == std::string_view::npos ? end : end - pos));
    pos = end;
  }
  return words;
}

// The first executable `name` on PATH, as `env` would find it.
std::string LookPath(const std::string& name) {
  const char* env = ::getenv("PATH");
  std::string_view path = env != nullptr ? env : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const size_t colon = path.find(':');
    const std::string dir(path.substr(0, colon));
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return "";
    path.remove_prefix(colon + 1);
  }
}

// What the kernel runs for a process of the service: the binary itself, or
// for a script the interpreter named by its "#!" line (through `env` too),
// which must then have the script among its arguments.
struct ServiceProgram {
  dev_t dev = 0;
  ino_t ino = 0;
  std::string path;                  // canonical; a replaced binary shows as "<path> (deleted)"
  std::vector<std::string> scripts;  // names the script may be run by; empty for a binary
};

std::optional<ServiceProgram> ResolveServiceProgram(const std::string& binaryPath) {
  if (binaryPath.empty()) return std::nullopt;
  std::error_code ec;
  const std::string canonical = std::filesystem::canonical(binaryPath, ec).string();
  if (ec) return std::nullopt;
  ServiceProgram program;
  std::string interpreter;
  std::string head(256, '\0');
  if (UniqueFd fd(::open(canonical.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)); fd.valid()) {
    const ssize_t n = ::read(fd.get(), head.data(), head.size());
    head.resize(n > 0 ? static_cast<size_t>(n) : 0);
  } else {
    head.clear();
  }
  if (head.starts_with("#!")) {
    auto words = SplitWords(std::string_view(head).substr(2, head.find('\n') - 2));
    if (!words.empty() && std::filesystem::path(words[0]).filename() == "env") {
      for (size_t i = 1; i < words.size(); ++i) {
        if (!words[i].starts_with("-")) {
          interpreter = LookPath(words[i]);
          break;
        }
      }
    } else if (!words.empty()) {
      interpreter = words[0];
    }
    if (interpreter.empty()) return std::nullopt;
    program.scripts = {binaryPath, canonical};
  }
  program.path = interpreter.empty() ? canonical : std::filesystem::canonical(interpreter, ec).string();
  if (ec) return std::nullopt;
  struct stat st{};
  if (::stat(program.path.c_str(), &st) != 0) return std::nullopt;
  program.dev = st.st_dev;
  program.ino = st.st_ino;
  return program;
}

// Real and effective user of a process, from its status file.
std::optional<std::pair<uid_t, uid_t>> ProcessUids(const std::string& dir) {
  auto status = GetContent(dir + "/status");
  if (!status) return std::nullopt;
  const size_t at = status->find("\nUid:");
  if (at == std::string::npos) return std::nullopt;
  const auto words = SplitWords(std::string_view(*status).substr(at + 5, status->find('\n', at + 1) - at - 5));
  if (words.size() < 2) return std::nullopt;
  uid_t real = 0, effective = 0;
  auto r1 = std::from_chars(words[0].data(), words[0].data() + words[0].size(), real);
  auto r2 = std::from_chars(words[1].data(), words[1].data() + words[1].size(), effective);
  if (r1.ec != std::errc() || r2.ec != std::errc()) return std::nullopt;
  return std::make_pair(real, effective);
}

}  // namespace

bool ServiceHost::isServiceProcess(const ServiceSpec& spec, int pid) const {
  const std::string dir = options_.procRoot + "/" + std::to_string(pid);
  auto cmdline = GetContent(dir + "/cmdline");
  if (!cmdline || cmdline->empty()) return false;
  std::vector<std::string> args;
  for (size_t pos = 0; pos < cmdline->size();) {
    size_t end = cmdline->find('\0', pos);
    if (end == std::string::npos) end = cmdline->size();
    args.push_back(cmdline->substr(pos, end - pos));
    pos = end + 1;
  }
  std::string title;
  for (const auto& a : args) title += (title.empty() ? "" : " ") + a;
  if (title.find(spec.ProcessName) == std::string::npos) return false;

  // Root's, or the service's own user's: anyone else may name a process as
  // they like, and root must never signal it for that.
  const auto uids = ProcessUids(dir);
  if (!uids) return false;
  auto allowed = [&spec](uid_t u) { return u == 0 || (spec.serviceUid && u == *spec.serviceUid); };
  if (!allowed(uids->first) || !allowed(uids->second)) return false;

  const auto program = ResolveServiceProgram(spec.BinaryPath);
  if (!program) return false;
  struct stat st{};
  const std::string exe = dir + "/exe";
  bool same = ::stat(exe.c_str(), &st) == 0 && st.st_dev == program->dev && st.st_ino == program->ino;
  if (!same) {
    // A binary replaced by an upgrade while it runs.
    std::error_code ec;
    same = std::filesystem::read_symlink(exe, ec).string() == program->path + " (deleted)";
  }
  if (!same) return false;
  if (program->scripts.empty()) return true;
  return std::any_of(args.begin() + 1, args.end(), [&](const std::string& a) {
    return std::find(program->scripts.begin(), program->scripts.end(), a) != program->scripts.end();
  });
}

Result<std::vector<int>> ServiceHost::FindProcesses(const ServiceSpec& spec) const {
  std::vector<int> pids;
  const auto walked = ForEachProcessDir(options_.procRoot, [&](const ProcDirEntry& e) {
    const int pid = static_cast<int>(e.pid);
    if (pid > 0 && pid == e.pid && isServiceProcess(spec, pid)) pids.push_back(pid);
  });
  if (!walked) {
    return Fail("❌ Error executing command: {}", Errorf("open {}: {}", options_.procRoot, ErrnoText(errno)));
  }
  std::sort(pids.begin(), pids.end());
  if (pids.empty()) return Fail("❌ No process found for: {}", spec.ProcessName);
  return pids;
}

std::optional<PinnedServiceProcess> ServiceHost::Pin(const ServiceSpec& spec, int pid) const {
  PinnedServiceProcess p{pid, UniqueFd(PidfdOpen(pid))};
  if (!p.fd.valid()) return std::nullopt;
  // Checked while held: if the process is still there afterwards, what was
  // checked was this process and not another that took its ID.
  if (!isServiceProcess(spec, pid) || !Running(p)) return std::nullopt;
  return p;
}

bool ServiceHost::Running(const PinnedServiceProcess& p) { return PidfdSignal(p.fd.get(), 0) == 0; }

Status ServiceHost::Terminate(const PinnedServiceProcess& p) {
  if (PidfdSignal(p.fd.get(), SIGTERM) != 0) return Fail("{}", ErrnoText(errno));
  return Ok();
}

Status ServiceHost::Kill(const PinnedServiceProcess& p) {
  if (PidfdSignal(p.fd.get(), SIGKILL) != 0) return Fail("{}", ErrnoText(errno));
  return Ok();
}

void ServiceHost::WaitGone(const std::vector<const PinnedServiceProcess*>& processes) {
  // A killed process is gone a moment later: its descriptor turns readable.
  for (const auto* p : processes) {
    pollfd k{p->fd.get(), POLLIN, 0};
    (void)::poll(&k, 1, 2000);
  }
}

}  // namespace vx
