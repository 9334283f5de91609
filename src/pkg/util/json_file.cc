/*
 * Reads a whole file into memory with plain system calls, turning each failure into an error that
 * names the path, and tests whether a path exists.
 */
#include "pkg/util/json_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vx {

Result<std::string> ReadJsonFileText(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail("could not open {}: {}", path, Errorf("open {}: {}", path, ErrnoText(errno)));
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close may overwrite errno.
      int e = errno;
      ::close(fd);
      return Fail("could not read {}: {}", path, Errorf("read {}: {}", path, ErrnoText(e)));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (text.empty()) return Fail("{} is empty", path);
  return text;
}

// Links are followed, so a dangling one gives false; a directory gives true.
bool FileExists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace vx
