#include "internal/modules/processanalysis/scan/script_file.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <time.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <string_view>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include "pkg/filesystem/path.h"

namespace vx::processanalysis {
namespace {

constexpr std::string_view kDeleted = " (deleted)";

// php opens its script only after its own start-up (extensions, ini files):
// an execution the audit stream reported a moment ago may not hold it yet.
// A process this young is given that moment before it counts as running
// another file.
constexpr double kYoungSeconds = 2.0;
constexpr auto kOpenWaitStep = std::chrono::milliseconds(10);
constexpr int kOpenWaitSteps = 50;

bool Young(const ProcessHandle& p) {
  struct timespec now{};
  if (::clock_gettime(CLOCK_BOOTTIME, &now) != 0) return false;
  const long tick = ::sysconf(_SC_CLK_TCK);
  if (tick <= 0) return false;
  const double started = static_cast<double>(p.identity().id.startTicks) / static_cast<double>(tick);
  const double up = static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
  return up - started < kYoungSeconds;
}

bool IsPhp(Interpreter i) { return i == Interpreter::PhpCli || i == Interpreter::PhpCgi; }

ScriptFile Unresolved(std::string why) {
  ScriptFile f;
  f.state = ScriptFile::State::Unresolved;
  f.why = std::move(why);
  return f;
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Hashes what `fd` holds into `f` (a regular file, within the size limit).
void Hash(ScriptFile& f, UniqueFd fd, HashMemo& memo, const LocateOptions& options) {
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) {
    f.state = ScriptFile::State::Unreadable;
    f.why = fmt::format("stat {}: {}", f.name, ErrnoText(errno));
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    f.state = ScriptFile::State::NotRegular;
    f.why = fmt::format("{} is not a regular file", f.name);
    return;
  }
  f.st = st;
  if (static_cast<uint64_t>(st.st_size) > options.maxHashBytes) {
    f.state = f.state == ScriptFile::State::Deleted ? f.state : ScriptFile::State::Unreadable;
    f.why = fmt::format("{} is too large to hash ({} bytes, limit {})", f.name, st.st_size, options.maxHashBytes);
    return;
  }
  if (auto known = memo.Known(st)) {
    f.md5 = std::move(*known);
  } else {
    auto md5 = Md5OfFd(fd.get(), options.maxHashBytes);
    if (!md5 || md5->empty()) {
      if (f.state != ScriptFile::State::Deleted) f.state = ScriptFile::State::Unreadable;
      f.why = fmt::format("reading {}: {}", f.name, md5 ? Error("grew beyond the hash limit") : md5.error());
      return;
    }
    f.md5 = *md5;
    memo.Remember(st, f.md5);
  }
  f.fd = std::make_shared<UniqueFd>(std::move(fd));
}

// A descriptor the process holds under `name` + " (deleted)".
std::optional<int> HeldDeleted(const std::vector<ProcessHandle::Descriptor>& fds, const std::string& name) {
  const std::string wanted = name + std::string(kDeleted);
  for (const auto& d : fds) {
    if (d.link == wanted && S_ISREG(d.mode)) return d.number;
  }
  return std::nullopt;
}

bool MappedDeleted(const ProcessHandle& p, const std::string& name) {
  auto maps = p.OpenEntry("maps", O_RDONLY);
  if (!maps) return false;
  std::string text;
  char buf[65536];
  ssize_t n = 0;
  while ((n = ::read(maps->get(), buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  const std::string wanted = " " + name + std::string(kDeleted) + "\n";
  return text.find(wanted) != std::string::npos;
}

// Reads the process's own descriptor `number` (a file replaced or deleted on disk).
void HashHeld(ScriptFile& f, const ProcessHandle& p, int number, HashMemo& memo, const LocateOptions& options) {
  auto fd = p.OpenEntry("fd/" + std::to_string(number), O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) {
    if (f.state != ScriptFile::State::Deleted) f.state = ScriptFile::State::Unreadable;
    f.why = fmt::format("reading the descriptor the process holds for {}: {}", f.name, fd.error());
    return;
  }
  Hash(f, std::move(*fd), memo, options);
}

ScriptFile LocateStdin(const ProcessHandle& p, HashMemo& memo, const LocateOptions& options) {
  auto fd = p.OpenEntry("fd/0", O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) return Unresolved(fmt::format("standard input cannot be opened: {}", fd.error()));
  struct stat st{};
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Unresolved("the program text comes on standard input, which is no file");
  }
  ScriptFile f;
  auto name = NameOfFd(fd->get());
  f.name = name ? *name : "";
  f.state = ScriptFile::State::Hashed;
  if (f.name.ends_with(kDeleted)) {
    f.name.resize(f.name.size() - kDeleted.size());
    f.state = ScriptFile::State::Deleted;
  }
  Hash(f, std::move(*fd), memo, options);
  return f;
}

ScriptFile LocateMissing(const ProcessHandle& p, const ScriptRef& ref, int rootFd, HashMemo& memo,
                         const LocateOptions& options) {
  auto dir = OpenInRoot(rootFd, DirName(ref.inRoot), O_PATH | O_DIRECTORY);
  if (!dir) return Unresolved(fmt::format("neither {} nor its directory is there", ref.inRoot));
  auto dirName = NameOfFd(dir->get());
  if (!dirName || dirName->ends_with(kDeleted))
    return Unresolved(fmt::format("the directory of {} is gone", ref.inRoot));
  ScriptFile f;
  f.name = JoinPath(*dirName, BaseName(ref.inRoot));
  auto fds = p.Descriptors();
  if (!fds) return Unresolved(fmt::format("descriptors of process {}: {}", p.pid(), fds.error()));
  if (auto held = HeldDeleted(*fds, f.name)) {
    f.state = ScriptFile::State::Deleted;
    f.why = fmt::format("process {} runs {} from a deleted file", p.pid(), f.name);
    HashHeld(f, p, *held, memo, options);
    return f;
  }
  if (MappedDeleted(p, f.name)) {
    f.state = ScriptFile::State::Deleted;
    f.why = fmt::format("process {} maps {} from a deleted file", p.pid(), f.name);
    return f;
  }
  // php holds its script open for as long as it runs it: without a deleted
  // descriptor of that name it runs another file (renamed, or a relative name
  // read in a directory it has changed to since). Others hold nothing, so
  // only a name that does not depend on today's working directory counts.
  struct stat leaf{};
  const bool leafThere = ::fstatat(dir->get(), BaseName(ref.inRoot).c_str(), &leaf, AT_SYMLINK_NOFOLLOW) == 0;
  if (leafThere) return Unresolved(fmt::format("{} is a link that leads nowhere", f.name));
  if (!IsPhp(ref.interpreter) && ref.startCwd) {
    f.state = ScriptFile::State::Deleted;
    f.why = fmt::format("{} is gone while its directory is there", f.name);
    return f;
  }
  return Unresolved(
      IsPhp(ref.interpreter)
          ? fmt::format("{} is not there and process {} holds no deleted file of that name", f.name, p.pid())
          : fmt::format("{} is not there; process {} may have changed its working directory", f.name, p.pid()));
}

ScriptFile LocateScriptFile(const ProcessHandle& p, const ScriptRef& ref, HashMemo& memo,
                            const LocateOptions& options) {
  if (ref.inRoot.empty() || ref.inRoot.front() != '/') return Unresolved("no script path");
  auto root = p.OpenEntry("root", O_PATH | O_DIRECTORY);
  if (!root) return Unresolved(fmt::format("root of process {}: {}", p.pid(), root.error()));
  auto path = OpenInRoot(root->get(), ref.inRoot, O_PATH);
  if (!path) {
    if (errno != ENOENT && errno != ENOTDIR) return Unresolved(fmt::format("{}: {}", ref.inRoot, path.error()));
    return LocateMissing(p, ref, root->get(), memo, options);
  }
  struct stat st{};
  if (::fstat(path->get(), &st) != 0) return Unresolved(fmt::format("stat {}: {}", ref.inRoot, ErrnoText(errno)));
  ScriptFile f;
  auto name = NameOfFd(path->get());
  f.name = name ? *name : ref.inRoot;
  if (!S_ISREG(st.st_mode)) {
    f.state = ScriptFile::State::NotRegular;
    f.why = fmt::format("{} is not a regular file", f.name);
    return f;
  }
  f.state = ScriptFile::State::Hashed;
  if (IsPhp(ref.interpreter) && !ref.aroundProgram) {
    auto holds = p.Holds(st.st_dev, st.st_ino);
    for (int step = 0; holds && !*holds && step < kOpenWaitSteps && Young(p); ++step) {
      std::this_thread::sleep_for(kOpenWaitStep);
      holds = p.Holds(st.st_dev, st.st_ino);
    }
    if (!holds) return Unresolved(fmt::format("descriptors of process {}: {}", p.pid(), holds.error()));
    if (!*holds) {
      auto fds = p.Descriptors();
      if (!fds) return Unresolved(fmt::format("descriptors of process {}: {}", p.pid(), fds.error()));
      // Replaced on disk: the process still runs the old file, as deleted.
      if (auto held = HeldDeleted(*fds, f.name)) {
        f.why = fmt::format("{} was replaced on disk; read from the file process {} holds", f.name, p.pid());
        HashHeld(f, p, *held, memo, options);
        return f;
      }
      return Unresolved(fmt::format("process {} does not hold {} open: it runs another file", p.pid(), f.name));
    }
  }
  // Upgraded from the path-only descriptor: the same file, now readable.
  UniqueFd fd(
      ::open(fmt::format("/proc/self/fd/{}", path->get()).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) {
    f.state = ScriptFile::State::Unreadable;
    f.why = fmt::format("open {}: {}", f.name, ErrnoText(errno));
    return f;
  }
  struct stat fst{};
  if (::fstat(fd.get(), &fst) != 0 || !SameFile(fst, st)) {
    return Unresolved(fmt::format("{} changed while being opened", f.name));
  }
  Hash(f, std::move(fd), memo, options);
  return f;
}

}  // namespace

Result<std::string> Md5OfFd(int fd, uint64_t limit) {
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return Fail("md5 is not available");
  uint64_t total = 0;
  std::vector<char> buf(size_t{64} * 1024);
  while (true) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail("read: {}", ErrnoText(errno));
    }
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
    if (total > limit) return std::string();
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) return Fail("md5 is not available");
  std::string hex;
  hex.reserve(size_t{len} * 2);
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

bool SameStamp(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

std::optional<std::string> HashMemo::Known(const struct stat& st) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find({st.st_dev, st.st_ino});
  if (it == entries_.end() || !SameStamp(it->second.stamp, st)) return std::nullopt;
  return it->second.md5;
}

void HashMemo::Remember(const struct stat& st, const std::string& md5) {
  std::lock_guard lock(mu_);
  // Bounded: a server with more distinct running scripts than this starts over.
  if (entries_.size() >= max_) entries_.clear();
  entries_[{st.st_dev, st.st_ino}] = Entry{st, md5};
}

Result<std::string> CwdInRoot(const ProcessHandle& h, bool sameRoot) {
  auto cwd = h.ReadEntryLink("cwd");
  if (!cwd) return cwd;
  if (cwd->ends_with(kDeleted)) return Fail("the working directory of process {} was deleted", h.pid());
  if (sameRoot) return cwd;
  auto root = h.ReadEntryLink("root");
  if (!root) return root;
  if (*root == "/") return *cwd;
  if (*cwd == *root) return std::string("/");
  if (cwd->starts_with(*root + "/")) return cwd->substr(root->size());
  return Fail("the working directory {} of process {} lies outside its root {}", *cwd, h.pid(), *root);
}

Result<std::string> NameOfFd(int fd) { return ReadLinkAt(AT_FDCWD, fmt::format("/proc/self/fd/{}", fd)); }

Result<UniqueFd> OpenInRoot(int rootFd, const std::string& path, int flags) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, rootFd, path.c_str(), &how, sizeof how);
  if (fd >= 0) return UniqueFd(static_cast<int>(fd));
  if (errno != ENOSYS) {
    const int err = errno;
    auto e = Fail("open {}: {}", path, ErrnoText(err));
    errno = err;
    return e;
  }
  // No openat2: a plain open resolves absolute links against the daemon's
  // root, which is right only when that is the process's root too.
  struct stat mine{}, theirs{};
  if (::stat("/", &mine) != 0 || ::fstat(rootFd, &theirs) != 0 || !SameFile(mine, theirs)) {
    errno = EXDEV;
    return Fail("open {}: the process has a root of its own and this kernel has no openat2", path);
  }
  const int plain = ::open(path.c_str(), flags | O_CLOEXEC);
  if (plain < 0) {
    const int err = errno;
    auto e = Fail("open {}: {}", path, ErrnoText(err));
    errno = err;
    return e;
  }
  return UniqueFd(plain);
}

ScriptFile LocateScript(const ProcessHandle& process, const ScriptRef& ref, HashMemo& memo,
                        const LocateOptions& options) {
  switch (ref.runs) {
    case Invocation::Runs::Stdin: return LocateStdin(process, memo, options);
    case Invocation::Runs::Script: return LocateScriptFile(process, ref, memo, options);
    default: return Unresolved("no script");
  }
}

bool RunsScript(const ProcessHandle& process, Interpreter interpreter, const ScriptFile& file, bool heldOpen) {
  if (!IsPhp(interpreter) || !heldOpen) return process.Check().has_value();
  if (file.fd && file.st.st_ino != 0) {
    if (auto holds = process.Holds(file.st.st_dev, file.st.st_ino); holds && *holds) return true;
  }
  auto fds = process.Descriptors();
  if (!fds) return false;
  for (const auto& d : *fds) {
    if (file.fd && d.dev == file.st.st_dev && d.ino == file.st.st_ino && file.st.st_ino != 0) return true;
    if (file.state == ScriptFile::State::Deleted && d.link == file.name + std::string(kDeleted)) return true;
  }
  return false;
}

}  // namespace vx::processanalysis
