#pragma once
// Where the process analysis module keeps its files, and who owns a process.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/agent/main_config.h"
#include "pkg/util/error.h"

namespace vx {

// kDefaultVarDir comes from the main configuration.
inline constexpr const char* kDefaultRunningCodesDir = "/tmp/vx_running_codes";
inline constexpr const char* kDefaultProcRoot = "/proc";

// "ProcessAnalysis/rules.json" in varDir; the directory is not created.
[[nodiscard]] std::string GetRulesPath(const std::string& varDir = kDefaultVarDir);

// "ProcessAnalysis/cache/filesystem.db" in varDir, its directory created.
[[nodiscard]] Result<std::string> GetFileSystemDB(const std::string& varDir = kDefaultVarDir);

// The scratch directory sits in a world-writable place under a name peers
// know, so anyone may have made it first. Whatever stands at `dir` that is not
// a directory of this process's user closed to others (another user's
// directory, a link, a file, a directory others may write to) is moved aside
// whole, unentered and unchanged, to a fresh name beside it ("<dir>.<random>"),
// and this process's own directory (mode 0700) is made in its place; what was
// done is logged. One of its own directories that others may only read is
// closed instead. A few rounds at most, should the name be taken again
// meanwhile. Ok once `dir` is such a directory.
[[nodiscard]] Status EnsurePrivateDirectory(const std::string& dir);

// EnsurePrivateDirectory, and then `dir` emptied (never following a symbolic
// link inside it). The path is returned even on error, as the caller goes on
// with it; `usable` is false when the directory could not be made private.
struct RunningCodesDir {
  std::string path;
  std::optional<Error> error;
  bool usable = true;
};
[[nodiscard]] RunningCodesDir GetRunningCodesDir(const std::string& dir = kDefaultRunningCodesDir);

// True when `dir` (not followed if a link) is a directory of this process's
// user that neither its group nor others may write to.
[[nodiscard]] bool IsPrivateDirectory(const std::string& dir);

// Real user id from "<procRoot>/<pid>/status"; callers treat an error as -1.
[[nodiscard]] Result<int64_t> FindUidFromPid(int64_t pid, const std::string& procRoot = kDefaultProcRoot);

// Pure part of FindUidFromPid: the second field of the first "Uid:" line with
// at least two fields.
[[nodiscard]] Result<int64_t> ParseUidFromStatus(std::string_view status);

// Name of a user id from the system's user database.
[[nodiscard]] Result<std::string> GetUsernameFromUid(uint32_t uid);

}  // namespace vx
