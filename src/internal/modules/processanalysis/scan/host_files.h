#pragma once
// The file system as the response sees it: what it asks about the entries it
// names (its own running-code files, a script's name) and the few acts it
// takes on them. Nothing here follows a link at a name. Calls answer the way
// the system does (0 or an errno), so what is logged keeps the system's
// words; tests stand in their own.

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/files.h"

namespace vx::processanalysis {

class HostFiles {
 public:
  virtual ~HostFiles() = default;
  // The entry at `path` itself, a link not followed: 0, or the errno.
  [[nodiscard]] virtual int Lstat(const std::string& path, struct stat& st) const;
  // What `fd` refers to: 0, or the errno.
  [[nodiscard]] virtual int Stat(int fd, struct stat& st) const;
  // Opens `path`, never through a link at it (O_NOFOLLOW and O_CLOEXEC are
  // added); not valid, with errno set, on failure.
  [[nodiscard]] virtual UniqueFd Open(const std::string& path, int flags, mode_t mode = 0) const;
  // Opens again, with `flags`, the very file `fd` holds (not its name).
  [[nodiscard]] virtual UniqueFd Reopen(int fd, int flags) const;
  // Reads up to `n` bytes at `offset` of `fd`, again after an interruption:
  // the count, or -1 with errno set.
  [[nodiscard]] virtual ssize_t ReadAt(int fd, char* buf, size_t n, off_t offset) const;
  // Closes `fd`, which a write may have left with an error to report: 0, or the errno.
  [[nodiscard]] virtual int Close(UniqueFd fd) const;
  // Creates `path` (never through a link, failing with EEXIST when anything
  // stands there) readable by root alone and writes `content`: 0, or the
  // errno of the step that failed (`step`: "open", "write" or "close"); a
  // file not written whole is removed.
  [[nodiscard]] virtual int CreateExclusive(const std::string& path, std::string_view content,
                                            std::string_view* step) const;
  // Up to `limit` bytes from the start of `path` (not through a link); ""
  // when it cannot be opened.
  [[nodiscard]] virtual std::string ReadHead(const std::string& path, size_t limit) const;
  // The paths of the entries of directory `dir` (not "." and ".."), as far
  // as it could be read: 0, or the errno that stopped the listing.
  [[nodiscard]] virtual int List(const std::string& dir, std::vector<std::string>& paths) const;
  // Removes the entry `path`: 0, or the errno.
  virtual int Remove(const std::string& path) const;
  // Renews the access and modification times of what `fd` holds: 0, or the errno.
  [[nodiscard]] virtual int Touch(int fd) const;
};

// The real file system; shared, it holds nothing.
[[nodiscard]] const HostFiles& RealFiles();

}  // namespace vx::processanalysis
