#pragma once
// Plain file helpers shared by the framework and the module. They follow
// symbolic links like ordinary file access; the symlink-safe variants live in
// pkg/filesystem.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/util/error.h"

namespace vx {

// Owns one open file descriptor and closes it on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Removes a file (or an empty directory). "remove source file failed: %v".
[[nodiscard]] Status RemoveFile(const std::string& path);

// Local time as "YYYY-MM-DD HH:MM:SS".
[[nodiscard]] std::string FormatDateTime(time_t seconds);
// Inode change time as date-time text; "" when there is no metadata.
[[nodiscard]] std::string GetCTime(const struct stat* st);
[[nodiscard]] std::string GetCTime(const struct stat& st);
[[nodiscard]] std::string GetMTime(const struct stat& st);

// "-rwxr-xr-x" for the nine permission bits; type and special bits not shown.
[[nodiscard]] std::string PermissionText(mode_t mode);

struct OwnerNames {
  std::string user;
  std::string group;
};
// "UID can not be found: %s" / "GID can not be found: %s".
[[nodiscard]] Result<OwnerNames> GetFileOwnershipName(uint32_t uid, uint32_t gid);

// Lookups in the system's user and group databases.
[[nodiscard]] Result<std::string> LookupUserName(uint32_t uid);
[[nodiscard]] Result<std::string> LookupGroupName(uint32_t gid);

// Permission text, owner ids and names. A failed name lookup still carries the
// permission text and the ids, together with the error.
struct FilePermAndOwnership {
  std::string perm;
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::string user;
  std::string group;
  std::optional<Error> error;
};
[[nodiscard]] FilePermAndOwnership GetFilePermAndOwnership(const std::string& path);

// Whole content; "file does not exist: %s" or "error while reading file: %s".
[[nodiscard]] Result<std::string> GetContent(const std::string& path);

// Creates (0666 less umask) or truncates, writes everything, then sets `mode`
// even on a file that already existed. The first failure is returned unchanged.
[[nodiscard]] Status WriteFile(const std::string& path, std::string_view content, mode_t mode);

// Replaces `path` with a new file holding `content`: a temporary file in the
// same directory, with `mode` from its creation on, written, synced and
// renamed over `path`. No reader ever sees the content under another mode or
// half written, and a descriptor opened on the old file never reads it. A
// link at `path` is replaced, not followed. For files that hold secrets.
[[nodiscard]] Status ReplaceFile(const std::string& path, std::string_view content, mode_t mode);

// Opens for appending, write only, creating with `mode` (0644 unless given)
// less umask. "error while creating log file: %s".
[[nodiscard]] Result<UniqueFd> CreateFile(const std::string& path, mode_t mode = 0644);

// Opens the directory `path` (creating it with `createMode` when missing) as
// a descriptor, refusing a link and a directory of another user. Access
// outside `keepMask` is taken away through the descriptor, never by name, so
// the directory is closed to others from then on.
[[nodiscard]] Result<UniqueFd> OpenOwnDirectory(const std::string& path, mode_t createMode, mode_t keepMask);

// Makes sure the regular file `path` exists (created with `createMode` when
// missing) and that others can neither read nor write it, acting through a
// descriptor. A link or anything but a regular file at `path` is refused.
[[nodiscard]] Status CloseFileToOthers(const std::string& path, mode_t createMode);

// Creates `path` and its missing parents with `mode` (before the umask). An
// existing directory, or a link to one, is success.
[[nodiscard]] Status MkdirAll(const std::string& path, mode_t mode);

// The directory "config" in `dataDir`, created when missing.
// "error while creating config directory: %s".
[[nodiscard]] Result<std::string> GetConfigDir(const std::string& dataDir);

// 32 lower-case hex digits.
[[nodiscard]] std::string Md5HashFromByte(std::string_view bytes);

// Rotates letters by 13; its own inverse.
[[nodiscard]] std::string Rot13Decode(std::string_view text);
// Obscured form of the token and password files: tab, line feed, carriage
// return and blank removed, standard base64, then ROT13.
[[nodiscard]] std::string ProcessToken(std::string_view text);
// Reverse of ProcessToken: surrounding white space trimmed, ROT13, base64.
[[nodiscard]] Result<std::string> DecodeObscured(std::string_view text);

}  // namespace vx
