/*
 * Gathers the file, ownership and text-encoding helpers that other code calls; they share no state
 * and report failures as values instead of throwing their own exceptions. Open descriptors are
 * held by UniqueFd, and the functions that write, create or restrict files check the opened
 * descriptor instead of looking the path up again. WriteFile rewrites a file in place, while
 * ReplaceFile builds a temporary one and renames it over the target. MkdirAll supplies missing
 * parents for OpenOwnDirectory and GetConfigDir, and Rot13Decode serves both ProcessToken and its
 * counterpart DecodeObscured.
 */
#include "pkg/common/files.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <vector>

#include <openssl/evp.h>

#include "pkg/util/write_all.h"

namespace vx {
namespace {

// "<op> <path>: <reason>", the form every path error takes here.
Error PathError(std::string_view op, const std::string& path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, ErrnoText(err)));
}

// sysconf gives -1 when it has no fixed value, hence the 4096. The result is only a starting size,
// since the lookups grow their buffer.
size_t LookupBufferSize(int name) {
  const long n = sysconf(name);
  return n > 0 ? static_cast<size_t>(n) : 4096;
}

// stat follows links, so a link to a directory counts as one; a failing stat reads as false.
bool IsDirectory(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}

// A negative number means that nothing is held. The result of close is ignored here, so writers
// that need it call ::close(fd.release()) themselves.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Status RemoveFile(const std::string& path) {
  // std::remove also deletes an empty directory, not only files.
  if (std::remove(path.c_str()) != 0) return Fail("remove source file failed: {}", PathError("remove", path, errno));
  return Ok();
}

// Uses the local time zone. A time that localtime_r cannot represent gives an empty string.
std::string FormatDateTime(time_t seconds) {
  struct tm tm{};
  if (localtime_r(&seconds, &tm) == nullptr) return "";
  char buf[32];
  const size_t n = strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

std::string GetCTime(const struct stat* st) { return st == nullptr ? "" : GetCTime(*st); }
// st_ctim is the last change of the inode (mode, owner, content), not the time of creation.
std::string GetCTime(const struct stat& st) { return FormatDateTime(st.st_ctim.tv_sec); }
std::string GetMTime(const struct stat& st) { return FormatDateTime(st.st_mtim.tv_sec); }

// Tests the nine permission bits from 0400 downwards: 0640 gives "-rw-r-----". The leading dash is
// fixed, so neither the file type nor setuid, setgid and sticky bits show.
std::string PermissionText(mode_t mode) {
  static constexpr char kLetters[] = "rwxrwxrwx";
  std::string out = "-";
  for (int i = 0; i < 9; ++i) out += (mode & (0400u >> i)) ? kLetters[i] : '-';
  return out;
}

Result<std::string> LookupUserName(uint32_t uid) {
  std::vector<char> buf(LookupBufferSize(_SC_GETPW_R_SIZE_MAX));
  while (true) {
    struct passwd pw{};
    struct passwd* found = nullptr;
    const int rc = getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
    // ERANGE means that the entry did not fit. The buffer doubles until it holds at least 1 MiB,
    // eight times from 4096; after that ERANGE is returned as an error.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0) return Fail("lookup user id {}: {}", uid, ErrnoText(rc));
    // A return of 0 with no entry means that the id has no account. On success pw_name points into
    // buf, so it is copied before buf goes away.
    if (found == nullptr) return Fail("unknown user id {}", uid);
    return std::string(found->pw_name);
  }
}

// Works like LookupUserName; a group's record also carries its member list, so large groups need
// the growing buffer.
Result<std::string> LookupGroupName(uint32_t gid) {
  std::vector<char> buf(LookupBufferSize(_SC_GETGR_R_SIZE_MAX));
  while (true) {
    struct group gr{};
    struct group* found = nullptr;
    const int rc = getgrgid_r(gid, &gr, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0) return Fail("lookup group id {}: {}", gid, ErrnoText(rc));
    if (found == nullptr) return Fail("unknown group id {}", gid);
    return std::string(found->gr_name);
  }
}

Result<OwnerNames> GetFileOwnershipName(uint32_t uid, uint32_t gid) {
  auto user = LookupUserName(uid);
  if (!user) return Fail("UID can not be found: {}", user.error());
  auto group = LookupGroupName(gid);
  if (!group) return Fail("GID can not be found: {}", group.error());
  return OwnerNames{std::move(*user), std::move(*group)};
}

// On failure error is set and the fields filled so far stay: after a failed name lookup perm, uid
// and gid are still usable, while a failed stat leaves them at their defaults.
FilePermAndOwnership GetFilePermAndOwnership(const std::string& path) {
  FilePermAndOwnership out;
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    out.error = Errorf("error while getting file info: {}", PathError("stat", path, errno));
    return out;
  }
  out.perm = PermissionText(st.st_mode);
  out.uid = st.st_uid;
  out.gid = st.st_gid;
  auto names = GetFileOwnershipName(out.uid, out.gid);
  if (!names) {
    out.error = Errorf("error while getting file ownership: {}", names.error());
    return out;
  }
  out.user = std::move(names->user);
  out.group = std::move(names->group);
  return out;
}

