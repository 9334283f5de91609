/*
 * Performs file operations relative to a directory descriptor that was reached one component at a
 * time from "/", refusing symbolic links on the way. locate() does this walk for the parent
 * directory and pairs the descriptor with the final name; the open, stat, copy and unlink steps
 * then use that pair, so renaming a directory above does not redirect them. CopyFile,
 * CopyWithOwnership and UnlinkWithOwnership start from the process's working directory without the
 * walk. A refused link travels as an ordinary error whose text can be turned back into the path.
 */
#include "pkg/filesystem/symlink_attack_protector.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <random>

#include <glog/logging.h>

#include "pkg/common/files.h"
#include "pkg/filesystem/path.h"
#include "pkg/util/write_all.h"

namespace vx {
namespace {

constexpr std::string_view kSymlinkPrefix = "Symlink detected at path [";

Result<std::string> WorkingDirectory() {
  std::string buf(PATH_MAX, '\0');
  if (::getcwd(buf.data(), buf.size()) == nullptr) return Fail(OsError("getwd", ".", errno));
  // The buffer was sized to PATH_MAX, so it is cut back to the terminator that getcwd wrote.
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return buf;
}

Status WriteAllTo(int fd, std::string_view data, const std::string& path) {
  if (!WriteAll(fd, data)) return Fail(OsError("write", path, errno));
  return Ok();
}

// Copies from `srcName` in `srcDir` to `dst` (relative to `dstDir`); neither
// final name is followed. Ownership, when given, is applied to the open
// destination so that it reaches the file just written.
Status CopyAt(int srcDir, const std::string& srcName, int dstDir, const std::string& dst,
              const std::optional<FileOwnershipInfo>& owner) {
  UniqueFd in(::openat(srcDir, srcName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in.valid()) return Fail(OsError("open", srcName, errno));
  UniqueFd out(::openat(dstDir, dst.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!out.valid()) return Fail(OsError("open", dst, errno));
  char buf[64 * 1024];
  while (true) {
    const ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(OsError("read", srcName, errno));
    }
    if (n == 0) break;
    if (auto w = WriteAllTo(out.get(), std::string_view(buf, static_cast<size_t>(n)), dst); !w) return w;
  }
  // The owner is set before the mode because changing the owner can clear the set-user-ID and
  // set-group-ID bits. The mask drops the file type: 0100644 becomes 0644.
  if (owner) {
    if (::fchown(out.get(), owner->uid, owner->gid) != 0) return Fail(OsError("chown", dst, errno));
    if (::fchmod(out.get(), owner->mode & 07777) != 0) return Fail(OsError("chmod", dst, errno));
  }
  // Closing by hand lets a late write error reach the caller; release() first gives up ownership
  // so that the descriptor is not closed twice.
  if (::close(out.release()) != 0) return Fail(OsError("close", dst, errno));
  return Ok();
}

Status UnlinkAt(int dir, const std::string& name) {
  struct stat st{};
  // Flag 0 follows a link, so a dangling one ends here with a stat error. For other links unlinkat
  // removes the link itself, not its target.
  if (::fstatat(dir, name.c_str(), &st, 0) != 0) return Fail(OsError("stat", name, errno));
  if (::unlinkat(dir, name.c_str(), 0) == 0) return Ok();
  // The second unlinkat may overwrite errno, and the error reported is that of the first attempt.
  const int err = errno;
  // An empty directory goes as well, like any remove of a name.
  if (err == EISDIR && ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0) return Ok();
  return Fail(OsError("remove", name, err));
}

}  // namespace

Error SymlinkDetectedError::ToError() const { return Error(fmt::format("{}{}]", kSymlinkPrefix, Path)); }

// Reverses ToError(): "Symlink detected at path [/a/b]" gives "/a/b". Only the last character is
// taken as the closing bracket, so a path that contains "]" survives.
std::optional<SymlinkDetectedError> AsSymlinkDetected(const Error& e) {
  const std::string& m = e.message();
  if (!m.starts_with(kSymlinkPrefix) || !m.ends_with(']')) return std::nullopt;
  return SymlinkDetectedError{m.substr(kSymlinkPrefix.size(), m.size() - kSymlinkPrefix.size() - 1)};
}

// If the working directory cannot be read, "/" is recorded instead and construction still
// succeeds.
SymlinkAttackProtector::SymlinkAttackProtector(bool develMode)
    : createCwd_(WorkingDirectory().value_or("/")), develMode_(develMode) {}

// A failed lstat, for instance on a missing path, counts as "not a link".
bool SymlinkAttackProtector::IsLink(const std::string& path) const {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

Status SymlinkAttackProtector::HardenedIsLink(const std::string& path) const {
  // Repeating the test a varying number of times narrows the window in which
  // a link can be swapped in between a test and the use of its answer.
  thread_local std::minstd_rand rng{std::random_device{}()};
  // Gives 5 to 10 rounds; the first round that sees a link ends the test. The generator is per
  // thread, so it needs no lock.
  const int tries = 5 + std::uniform_int_distribution<int>(0, 5)(rng);
  for (int i = 0; i < tries; ++i) {
    if (IsLink(path)) return Fail(SymlinkDetectedError{ConvertPathToAbsolute(path)}.ToError());
  }
  return Ok();
}

// Only ENOENT means absent: a path that cannot be examined, say for lack of permission, counts as
// existing. stat follows links, so a dangling link counts as absent.
bool SymlinkAttackProtector::Exists(const std::string& path) const {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// An absolute path comes back unchanged and uncleaned. A relative one is joined to the current
// working directory, or returned still relative when that cannot be read, so callers must allow
// for both.
std::string SymlinkAttackProtector::ConvertPathToAbsolute(const std::string& path) const {
  if (path.starts_with("/")) return path;
  auto cwd = WorkingDirectory();
  if (!cwd) {
    LOG(INFO) << fmt::format("Error: Failed to get current working directory: {}", cwd.error());
    return path;
  }
  if (path.starts_with("./")) return JoinPath(*cwd, path.substr(2));
  return JoinPath(*cwd, path);
}

// Empty pieces are dropped except the last, which is kept as it is: "/a//b/" gives "a", "b" and
// "". Callers have to cope with that empty tail.
std::vector<std::string> SymlinkAttackProtector::GetPathPart(const std::string& path) {
  std::vector<std::string> pieces;
  size_t i = 0;
  while (true) {
    const size_t j = path.find('/', i);
    pieces.push_back(path.substr(i, j == std::string::npos ? std::string::npos : j - i));
    if (j == std::string::npos) break;
    i = j + 1;
  }
  std::vector<std::string> out;
  for (size_t k = 0; k + 1 < pieces.size(); ++k) {
    if (!pieces[k].empty()) out.push_back(pieces[k]);
  }
  out.push_back(pieces.back());
  return out;
}

// Tests each growing prefix by name, the final element included: for "/a/b" first "/a", then
// "/a/b". Missing components pass, and the answer describes only the moment of the test.
bool SymlinkAttackProtector::QuickCheckPath(const std::string& path) const {
  std::string prefix = "/";
  for (const auto& part : GetPathPart(ConvertPathToAbsolute(path))) {
    prefix = JoinPath(prefix, part);
    if (IsLink(prefix)) return false;
  }
  return true;
}

// Opens each component relative to the descriptor of the one before. CleanPath has already
// resolved ".." as text, so no step leads upwards.
Result<UniqueFd> SymlinkAttackProtector::navigateSafeToDir(const std::string& dir) const {
  const std::string target = CleanPath(ConvertPathToAbsolute(dir));
  // The path is still relative here when the working directory could not be read.
  if (!target.starts_with("/")) return Fail("Directory not found");
  UniqueFd cur(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!cur.valid()) return Fail(OsError("open", "/", errno));
  std::string walked = "/";
  for (const auto& part : GetPathPart(target)) {
    if (part.empty()) continue;
    const std::string here = JoinPath(walked, part);
    // O_PATH together with O_NOFOLLOW opens a link itself instead of failing, so the fstat below
    // judges the very object that the next step would start from.
    UniqueFd next(::openat(cur.get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) {
      if (errno == ENOENT) return Fail("Directory not found");
      return Fail(OsError("open", here, errno));
    }
    struct stat st{};
    if (::fstat(next.get(), &st) != 0) return Fail(OsError("stat", here, errno));
    if (S_ISLNK(st.st_mode)) {
      // A dangling link names nothing that exists.
      struct stat target_st{};
      if (::fstatat(cur.get(), part.c_str(), &target_st, 0) != 0 && errno == ENOENT) {
        return Fail("Directory not found");
      }
      return Fail(SymlinkDetectedError{here}.ToError());
    }
    // A file in the middle of the path has nothing below it.
    if (!S_ISDIR(st.st_mode)) return Fail("Directory not found");
    cur = std::move(next);
    walked = here;
  }
  return cur;
}

// Yields the parent directory's descriptor; the final element is neither opened nor checked.
Result<UniqueFd> SymlinkAttackProtector::NavigateSafeToFile(const std::string& filePath) const {
  return navigateSafeToDir(DirName(ConvertPathToAbsolute(filePath)));
}

// The walk works with descriptors and never calls chdir, so there is nothing to put back.
Status SymlinkAttackProtector::RestoreOriginalCwd() const { return Ok(); }

// Splits "/etc/x" into an open descriptor for "/etc" and the name "x". Whether "x" exists or is a
// link is left to the step that uses it.
Result<SymlinkAttackProtector::Located> SymlinkAttackProtector::locate(const std::string& filePath) const {
  const std::string abs = ConvertPathToAbsolute(filePath);
  auto dir = navigateSafeToDir(DirName(abs));
  if (!dir) return Fail(dir.error());
  return Located{std::move(*dir), DirName(abs), BaseName(abs)};
}

Result<UniqueFd> SymlinkAttackProtector::openFinal(const Located& at, int flags, mode_t perm) const {
  UniqueFd fd(::openat(at.dir.get(), at.name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, perm));
  if (fd.valid()) return fd;
  // Saved before the path is built, since that work may change errno.
  const int err = errno;
  const std::string path = JoinPath(at.dirPath, at.name);
  // With O_NOFOLLOW, ELOOP means that the final name is itself a symbolic link.
  if (err == ELOOP) return Fail(SymlinkDetectedError{path}.ToError());
  return Fail(OsError("open", path, err));
}

Result<UniqueFd> SymlinkAttackProtector::GetSafeDescriptor(const std::string& filePath, mode_t perm) const {
  auto at = locate(filePath);
  if (!at) return Fail(at.error());
  return openFinal(*at, O_RDWR | O_CREAT, perm);
}

Result<std::string> SymlinkAttackProtector::FileGetContents(const std::string& filePath) const {
  auto fd = GetSafeDescriptor(filePath, 0);
  if (!fd) return Fail(fd.error());
  std::string content;
  char buf[64 * 1024];
  while (true) {
    const ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(OsError("read", filePath, errno));
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  return content;
}

Result<size_t> SymlinkAttackProtector::FilePutContents(const std::string& filePath, std::string_view data,
                                                       std::string_view mode) const {
  auto at = locate(filePath);
  if (!at) return Fail(at.error());
  // Any mode other than "FILE_APPEND", the empty one included, replaces the old content.
  const int how = mode == "FILE_APPEND" ? O_APPEND : O_TRUNC;
  auto fd = openFinal(*at, O_RDWR | O_CREAT | how, 0644);
  if (!fd) return Fail(fd.error());
  if (auto w = WriteAllTo(fd->get(), data, filePath); !w) return Fail(w.error());
  return data.size();
}

Result<struct stat> SymlinkAttackProtector::Stat(const std::string& filePath) const {
  auto at = locate(filePath);
  if (!at) return Fail(at.error());
  struct stat st{};
  // A link as the final name is described itself and is not an error here, unlike in openFinal().
  if (::fstatat(at->dir.get(), at->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(OsError("lstat", filePath, errno));
  }
  return st;
}

// The destination receives the source's owner, group and mode. The stat follows a link as the
// final name, but CopyAt() then refuses to open it.
Status SymlinkAttackProtector::Copy(const std::string& source, const std::string& destination) const {
  auto at = locate(source);
  if (!at) return Fail(at.error());
  struct stat st{};
  if (::fstatat(at->dir.get(), at->name.c_str(), &st, 0) != 0) return Fail(OsError("stat", source, errno));
  if (S_ISDIR(st.st_mode)) return Fail("Source is a directory, not a file");
  auto owner = GetFileOwnershipInfo(&st);
  if (!owner) return Fail("Failed to get file ownership information");
  // openat() takes a relative destination from the source's directory and an
  // absolute one as it is.
  return CopyAt(at->dir.get(), at->name, at->dir.get(), destination, *owner);
}

// The source is removed only after the copy has fully succeeded; if the removal fails, both files
// remain. A relative newName is taken from the source's directory, not from the working directory.
Status SymlinkAttackProtector::Rename(const std::string& source, const std::string& newName) const {
  if (auto copied = Copy(source, newName); !copied) return copied;
  return unlink(source);
}

Status SymlinkAttackProtector::unlink(const std::string& filePath) const {
  auto at = locate(filePath);
  if (!at) return Fail(at.error());
  struct stat st{};
  if (::fstatat(at->dir.get(), at->name.c_str(), &st, 0) != 0) return Fail(OsError("stat", filePath, errno));
  if (!GetFileOwnershipInfo(&st)) return Fail("Failed to get file ownership information");
  return UnlinkAt(at->dir.get(), at->name);
}

// The mode is passed on with its file type bits; CopyAt() masks them off before use.
Result<FileOwnershipInfo> SymlinkAttackProtector::GetFileOwnershipInfo(const struct stat* st) {
  if (st == nullptr) return Fail("file metadata has no system status record");
  return FileOwnershipInfo{st->st_uid, st->st_gid, st->st_mode};
}

Status SymlinkAttackProtector::CopyWithOwnership(const std::string& source, const std::string& destination, uid_t uid,
                                                 gid_t gid, mode_t mode) const {
  return CopyAt(AT_FDCWD, source, AT_FDCWD, destination, FileOwnershipInfo{uid, gid, mode});
}

// Without ownership data a new destination gets mode 0666 less the umask, and an existing one
// keeps its owner and permission bits.
Status SymlinkAttackProtector::CopyFile(const std::string& source, const std::string& destination) const {
  return CopyAt(AT_FDCWD, source, AT_FDCWD, destination, std::nullopt);
}

Status SymlinkAttackProtector::UnlinkWithOwnership(const std::string& name) const { return UnlinkAt(AT_FDCWD, name); }

}  // namespace vx
