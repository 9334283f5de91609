#pragma once
// File operations for a root daemon working in directories that other users
// control: no symbolic link planted on the way may redirect an operation.
//
// A path is reached by opening it one component at a time from the root with
// O_PATH|O_NOFOLLOW, refusing a component that is a symbolic link, and the
// final name is then addressed with *at() calls on the directory descriptor
// that the walk ends on. The process's working directory is never changed, so
// the operations are safe to call from several threads at once.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/files.h"
#include "pkg/util/error.h"

namespace vx {

// A symbolic link found where the operation refuses one.
struct SymlinkDetectedError {
  std::string Path;
  // "Symlink detected at path [<Path>]".
  [[nodiscard]] Error ToError() const;
};
// The SymlinkDetectedError that `e` stands for, if it is one.
[[nodiscard]] std::optional<SymlinkDetectedError> AsSymlinkDetected(const Error& e);

struct FileOwnershipInfo {
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;
};

class SymlinkAttackProtector {
 public:
  // `develMode` is kept for configuration compatibility; since no operation
  // moves the working directory it changes nothing.
  explicit SymlinkAttackProtector(bool develMode = false);

  // lstat says symbolic link; unreadable metadata is no link.
  [[nodiscard]] bool IsLink(const std::string& path) const;
  // IsLink repeated 5 to 10 times (drawn per call), stopping at the first hit.
  [[nodiscard]] Status HardenedIsLink(const std::string& path) const;
  // False only when the path (links followed) does not exist.
  [[nodiscard]] bool Exists(const std::string& path) const;
  // "./x" and other relative paths are joined to the working directory and
  // cleaned; absolute paths come back unchanged.
  [[nodiscard]] std::string ConvertPathToAbsolute(const std::string& path) const;
  // Non-empty pieces but the last, then the last one even when empty.
  [[nodiscard]] static std::vector<std::string> GetPathPart(const std::string& path);
  // False when some prefix of the absolute path is a symbolic link.
  [[nodiscard]] bool QuickCheckPath(const std::string& path) const;

  // An O_PATH descriptor of the directory, reached without passing through a
  // symbolic link. "Directory not found" for a missing (or non-directory)
  // component, SymlinkDetectedError for a link.
  [[nodiscard]] Result<UniqueFd> navigateSafeToDir(const std::string& dir) const;
  // navigateSafeToDir with the directory part of the path.
  [[nodiscard]] Result<UniqueFd> NavigateSafeToFile(const std::string& filePath) const;
  // Nothing to restore: the working directory is never moved.
  [[nodiscard]] Status RestoreOriginalCwd() const;

  // Opens read-write, creating with `perm` (less the umask) when missing; a
  // symbolic link at the final name fails with SymlinkDetectedError.
  [[nodiscard]] Result<UniqueFd> GetSafeDescriptor(const std::string& filePath, mode_t perm) const;
  // Whole content through GetSafeDescriptor(path, 0): a missing file is
  // created empty with no permission bits.
  [[nodiscard]] Result<std::string> FileGetContents(const std::string& filePath) const;
  // Truncates, or appends when `mode` is exactly "FILE_APPEND"; creates with 0644.
  [[nodiscard]] Result<size_t> FilePutContents(const std::string& filePath, std::string_view data,
                                               std::string_view mode) const;
  // Metadata of the final name itself (a link there is not followed).
  [[nodiscard]] Result<struct stat> Stat(const std::string& filePath) const;
  // Copies with the source's owner, group and mode. A relative destination is
  // relative to the source's directory.
  [[nodiscard]] Status Copy(const std::string& source, const std::string& destination) const;
  // Copy, then unlink of the source; a failed copy leaves the source alone.
  [[nodiscard]] Status Rename(const std::string& source, const std::string& newName) const;
  [[nodiscard]] Status unlink(const std::string& filePath) const;

  [[nodiscard]] static Result<FileOwnershipInfo> GetFileOwnershipInfo(const struct stat* st);
  // CopyFile, then owner and group, then mode (setuid, setgid and sticky included).
  [[nodiscard]] Status CopyWithOwnership(const std::string& source, const std::string& destination, uid_t uid,
                                         gid_t gid, mode_t mode) const;
  // Neither final name is followed if it is a symbolic link; the destination
  // is created (0666 less the umask) or truncated.
  [[nodiscard]] Status CopyFile(const std::string& source, const std::string& destination) const;
  // Examines the name (links followed), then removes the name itself.
  [[nodiscard]] Status UnlinkWithOwnership(const std::string& name) const;

  [[nodiscard]] const std::string& createCwd() const { return createCwd_; }
  [[nodiscard]] bool develMode() const { return develMode_; }

 private:
  struct Located {
    UniqueFd dir;
    std::string dirPath;
    std::string name;
  };
  [[nodiscard]] Result<Located> locate(const std::string& filePath) const;
  [[nodiscard]] Result<UniqueFd> openFinal(const Located& at, int flags, mode_t perm) const;

  const std::string createCwd_;
  const bool develMode_;
};

}  // namespace vx
