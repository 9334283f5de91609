#include "internal/wiring/paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <random>
#include <string_view>
#include <vector>

#include <glog/logging.h>

#include "pkg/common/files.h"
#include "pkg/filesystem/path.h"
#include "pkg/util/thread_annotations.h"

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

namespace {

constexpr int kTakeBackRounds = 8;

// Serialises taking the name back within the daemon: the scan, the audit
// path and the background loops may all find it missing at once.
Mutex& TakeBackMutex() {
  static Mutex mu;
  return mu;
}

std::string RandomSuffix() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  std::string out;
  for (int i = 0; i < 12; ++i) out.push_back(kChars[rd() % (sizeof kChars - 1)]);
  return out;
}

std::string Kind(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  if (S_ISDIR(st.st_mode)) return "a directory";
  if (S_ISREG(st.st_mode)) return "a file";
  return "an entry";
}

bool Closed(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// Moves whatever stands at `dir` to a fresh name beside it; the rename acts
// on the entry itself (a link is moved, never followed) and never replaces
// anything. Ok when the name is free afterwards (also when it was already).
Status MoveAside(const std::string& dir, const struct stat& st) {
  for (int i = 0; i < kTakeBackRounds; ++i) {
    const std::string aside = dir + "." + RandomSuffix();
    if (::renameat2(AT_FDCWD, dir.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
      LOG(INFO) << fmt::format(
          "{} was {} of uid {} (mode {:o}), not a directory of uid {} closed to others: moved aside unchanged to {}; "
          "a private directory is made in its place",
          dir, Kind(st), st.st_uid, st.st_mode & 07777, ::geteuid(), aside);
      return Ok();
    }
    if (errno == ENOENT) return Ok();
    if (errno != EEXIST) return Fail("moving {} aside: {}", dir, ErrnoText(errno));
  }
  return Fail("moving {} aside: no free name beside it", dir);
}

}  // namespace

Status EnsurePrivateDirectory(const std::string& dir) {
  struct stat st{};
  if (::lstat(dir.c_str(), &st) == 0 && Closed(st)) return Ok();
  MutexLock lock(TakeBackMutex());
  for (int round = 0; round < kTakeBackRounds; ++round) {
    if (::lstat(dir.c_str(), &st) == 0) {
      if (Closed(st)) return Ok();
      if (S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
        // Its own, left readable (an older release): closed through a
        // descriptor of that very directory.
        UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat held{};
        if (fd.valid() && ::fstat(fd.get(), &held) == 0 && held.st_dev == st.st_dev && held.st_ino == st.st_ino) {
          if (::fchmod(fd.get(), 0700) != 0) return Fail(OsError("chmod", dir, errno));
        }
        continue;
      }
      if (auto moved = MoveAside(dir, st); !moved) return moved;
    } else if (errno != ENOENT) {
      return Fail(OsError("lstat", dir, errno));
    }
    if (::mkdir(dir.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;  // taken again meanwhile
      if (errno != ENOENT) return Fail(OsError("mkdir", dir, errno));
      // Missing parents are made as MkdirAll makes them; only the last part is private.
      if (auto made = MkdirAll(DirName(dir), 0777); !made) return made;
      continue;
    }
    // Made here: checked to be the one at the name, and 0700 whatever the umask.
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat held{}, named{};
    if (fd.valid() && ::fstat(fd.get(), &held) == 0 && ::lstat(dir.c_str(), &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino && held.st_uid == ::geteuid()) {
      if ((held.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) return Fail(OsError("chmod", dir, errno));
      return Ok();
    }
  }
  return Fail("{} could not be made a private directory in {} rounds: it keeps being taken", dir, kTakeBackRounds);
}

RunningCodesDir GetRunningCodesDir(const std::string& dir) {
  RunningCodesDir out{dir, std::nullopt, true};
  if (auto s = EnsurePrivateDirectory(dir); !s) {
    out.error = s.error();
    out.usable = false;
    return out;
  }
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st{};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !Closed(st)) {
    out.error = Errorf("{} is not a private directory of the daemon", dir);
    out.usable = false;
    return out;
  }
  RemoveContents(fd.get(), 0);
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