Result<std::string> GetContent(const std::string& path) {
  struct stat st{};
  // Only ENOENT is settled here, a dangling link included; other stat errors are left to open,
  // which reports its own reason.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return Fail("file does not exist: {}", path);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Fail("error while reading file: {}", PathError("open", path, errno));
  std::string content;
  char buf[64 * 1024];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail("error while reading file: {}", PathError("read", path, errno));
    }
    // Reads to end of file instead of relying on st_size, which is 0 for files such as those in
    // /proc. An empty file gives an empty string, not an error.
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  return content;
}

Status WriteFile(const std::string& path, std::string_view content, mode_t mode) {
  // Written as root: a link planted at the name is not followed, and only a
  // regular file is written (a FIFO would stall the writer).
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
  if (!fd.valid()) return Fail(PathError("open", path, errno));
  if (struct stat st{}; ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Fail(PathError("open", path, EINVAL));
  }
  if (!WriteAll(fd.get(), content)) return Fail(PathError("write", path, errno));
  // The mode given to open applies only to a new file and is cut by the umask; fchmod sets the
  // exact mode in both cases.
  if (::fchmod(fd.get(), mode) != 0) return Fail(PathError("chmod", path, errno));
  // Closed by hand because a delayed write error may only show up here. release stops the
  // destructor from closing the same number again.
  if (::close(fd.release()) != 0) return Fail(PathError("close", path, errno));
  return Ok();
}

// The temporary file sits beside the target because rename works only within one filesystem:
// "/etc/a.conf" is built as "/etc/.a.conf." plus six random characters. Readers see the old or the
// new content, never a part. A link at the target name is itself replaced.
Status ReplaceFile(const std::string& path, std::string_view content, mode_t mode) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // mkostemp creates 0600 (less the umask) under a name nobody can guess;
  // the exact mode is set before a byte is written.
  std::string tmp = dir + "." + base + ".XXXXXX";
  UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd.valid()) return Fail(PathError("open", tmp, errno));
  auto fail = [&](std::string_view op) {
    // Saved first, since unlink may overwrite errno. A failed rename is reported under the
    // target's name, earlier steps under the temporary one.
    const int err = errno;
    ::unlink(tmp.c_str());
    return Fail(PathError(op, op == "rename" ? path : tmp, err));
  };
  if (::fchmod(fd.get(), mode) != 0) return fail("chmod");
  if (!WriteAll(fd.get(), content)) return fail("write");
  // Synced before the rename, so that after a crash the target name does not lead to data that
  // never reached the disk.
  if (::fsync(fd.get()) != 0) return fail("sync");
  if (::close(fd.release()) != 0) return fail("close");
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename");
  return Ok();
}

Result<UniqueFd> OpenOwnDirectory(const std::string& path, mode_t createMode, mode_t keepMask) {
  // A failure other than ENOENT, such as EEXIST, is not final: the open below decides whether the
  // directory is usable.
  bool created = ::mkdir(path.c_str(), createMode) == 0;
  if (!created && errno == ENOENT) {
    // Missing parents are made as MkdirAll makes them; only the last part is ours.
    std::string dir = path;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    const size_t slash = dir.rfind('/');
    // A slash at index 0 means that the parent is the root, which needs no making.
    if (slash != std::string::npos && slash > 0) {
      if (auto made = MkdirAll(dir.substr(0, slash), 0777); !made) return std::unexpected(made.error());
    }
    created = ::mkdir(path.c_str(), createMode) == 0;
  }
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    // Kept before lstat can change errno. The lstat only serves to give a link its own clearer
    // message.
    const int err = errno;
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return Fail("open {}: is a symbolic link", path);
    return Fail(PathError("open", path, err));
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return Fail(PathError("stat", path, errno));
  if (st.st_uid != ::geteuid()) return Fail("{} belongs to uid {}, not to uid {}", path, st.st_uid, ::geteuid());
  // A directory made here gets its mode whatever the umask (a unit may set
  // 0077); one that was there keeps what its owner gave it, less keepMask.
  const mode_t wanted =
      created ? (createMode & keepMask & 07777) : (st.st_mode & 07000) | (st.st_mode & keepMask & 0777);
  // With keepMask 0750 an existing 02775 becomes 02750: the special bits stay and the rest is
  // masked. A new directory with createMode 0755 gets 0750. fchmod is skipped when the mode
  // already fits.
  if ((st.st_mode & 07777) != wanted && ::fchmod(fd.get(), wanted) != 0) return Fail(PathError("chmod", path, errno));
  return fd;
}

