#include "internal/wiring/paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string_view>
#include <vector>

#include "pkg/common/files.h"

namespace vx {
namespace {

std::string Join(const std::string& dir, std::string_view rel) {
  if (dir.empty()) return std::string(rel);
  return dir.back() == '/' ? dir + std::string(rel) : dir + "/" + std::string(rel);
}

// Removes everything below the open directory `dirfd`. Entries are examined
// relative to their parent's descriptor and subdirectories are opened with
// O_NOFOLLOW, so a link (or one swapped in meanwhile) is removed, never entered.
// Failures are skipped: whatever can go, goes.
void RemoveContents(int dirfd, int depth) {
  // Far deeper than anything the module writes; stops a hostile tree from
  // exhausting descriptors or the stack.
  if (depth > 64) return;
  const int listfd = ::dup(dirfd);
  if (listfd < 0) return;
  DIR* d = ::fdopendir(listfd);
  if (d == nullptr) {
    ::close(listfd);
    return;
  }
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  for (const auto& name : names) {
    struct stat st{};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      const int sub = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) {
        RemoveContents(sub, depth + 1);
        ::close(sub);
      }
      ::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR);
    } else {
      ::unlinkat(dirfd, name.c_str(), 0);
    }
  }
}

}  // namespace

std::string GetRulesPath(const std::string& varDir) { return Join(varDir, "ProcessAnalysis/rules.json"); }

Result<std::string> GetFileSystemDB(const std::string& varDir) {
  // The cache tells which scripts every user runs: its directory is closed
  // to others (the module's own directory above it is not).
  if (auto made = MkdirAll(Join(varDir, "ProcessAnalysis"), 0777); !made) return Fail(made.error());
  const std::string dir = Join(varDir, "ProcessAnalysis/cache");
  if (auto made = OpenOwnDirectory(dir, 0700, 0770); !made) return Fail(made.error());
  return dir + "/filesystem.db";
}

bool IsPrivateDirectory(const std::string& dir) {
  struct stat st{};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

RunningCodesDir GetRunningCodesDir(const std::string& dir) {
  RunningCodesDir out{dir, std::nullopt, true};
  struct stat st{};
  if (::lstat(dir.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) {
      // The scratch directory lives in a world-writable place; a link there
      // would make root write running code wherever the link points.
      out.error = Errorf("mkdir {}: path is a symbolic link", dir);
      out.usable = false;
      return out;
    }
    // Someone else's directory (or one others may write to) planted under
    // the fixed name: its files could be swapped under the daemon.
    if (S_ISDIR(st.st_mode) && (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)) {
      out.error = Errorf("{} is not a directory of uid {} closed to others (owner {}, mode {:o}); it is not used", dir,
                         ::geteuid(), st.st_uid, st.st_mode & 07777);
      out.usable = false;
      return out;
    }
  }
  // Other users' code goes in here: 0700 from its creation, and one left
  // open by an older release is closed, through the descriptor.
  auto fd = OpenOwnDirectory(dir, 0700, 0700);
  if (!fd) {
    out.error = fd.error();
    out.usable = false;
    return out;
  }
  RemoveContents(fd->get(), 0);
  return out;
}

Result<int64_t> ParseUidFromStatus(std::string_view status) {
  static constexpr std::string_view kSpace = " \t\v\f\r";
  while (!status.empty()) {
    const size_t nl = status.find('\n');
    std::string_view line = status.substr(0, nl);
    status = nl == std::string_view::npos ? std::string_view() : status.substr(nl + 1);
    if (!line.starts_with("Uid:")) continue;
    // Fields split on white space; the first is "Uid:" itself.
    std::vector<std::string_view> fields;
    size_t pos = 0;
    while (true) {
      const size_t begin = line.find_first_not_of(kSpace, pos);
      if (begin == std::string_view::npos) break;
      const size_t end = line.find_first_of(kSpace, begin);
      fields.push_back(line.substr(begin, end == std::string_view::npos ? end : end - begin));
      if (end == std::string_view::npos) break;
      pos = end;
    }
    if (fields.size() < 2) continue;
    const std::string_view f = fields[1];
    int64_t uid = 0;
    auto [ptr, ec] = std::from_chars(f.data(), f.data() + f.size(), uid);
    if (ec != std::errc() || ptr != f.data() + f.size()) return Fail("parsing uid \"{}\": invalid syntax", f);
    return uid;
  }
  return Fail("UID not found");
}

Result<int64_t> FindUidFromPid(int64_t pid, const std::string& procRoot) {
  auto content = GetContent(Join(procRoot, std::to_string(pid) + "/status"));
  if (!content) return Fail(content.error());
  return ParseUidFromStatus(*content);
}

Result<std::string> GetUsernameFromUid(uint32_t uid) { return LookupUserName(uid); }

}  // namespace vx
