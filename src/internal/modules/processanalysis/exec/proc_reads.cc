/*
 * Takes early readings of a process through a pidfd and its /proc links. A caller can open the
 * pidfd, read by PID and then ask PidfdAlive whether that PID still named the same process.
 * ReadStartCwd converts the daemon's view of the directory into the process's own through
 * PathInRoot, and an unreadable link ends in an empty string or 0.
 */
#include "internal/modules/processanalysis/exec/proc_reads.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <charconv>

#include <fmt/format.h>

#include "internal/modules/processanalysis/scan/pin.h"

namespace vx::processanalysis {

UniqueFd OpenPidfd(int64_t pid) { return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); }

bool PidfdAlive(const UniqueFd& pidfd) {
  // Signal 0 delivers nothing; the kernel only checks that the process could be signalled.
  return pidfd.valid() && ::syscall(SYS_pidfd_send_signal, pidfd.get(), 0, nullptr, 0) == 0;
}

std::optional<std::string> PathInRoot(std::string_view path, std::string_view root) {
  if (root == "/") return std::string(path);
  if (path == root) return std::string("/");
  // The slash check keeps siblings out: with root "/srv/a", "/srv/a/www" becomes "/www", while
  // "/srv/ab" lies outside.
  if (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/') {
    return std::string(path.substr(root.size()));
  }
  return std::nullopt;
}

std::string ReadStartCwd(const std::string& procRoot, int64_t pid, ino_t expectIno) {
  const std::string dir = fmt::format("{}/{}", procRoot, pid);
  auto cwd = ReadLinkAt(AT_FDCWD, dir + "/cwd");
  if (!cwd || cwd->ends_with(" (deleted)") || cwd->empty() || cwd->front() != '/') return "";
  if (expectIno != 0) {
    struct stat st{};
    if (::stat((dir + "/cwd").c_str(), &st) != 0 || st.st_ino != expectIno) return "";
  }
  auto root = ReadLinkAt(AT_FDCWD, dir + "/root");
  if (!root) return "";
  return PathInRoot(*cwd, *root).value_or("");
}

uint64_t ReadMountNamespace(const std::string& procRoot, int64_t pid) {
  auto link = ReadLinkAt(AT_FDCWD, fmt::format("{}/{}/ns/mnt", procRoot, pid));
  if (!link) return 0;
  // "mnt:[4026531840]"
  const size_t open = link->find('[');
  if (open == std::string::npos || link->back() != ']') return 0;
  uint64_t ino = 0;
  const char* first = link->data() + open + 1;
  const char* last = link->data() + link->size() - 1;
  const auto [end, ec] = std::from_chars(first, last, ino);
  // The digits must run right up to the closing bracket: "mnt:[12x]" stops at the x and gives 0.
  return ec == std::errc() && end == last ? ino : 0;
}

}  // namespace vx::processanalysis