// Creates the file if it is missing and leaves existing content alone, as there is no O_TRUNC.
// O_NONBLOCK keeps the open of a FIFO from waiting for a writer before the type check.
Status CloseFileToOthers(const std::string& path, mode_t createMode) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, createMode));
  if (!fd.valid()) return Fail(PathError("open", path, errno));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return Fail(PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(PathError("open", path, EINVAL));
  // Clears only the bits for others: 0644 becomes 0640 and 04755 becomes 04750.
  if ((st.st_mode & S_IRWXO) != 0 && ::fchmod(fd.get(), st.st_mode & 07770) != 0) {
    return Fail(PathError("chmod", path, errno));
  }
  return Ok();
}

// Existing content is kept and each write lands at the end. mode counts only when the file is
// created, less the umask.
Result<UniqueFd> CreateFile(const std::string& path, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
  if (!fd.valid()) return Fail("error while creating log file: {}", PathError("open", path, errno));
  if (struct stat st{}; ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Fail("error while creating log file: {}", PathError("open", path, EINVAL));
  }
  return fd;
}

Status MkdirAll(const std::string& path, mode_t mode) {
  if (IsDirectory(path)) return Ok();
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) return Fail(PathError("mkdir", path, ENOTDIR));
  // Parent first; trailing slashes are not a component of their own.
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  // For "/a/b/" end is 4, the slash found is at 2 and the parent is "/a", where the slash at 0
  // stops the recursion. A relative single name has no slash and goes straight to mkdir.
  const size_t slash = path.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    auto parent = MkdirAll(path.substr(0, slash), mode);
    if (!parent) return parent;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    const int err = errno;
    // Lost a race with another creator, which is fine for a directory.
    if (IsDirectory(path)) return Ok();
    return Fail(PathError("mkdir", path, err));
  }
  return Ok();
}

Result<std::string> GetConfigDir(const std::string& dataDir) {
  std::string dir = dataDir;
  // "/d" and "/d/" both give "/d/config"; an empty dataDir gives "config", relative to the working
  // directory.
  if (!dir.empty() && dir.back() != '/') dir += '/';
  dir += "config";
  auto made = MkdirAll(dir, 0777);
  if (!made) return Fail("error while creating config directory: {}", made.error());
  return dir;
}

std::string Md5HashFromByte(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // An empty result means that the digest failed, for example where the crypto library does not
  // offer MD5; success gives 32 lower-case hex digits.
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_md5(), nullptr) != 1) return "";
  std::string out;
  out.reserve(size_t{len} * 2);
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

// A shift by 13 of 26 undoes itself, so the same function encodes and decodes. Digits, '+', '/'
// and '=' pass unchanged.
std::string Rot13Decode(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>('a' + (c - 'a' + 13) % 26);
    } else if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>('A' + (c - 'A' + 13) % 26);
    }
  }
  return out;
}

// Drops blanks, encodes as base64, then shifts the letters: "ab c" becomes "abc", "YWJj" and
// finally "LJWw". DecodeObscured gives back "abc", without the blank.
std::string ProcessToken(std::string_view text) {
  std::string compact;
  compact.reserve(text.size());
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r' && c != ' ') compact += c;
  }
  // Four characters for each started group of three bytes, plus the NUL that EVP_EncodeBlock
  // appends: 4 bytes need 9. The returned length leaves out the NUL, so the resize drops it.
  std::string encoded(4 * ((compact.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                      reinterpret_cast<const unsigned char*>(compact.data()), static_cast<int>(compact.size()));
  encoded.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return Rot13Decode(encoded);
}

Result<std::string> DecodeObscured(std::string_view text) {
  static constexpr std::string_view kSpace = " \t\n\r\v\f";
  const size_t first = text.find_first_not_of(kSpace);
  // Blank input is a success with an empty result. Otherwise only outer white space, such as a
  // file's final newline, is dropped; inside the text it is an error.
  if (first == std::string_view::npos) return std::string();
  text = text.substr(first, text.find_last_not_of(kSpace) - first + 1);
  const std::string b64 = Rot13Decode(text);

  // EVP_DecodeBlock is lenient (blanks, padding in the middle), so check the
  // standard form first.
  if (b64.size() % 4 != 0) return Fail("illegal base64 data: length {} is not a multiple of 4", b64.size());
  size_t padding = 0;
  for (size_t i = 0; i < b64.size(); ++i) {
    const char c = b64[i];
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (alnum || c == '+' || c == '/') {
      if (padding > 0) return Fail("illegal base64 data at input byte {}", i);
      continue;
    }
    // '=' is accepted only in the last two places, so padding is at most 2. "YQ=a" fails at byte 3
    // because a letter follows padding.
    if (c == '=' && i + 2 >= b64.size()) {
      ++padding;
      continue;
    }
    return Fail("illegal base64 data at input byte {}", i);
  }
  std::string out(b64.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  if (n < 0) return Fail("illegal base64 data");
  // EVP_DecodeBlock counts padding as zero bytes: "YQ==" returns 3, and less 2 leaves the single
  // byte "a". The text has at least four characters here, so the subtraction cannot go below zero.
  out.resize(static_cast<size_t>(n) - padding);
  return out;
}

}  // namespace vx
