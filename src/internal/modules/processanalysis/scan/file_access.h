#pragma once
// What a process's own user may read. Root opens files that hosting users
// name (a script in a title, a descriptor a process holds) and reads one only
// when that process's user could have read it: otherwise a user learns the
// hash and size of any file on the host by naming it.
//
// The user is the process's real user with its real group and supplementary
// groups ("Groups:" of its status file); effective and file-system ids that
// differ (a set-id program) are not counted. Access is told by the mode bits
// alone: an ACL that grants more is not seen (that file is not read), one that
// narrows the group class below its mask is not either.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/modules/processanalysis/scan/pin.h"
#include "pkg/common/files.h"
#include "pkg/util/error.h"

namespace vx::processanalysis {

struct ProcessCredentials {
  int64_t uid = -1;         // real user id
  std::vector<gid_t> gids;  // real group id and supplementary groups
};

// From a status file's "Uid:", "Gid:" and "Groups:" lines.
[[nodiscard]] Result<ProcessCredentials> ParseCredentials(std::string_view status);
// The credentials of `process`, read through its handle (checked to be the
// listed process, whose real user they must show).
[[nodiscard]] Result<ProcessCredentials> ReadCredentials(const ProcessHandle& process);

// Whether the mode bits of `st` grant read (4), write (2) or search (1), or
// a sum of them, to `who`: the owner class when it owns the file, else the
// group class when one of its groups is the file's, else the others'. Root
// (uid 0) may do anything.
[[nodiscard]] bool Grants(const struct stat& st, const ProcessCredentials& who, mode_t bits);
inline constexpr mode_t kRead = 4;
inline constexpr mode_t kSearch = 1;

// A descriptor as /proc/PID/fdinfo/N shows it.
struct DescriptorInfo {
  int flags = 0;
  std::optional<int64_t> mntId;
  std::optional<uint64_t> ino;
};
[[nodiscard]] std::optional<DescriptorInfo> ParseFdinfo(std::string_view text);
// Whether a descriptor opened with `flags` shows that its process may read
// through it: neither O_PATH nor write-only.
[[nodiscard]] bool ReadsThrough(int flags);

// Opens descriptor `number` of `process` for reading, only when it is a
// regular file, the descriptor itself was opened for reading (fdinfo) and
// `who` may read the file. Never opens anything else: the descriptor is taken
// with O_PATH first, and the read-only descriptor made from that one is
// checked to be the same file. `st` receives the file's status.
[[nodiscard]] Result<UniqueFd> OpenHeldForReading(const ProcessHandle& process, int number,
                                                  const ProcessCredentials& who, struct stat* st = nullptr);

// Whether `who` may reach and read `file` (status `fileSt`), found at the
// absolute path `inRoot` below the process's root `rootFd`: read permission
// on the file and search permission on every directory from the one that
// holds it up to that root, through each link of the last component.
[[nodiscard]] Status MayReadAt(int rootFd, const std::string& inRoot, const struct stat& fileSt,
                               const ProcessCredentials& who);

}  // namespace vx::processanalysis
