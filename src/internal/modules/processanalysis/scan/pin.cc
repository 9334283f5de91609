#include "internal/modules/processanalysis/scan/pin.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <string_view>

namespace vx::processanalysis {
namespace {

// Through syscall(): older C libraries have no wrappers.
int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int PidfdSignal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

}  // namespace

Result<std::string> ReadLinkAt(int dirfd, const std::string& path) {
  std::string buf(PATH_MAX, '\0');
  while (true) {
    const ssize_t n = ::readlinkat(dirfd, path.c_str(), buf.data(), buf.size());
    if (n < 0) return Fail("readlink {}: {}", path, ErrnoText(errno));
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    if (buf.size() >= (1u << 20)) return Fail("readlink {}: target too long", path);
    buf.resize(buf.size() * 2);
  }
}

std::optional<std::string> ReadProcFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  std::string out;
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > (1u << 20)) return std::nullopt;
  }
}

std::optional<uint64_t> ReadStartTicks(const std::string& procRoot, int64_t pid) {
  const auto stat = ReadProcFile(procRoot + "/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  // The command name (field 2) may hold blanks and parentheses; the fields
  // after its last ')' start with field 3.
  const size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  for (int field = 3; field <= 22; ++field) {
    const size_t begin = rest.find_first_not_of(' ');
    if (begin == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(begin);
    const size_t end = std::min(rest.find(' '), rest.size());
    if (field == 22) {
      uint64_t ticks = 0;
      // NOLINTNEXTLINE(bugprone-suspicious-stringview-data-usage): from_chars takes the end.
      const auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + end, ticks);
      if (ec != std::errc() || ptr != rest.data() + end) return std::nullopt;
      return ticks;
    }
    rest.remove_prefix(end);
  }
  return std::nullopt;
}

Result<std::shared_ptr<PinnedProcess>> PinnedProcess::Pin(const PinnedIdentity& identity, std::string procRoot) {
  if (identity.id.pid <= 0) return Fail("no process id");
  UniqueFd pidfd(PidfdOpen(static_cast<pid_t>(identity.id.pid)));
  if (!pidfd.valid() && errno == ESRCH) return Fail("process {} has exited", identity.id.pid);
  // ENOSYS (an old kernel), EMFILE/ENFILE: pinned by identity alone.
  std::shared_ptr<PinnedProcess> p(new PinnedProcess(identity, std::move(procRoot), std::move(pidfd)));
  if (auto s = p->Check(); !s) return Fail(s.error());
  return p;
}

std::string PinnedProcess::Dir() const { return procRoot_ + "/" + std::to_string(identity_.id.pid); }

Status PinnedProcess::Matches() const {
  const int64_t pid = identity_.id.pid;
  if (ReadStartTicks(procRoot_, pid) != identity_.id.startTicks) {
    return Fail("process {} is gone or is no longer the listed process", pid);
  }
  const auto status = ReadProcFile(Dir() + "/status");
  const auto uid = status ? ParseUidFromStatus(*status) : Result<int64_t>(Fail("no status"));
  if (!uid || *uid != identity_.uid) return Fail("process {} no longer runs as user {}", pid, identity_.uid);
  if (identity_.exeDev != 0 || identity_.exeIno != 0) {
    struct stat st{};
    if (::stat((Dir() + "/exe").c_str(), &st) != 0 || st.st_dev != identity_.exeDev || st.st_ino != identity_.exeIno) {
      return Fail("process {} no longer runs the listed program", pid);
    }
  }
  return Ok();
}

Status PinnedProcess::Alive() const {
  if (pidfd_.valid()) {
    if (PidfdSignal(pidfd_.get(), 0) != 0) {
      return Fail("process {} has exited", identity_.id.pid);
    }
    return Ok();
  }
  if (ReadStartTicks(procRoot_, identity_.id.pid) != identity_.id.startTicks) {
    return Fail("process {} has exited", identity_.id.pid);
  }
  return Ok();
}

// The reads come first and the liveness test after them: a process that is
// still there afterwards (not reaped, so its PID not reusable) was the one
// whose /proc entries were read.
Status PinnedProcess::Check() const {
  if (auto s = Matches(); !s) return s;
  return Alive();
}

Status PinnedProcess::Signal(int sig) const {
  if (auto s = Check(); !s) return s;
  const int rc = pidfd_.valid() ? PidfdSignal(pidfd_.get(), sig) : ::kill(static_cast<pid_t>(identity_.id.pid), sig);
  if (rc != 0) return Fail("signal {} to process {}: {}", sig, identity_.id.pid, ErrnoText(errno));
  return Ok();
}

Result<UniqueFd> PinnedProcess::OpenEntry(const std::string& entry, int flags) const {
  const std::string path = Dir() + "/" + entry;
  UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC));
  if (!fd.valid()) return Fail("open {}: {}", path, ErrnoText(errno));
  if (auto s = Check(); !s) return Fail(s.error());
  return fd;
}

Result<std::string> PinnedProcess::ReadEntryLink(const std::string& entry) const {
  auto target = ReadLinkAt(AT_FDCWD, Dir() + "/" + entry);
  if (!target) return target;
  if (auto s = Check(); !s) return Fail(s.error());
  return target;
}

Result<bool> PinnedProcess::Holds(dev_t dev, ino_t ino) const {
  const std::string dir = Dir() + "/fd";
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return Fail("open {}: {}", dir, ErrnoText(errno));
  const int dfd = ::dirfd(d.get());
  bool holds = false;
  while (const dirent* e = ::readdir(d.get())) {
    struct stat st{};
    if (e->d_name[0] != '.' && ::fstatat(dfd, e->d_name, &st, 0) == 0 && st.st_dev == dev && st.st_ino == ino) {
      holds = true;
      break;
    }
  }
  if (auto s = Check(); !s) return Fail(s.error());
  return holds;
}

Result<std::vector<ProcessHandle::Descriptor>> PinnedProcess::Descriptors() const {
  const std::string dir = Dir() + "/fd";
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return Fail("open {}: {}", dir, ErrnoText(errno));
  std::vector<Descriptor> out;
  const int dfd = ::dirfd(d.get());
  while (const dirent* e = ::readdir(d.get())) {
    if (e->d_name[0] == '.') continue;
    Descriptor fd;
    const auto [ptr, ec] = std::from_chars(e->d_name, e->d_name + std::strlen(e->d_name), fd.number);
    if (ec != std::errc()) continue;
    auto link = ReadLinkAt(dfd, e->d_name);
    if (!link) continue;  // closed meanwhile
    fd.link = std::move(*link);
    struct stat st{};
    if (::fstatat(dfd, e->d_name, &st, 0) == 0) {
      fd.dev = st.st_dev;
      fd.ino = st.st_ino;
      fd.mode = st.st_mode;
    }
    out.push_back(std::move(fd));
  }
  if (auto s = Check(); !s) return Fail(s.error());
  return out;
}

}  // namespace vx::processanalysis
