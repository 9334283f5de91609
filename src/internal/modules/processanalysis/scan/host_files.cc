/*
 * Wraps the file system calls the response needs as virtual methods that keep the system's errno,
 * either returned or left set. Names are opened with O_NOFOLLOW, and Reopen goes through a held
 * descriptor instead of a name. The object has no state, so one shared instance serves all
 * callers.
 */
#include "internal/modules/processanalysis/scan/host_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "pkg/util/write_all.h"

namespace vx::processanalysis {

int HostFiles::Lstat(const std::string& path, struct stat& st) const {
  return ::lstat(path.c_str(), &st) == 0 ? 0 : errno;
}

int HostFiles::Stat(int fd, struct stat& st) const { return ::fstat(fd, &st) == 0 ? 0 : errno; }

UniqueFd HostFiles::Open(const std::string& path, int flags, mode_t mode) const {
  return UniqueFd(::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
}

// The /proc/self/fd entry is itself a link, so O_NOFOLLOW must not be added here as Open does. The
// result has its own offset and access mode.
UniqueFd HostFiles::Reopen(int fd, int flags) const {
  return UniqueFd(::open(fmt::format("/proc/self/fd/{}", fd).c_str(), flags | O_CLOEXEC));
}

ssize_t HostFiles::ReadAt(int fd, char* buf, size_t n, off_t offset) const {
  while (true) {
    const ssize_t got = ::pread(fd, buf, n, offset);
    if (got < 0 && errno == EINTR) continue;
    return got;
  }
}

// release() gives up ownership first, so the destructor does not close the same number a second
// time.
int HostFiles::Close(UniqueFd fd) const { return ::close(fd.release()) == 0 ? 0 : errno; }

int HostFiles::CreateExclusive(const std::string& path, std::string_view content, std::string_view* step) const {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    *step = "open";
    return errno;
  }
  const bool written = WriteAll(fd, content);
  // Saved before close, which may overwrite errno.
  const int writeErr = errno;
  const bool closed = ::close(fd) == 0;
  if (written && closed) return 0;
  const int err = written ? errno : writeErr;
  // A partial file would pass for a whole one next time.
  ::unlink(path.c_str());
  *step = written ? "close" : "write";
  return err;
}

std::string HostFiles::ReadHead(const std::string& path, size_t limit) const {
  // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return "";
  std::string text(limit, '\0');
  size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  text.resize(got);
  return text;
}

int HostFiles::List(const std::string& dir, std::vector<std::string>& paths) const {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return errno;
  while (true) {
    // readdir returns null both at the end and on an error; clearing errno before each call makes
    // 0 mean the end.
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (e == nullptr) return errno;
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    paths.push_back(dir + "/" + e->d_name);
  }
}

int HostFiles::Remove(const std::string& path) const { return ::unlink(path.c_str()) == 0 ? 0 : errno; }

int HostFiles::Touch(int fd) const { return ::futimens(fd, nullptr) == 0 ? 0 : errno; }

const HostFiles& RealFiles() {
  static const HostFiles files;
  return files;
}

}  // namespace vx::processanalysis
