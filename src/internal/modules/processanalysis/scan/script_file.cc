/*
 * Finds the script a process runs, reads it through a descriptor and returns its MD5, or a state
 * and a reason when that fails. LocateScript picks standard input or a path; a path is opened
 * inside the process's root, and when nothing is there the search turns to deleted files the
 * process still holds or maps. These routes meet in Hash, which asks the shared, mutex-guarded
 * HashMemo before reading and keeps the descriptor beside the digest. The state is set before Hash
 * runs, and Hash changes it only on failure. RunsScript later takes the resulting ScriptFile and
 * tests whether the process still runs it.
 */
#include "internal/modules/processanalysis/scan/script_file.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

#include "internal/modules/processanalysis/scan/file_access.h"
#include "pkg/filesystem/path.h"

namespace vx::processanalysis {
namespace {

// The kernel adds this suffix to the link text of an open file or directory whose name was
// removed.
constexpr std::string_view kDeleted = " (deleted)";

// The other fields keep their defaults, so an unresolved result carries no name, descriptor or
// digest.
ScriptFile Unresolved(std::string why) {
  ScriptFile f;
  f.state = ScriptFile::State::Unresolved;
  f.why = std::move(why);
  return f;
}

// Identity only: contents and times may differ. SameStamp is the stricter test, used for
// remembered hashes.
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
  // A file of exactly the limit passes; with the default of 64 MiB, 67108864 bytes are hashed and
  // 67108865 are not. A file already proven deleted keeps that state, because the proof does not
  // depend on reading it.
  if (static_cast<uint64_t>(st.st_size) > options.maxHashBytes) {
    f.state = f.state == ScriptFile::State::Deleted ? f.state : ScriptFile::State::Unreadable;
    f.why = fmt::format("{} is too large to hash ({} bytes, limit {})", f.name, st.st_size, options.maxHashBytes);
    return;
  }
  // Looked up by the stat of the open descriptor, not by name, so the digest belongs to the file
  // this descriptor refers to.
  if (auto known = memo.Known(st)) {
    f.md5 = std::move(*known);
  } else {
    auto md5 = Md5OfFd(fd.get(), options.maxHashBytes);
    // An empty digest is Md5OfFd's sign that the limit was passed while reading, which can happen
    // although the size check above succeeded. It must not reach the memo as a hash.
    if (!md5 || md5->empty()) {
      if (f.state != ScriptFile::State::Deleted) f.state = ScriptFile::State::Unreadable;
      f.why = fmt::format("reading {}: {}", f.name, md5 ? Error("grew beyond the hash limit") : md5.error());
      return;
    }
    f.md5 = *md5;
    memo.Remember(st, f.md5);
  }
  // Set last, so a descriptor is present only together with a digest. After a memo hit its offset
  // is where it was, after a read it is at the end; rewind before reading it again.
  f.fd = std::make_shared<UniqueFd>(std::move(fd));
}

// What the directory `dir` holding a script's name is now: a rename or an
// unlink in it changes it (its times), so what was found there stands until then.
std::optional<struct stat> DirStamp(int dir) {
  struct stat st{};
  if (::fstat(dir, &st) != 0) return std::nullopt;
  return st;
}

// Reads the process's own descriptor `number` (a file replaced or deleted on
// disk), only as far as the process itself could read it.
void HashHeld(ScriptFile& f, const ProcessHandle& p, int number, HashMemo& memo, const LocateOptions& options) {
  auto who = ReadCredentials(p);
  // Missing credentials become a failed open, so both failures take the same path below.
  auto fd = who ? OpenHeldForReading(p, number, *who) : Result<UniqueFd>(Fail(who.error()));
  if (!fd) {
    if (f.state != ScriptFile::State::Deleted) f.state = ScriptFile::State::Unreadable;
    f.why = fmt::format("reading the descriptor the process holds for {}: {}", f.name, fd.error());
    return;
  }
  Hash(f, std::move(*fd), memo, options);
}

ScriptFile LocateStdin(const ProcessHandle& p, HashMemo& memo, const LocateOptions& options) {
  // Another process's descriptor: a file it opened for reading and may read.
  auto who = ReadCredentials(p);
  if (!who) return Unresolved(fmt::format("standard input cannot be opened: {}", who.error()));
  auto fd = OpenHeldForReading(p, 0, *who);
  if (!fd)
    return Unresolved(fmt::format("the program text comes on standard input, which is not read: {}", fd.error()));
  ScriptFile f;
  auto name = NameOfFd(fd->get());
  f.name = name ? *name : "";
  f.state = ScriptFile::State::Hashed;
  // "/tmp/a.php (deleted)" has 20 characters; dropping the 10 of the suffix leaves "/tmp/a.php".
  // The Deleted state is set before hashing so that a failed read does not replace it with
  // Unreadable.
  if (f.name.ends_with(kDeleted)) {
    f.name.resize(f.name.size() - kDeleted.size());
    f.state = ScriptFile::State::Deleted;
  }
  Hash(f, std::move(*fd), memo, options);
  return f;
}

// Handles a path that did not open, trying the strongest evidence first: a deleted file held by
// descriptor, then one that is mapped, then the mere absence of the name. Only the first can yield
// a digest.
ScriptFile LocateMissing(const ProcessHandle& p, const ScriptRef& ref, int rootFd, HashMemo& memo,
                         const LocateOptions& options) {
  auto dir = OpenInRoot(rootFd, DirName(ref.inRoot), O_PATH | O_DIRECTORY);
  if (!dir) return Unresolved(fmt::format("neither {} nor its directory is there", ref.inRoot));
  auto dirName = NameOfFd(dir->get());
  // The full name is built from the directory's present name and compared with the process's
  // deleted files, so a removed directory gives nothing to compare.
  if (!dirName || dirName->ends_with(kDeleted))
    return Unresolved(fmt::format("the directory of {} is gone", ref.inRoot));
  ScriptFile f;
  f.name = JoinPath(*dirName, BaseName(ref.inRoot));
  const auto stamp = DirStamp(dir->get());
  // Points into `stamp`, which has to outlive both lookups below.
  const struct stat* where = stamp ? &*stamp : nullptr;
  auto held = p.HoldsDeleted(f.name, where);
  if (!held) return Unresolved(fmt::format("descriptors of process {}: {}", p.pid(), held.error()));
  if (*held) {
    f.state = ScriptFile::State::Deleted;
    f.why = fmt::format("process {} runs {} from a deleted file", p.pid(), f.name);
    HashHeld(f, p, **held, memo, options);
    return f;
  }
  // A failed look at the mappings is not fatal, unlike one at the descriptors: the checks below
  // still decide. A mapped file gives the Deleted state without descriptor or digest.
  if (auto mapped = p.MapsDeleted(f.name, where); mapped && *mapped) {
    f.state = ScriptFile::State::Deleted;
    f.why = fmt::format("process {} maps {} from a deleted file", p.pid(), f.name);
    return f;
  }
  // An interpreter that holds its script open for as long as it runs it
  // (php): without a deleted descriptor of that name it runs another file
  // (renamed, or a relative name read in a directory it has changed to
  // since). Others hold nothing, so only a name that does not depend on
  // today's working directory counts.
  struct stat leaf{};
  // The earlier open followed links; this looks at the name itself, so a name that exists here is
  // a dangling link and not a deleted script.
  const bool leafThere = ::fstatat(dir->get(), BaseName(ref.inRoot).c_str(), &leaf, AT_SYMLINK_NOFOLLOW) == 0;
  if (leafThere) return Unresolved(fmt::format("{} is a link that leads nowhere", f.name));
  if (!HoldsScriptOpen(ref.interpreter) && ref.startCwd) {
    f.state = ScriptFile::State::Deleted;
    f.why = fmt::format("{} is gone while its directory is there", f.name);
    return f;
  }
  return Unresolved(
      HoldsScriptOpen(ref.interpreter)
          ? fmt::format("{} is not there and process {} holds no deleted file of that name", f.name, p.pid())
          : fmt::format("{} is not there; process {} may have changed its working directory", f.name, p.pid()));
}

// Opens the path without read access first, so that type and permission are checked before any
// content can be read. The descriptor then fixes the file, even if the name is changed in the
// meantime.
ScriptFile LocateScriptFile(const ProcessHandle& p, const ScriptRef& ref, HashMemo& memo,
                            const LocateOptions& options) {
  if (ref.inRoot.empty() || ref.inRoot.front() != '/') return Unresolved("no script path");
  auto root = p.OpenEntry("root", O_PATH | O_DIRECTORY);
  if (!root) return Unresolved(fmt::format("root of process {}: {}", p.pid(), root.error()));
  auto path = OpenInRoot(root->get(), ref.inRoot, O_PATH);
  if (!path) {
    // Relies on OpenInRoot leaving errno set, so no call may come between. Only a missing name or
    // a path component that is no directory leads to the search for deleted files; other errors
    // prove nothing about the file.
    if (errno != ENOENT && errno != ENOTDIR) return Unresolved(fmt::format("{}: {}", ref.inRoot, path.error()));
    return LocateMissing(p, ref, root->get(), memo, options);
  }
  struct stat st{};
  if (::fstat(path->get(), &st) != 0) return Unresolved(fmt::format("stat {}: {}", ref.inRoot, ErrnoText(errno)));
  ScriptFile f;
  auto name = NameOfFd(path->get());
  // The fallback is the path inside the process's root, which may differ from the name the daemon
  // would use.
  f.name = name ? *name : ref.inRoot;
  if (!S_ISREG(st.st_mode)) {
    f.state = ScriptFile::State::NotRegular;
    f.why = fmt::format("{} is not a regular file", f.name);
    return f;
  }
  // Whatever the title names, only what the process's user may read.
  auto who = ReadCredentials(p);
  // Credentials that cannot be read count as a refusal.
  if (auto may = who ? MayReadAt(root->get(), ref.inRoot, st, *who) : Status(Fail(who.error())); !may) {
    f.state = ScriptFile::State::Unreadable;
    f.why = fmt::format("{} is not read for process {}: {}", f.name, p.pid(), may.error());
    return f;
  }
  f.state = ScriptFile::State::Hashed;
  if (HoldsScriptOpen(ref.interpreter) && !ref.aroundProgram) {
    auto holds = p.Holds(st.st_dev, st.st_ino);
    if (!holds) return Unresolved(fmt::format("descriptors of process {}: {}", p.pid(), holds.error()));
    if (!*holds) {
      // Asked before the search for a deleted file: a process that has not opened its script yet
      // would otherwise be reported as running another one.
      if (StartedWithin(p.identity().id, kStartingSeconds)) {
        // Asked again within the same run, all such processes together.
        ScriptFile starting =
            Unresolved(fmt::format("process {} is still starting and does not hold {} yet", p.pid(), f.name));
        starting.starting = true;
        return starting;
      }
      std::optional<struct stat> stamp;
      if (auto parent = OpenInRoot(root->get(), DirName(ref.inRoot), O_PATH | O_DIRECTORY)) {
        stamp = DirStamp(parent->get());
      }
      // Replaced on disk: the process still runs the old file, as deleted.
      auto held = p.HoldsDeleted(f.name, stamp ? &*stamp : nullptr);
      if (!held) return Unresolved(fmt::format("descriptors of process {}: {}", p.pid(), held.error()));
      if (*held) {
        // A reason is set here even on success. The state stays Hashed when the read works, while
        // descriptor, stat and digest are those of the held file, not of the one now on disk.
        f.why = fmt::format("{} was replaced on disk; read from the file process {} holds", f.name, p.pid());
        HashHeld(f, p, **held, memo, options);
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
  // The permission check was made for the file in `st`, so nothing else may be hashed in its
  // place.
  if (::fstat(fd.get(), &fst) != 0 || !SameFile(fst, st)) {
    return Unresolved(fmt::format("{} changed while being opened", f.name));
  }
  Hash(f, std::move(fd), memo, options);
  return f;
}

}  // namespace

// Reads in 64 KiB pieces, so memory use does not grow with the file. The context is freed on every
// return.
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
    // Passing the limit is a success with an empty string, not an error; callers have to test for
    // both. The digest of an empty file is not empty, so the two cannot be confused.
    if (total > limit) return std::string();
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) return Fail("md5 is not available");
  std::string hex;
  hex.reserve(size_t{len} * 2);
  // Two digits per byte, with a leading zero: 0x0a gives "0a". The 16 bytes of an MD5 make 32
  // characters.
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// The modification time can be set back by a program, but doing so moves the change time, which is
// why both are compared.
bool SameStamp(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

std::optional<std::string> HashMemo::Known(const struct stat& st) const {
  MutexLock lock(mu_);
  auto it = entries_.find({st.st_dev, st.st_ino});
  // A file changed in place keeps its key but not its stamp, so it misses here and Remember
  // overwrites the entry.
  if (it == entries_.end() || !SameStamp(it->second.stamp, st)) return std::nullopt;
  return it->second.md5;
}

void HashMemo::Remember(const struct stat& st, const std::string& md5) {
  MutexLock lock(mu_);
  // Bounded: a server with more distinct running scripts than this starts over.
  if (entries_.size() >= max_) entries_.clear();
  entries_[{st.st_dev, st.st_ino}] = Entry{st, md5};
}

Result<std::string> CwdInRoot(const ProcessHandle& h, bool sameRoot) {
  auto cwd = h.ReadEntryLink("cwd");
  if (!cwd) return cwd;
  if (cwd->ends_with(kDeleted)) return Fail("the working directory of process {} was deleted", h.pid());
  // Saves reading the root link when the two roots are known to be the same.
  if (sameRoot) return cwd;
  auto root = h.ReadEntryLink("root");
  if (!root) return root;
  // Needs its own case, because the prefix test below would look for "//".
  if (*root == "/") return *cwd;
  if (*cwd == *root) return std::string("/");
  // With root "/srv/jail", "/srv/jail/www" becomes "/www". The added slash keeps "/srv/jail2" from
  // matching, and cutting only the root's length keeps the leading slash.
  if (cwd->starts_with(*root + "/")) return cwd->substr(root->size());
  return Fail("the working directory {} of process {} lies outside its root {}", *cwd, h.pid(), *root);
}

Result<std::string> NameOfFd(int fd) { return ReadLinkAt(AT_FDCWD, fmt::format("/proc/self/fd/{}", fd)); }

Result<UniqueFd> OpenInRoot(int rootFd, const std::string& path, int flags) {
  // Zeroed because the kernel rejects a mode without a creating flag.
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  // Magic links, such as those in /proc/PID/fd, jump straight to a file instead of being resolved
  // as a path, so they are refused.
  how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, rootFd, path.c_str(), &how, sizeof how);
  if (fd >= 0) return UniqueFd(static_cast<int>(fd));
  if (errno != ENOSYS) {
    // Building the message may change errno, which LocateScriptFile reads to tell a missing file
    // from other errors.
    const int err = errno;
    auto e = Fail("open {}: {}", path, ErrnoText(err));
    errno = err;
    return e;
  }
  // No openat2: a plain open resolves absolute links against the daemon's
  // root, which is right only when that is the process's root too.
  struct stat mine{}, theirs{};
  if (::stat("/", &mine) != 0 || ::fstat(rootFd, &theirs) != 0 || !SameFile(mine, theirs)) {
    // Deliberately not ENOENT, so the caller does not take an unsupported root for a missing
    // script.
    errno = EXDEV;
    return Fail("open {}: the process has a root of its own and this kernel has no openat2", path);
  }
  // `rootFd` plays no part here, so the path has to be absolute; LocateScriptFile checks that
  // before it calls.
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
  // Without a descriptor to look for, the answer is only whether the process passes its own check.
  if (!HoldsScriptOpen(interpreter) || !heldOpen) return process.Check().has_value();
  // The walks remember where they found the file: right after enrichment
  // these look at that one descriptor.
  if (file.fd && file.st.st_ino != 0) {
    // A failed lookup counts as not held and falls through; for a deleted file the search by name
    // may still succeed.
    if (auto holds = process.Holds(file.st.st_dev, file.st.st_ino); holds && *holds) return true;
  }
  if (file.state != ScriptFile::State::Deleted) return false;
  // No directory stamp is at hand here, so null is passed. An error counts as not running the
  // script.
  auto held = process.HoldsDeleted(file.name, nullptr);
  return held && held->has_value();
}

}  // namespace vx::processanalysis
