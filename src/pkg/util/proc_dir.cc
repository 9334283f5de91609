/*
 * Filters a directory listing down to the entries named by a positive decimal number and passes
 * them to a callback.
 */
#include "pkg/util/proc_dir.h"

#include <dirent.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

namespace vx {
namespace {

bool ParsePid(const char* name, int64_t& pid) {
  const size_t len = std::strlen(name);
  // Turns away ".", "..", signs and leading zeros, so a PID has just one accepted spelling.
  if (len == 0 || name[0] < '1' || name[0] > '9') return false;
  const auto [ptr, ec] = std::from_chars(name, name + len, pid);
  return ec == std::errc() && ptr == name + len;
}

}  // namespace

Status ForEachProcessDir(const std::string& procRoot, const std::function<void(const ProcDirEntry&)>& each) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(procRoot.c_str()), ::closedir);
  if (!dir) {
    const int err = errno;
    Error e = OsError("open", procRoot, err);
    errno = err;
    return Fail(std::move(e));
  }
  const int fd = ::dirfd(dir.get());
  while (const dirent* e = ::readdir(dir.get())) {
    ProcDirEntry entry;
    if (!ParsePid(e->d_name, entry.pid)) continue;
    // Points into the buffer of readdir, so a callback that needs the name later must copy it.
    entry.name = e->d_name;
    entry.procFd = fd;
    each(entry);
  }
  return Ok();
}

}  // namespace vx
