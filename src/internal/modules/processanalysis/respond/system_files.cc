/*
 * Tells whether content with a given MD5 and size matches a package file or a system program of
 * this host. WhyNotSign is the way in: under the mutex it builds the lists when there are none or
 * they are too old, searches the sorted package hashes, then compares with the programs of the
 * same size. ReadPackageLists and WalkSystemDirs fill the lists, and Build sorts them for these
 * searches. A collector that cannot finish leaves its reason in incomplete_, and while one stands
 * WhyNotSign refuses every valid digest.
 */
#include "internal/modules/processanalysis/respond/system_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <set>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <glog/logging.h>

#include "internal/modules/processanalysis/scan/script_file.h"
#include "pkg/common/files.h"

namespace vx::processanalysis {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Only the leading digits are read and what follows is ignored, so a whole package list line can
// be passed in without splitting it. For a 16-byte digest that is 32 characters; shorter text or a
// character that is no hex digit gives nullopt.
template <typename Digest>
std::optional<Digest> ParseDigest(std::string_view hex) {
  Digest d{};
  if (hex.size() < d.size() * 2) return std::nullopt;
  for (size_t i = 0; i < d.size(); ++i) {
    const int hi = HexValue(hex[2 * i]);
    const int lo = HexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Two digits make a byte: "7f" gives 7 * 16 + 15 = 127.
    d[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return d;
}

using DirPtr = std::unique_ptr<DIR, int (*)(DIR*)>;

}  // namespace

SystemFiles::SystemFiles(SystemFilesOptions options) : options_(std::move(options)) {}

// The first reason is kept and later ones are dropped. A non-empty reason also serves as the stop
// signal for the directory walk.
void SystemFiles::Incomplete(std::string why) {
  if (incomplete_.empty()) incomplete_ = std::move(why);
}

std::optional<std::string> SystemFiles::WhyNotSign(const std::string& md5, uint64_t size) {
  const auto digest = ParseDigest<Digest>(md5);
  // The length is checked separately because ParseDigest would accept longer text that merely
  // begins with 32 hex digits.
  if (!digest || md5.size() != 32) return fmt::format("its MD5 [{}] is not a valid digest", md5);
  std::lock_guard lock(mu_);
  // The lock is held through the build and the hashing below, so other callers wait for them to
  // end.
  if (!built_ || options_.clock() - builtAt_ > options_.maxAge) Build();
  // Lists that are not whole count as built, so this refusal stands until they pass maxAge and are
  // built again.
  if (!incomplete_.empty()) {
    return "the host's package files and system programs could not all be listed (" + incomplete_ + ")";
  }
  if (std::binary_search(packageHashes_.begin(), packageHashes_.end(), *digest)) {
    return "its content is identical to a file of the host's packages";
  }
  // equal_range calls the comparison both as (size, element) and as (element, size), so the type
  // of the first argument selects the branch. With program sizes 10, 20, 20, 30 and a size of 20,
  // the range covers the two in the middle.
  auto [from, to] = std::equal_range(executables_.begin(), executables_.end(), size, [](const auto& a, const auto& b) {
    if constexpr (std::is_same_v<std::decay_t<decltype(a)>, uint64_t>) {
      return a < b.size;
    } else {
      return a.size < b;
    }
  });
  for (auto it = from; it != to; ++it) {
    if (!it->md5) {
      // Opened once, never through a link, and hashed only while it is still
      // a root-owned regular file of that size.
      UniqueFd fd(::open(it->path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
      struct stat st{};
      if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 ||
          static_cast<uint64_t>(st.st_size) != size) {
        continue;
      }
      auto hex = Md5OfFd(fd.get(), size);
      if (!hex || hex->empty()) continue;
      // Stored in the list entry, so later questions about this size need not read the file again
      // before the next build. A program skipped above keeps an empty MD5 and is tried again next
      // time.
      it->md5 = ParseDigest<Digest>(*hex);
    }
    if (it->md5 == digest) return fmt::format("its content is identical to the system program {}", it->path);
  }
  return std::nullopt;
}

SystemFiles::Stats SystemFiles::stats() const {
  std::lock_guard lock(mu_);
  return Stats{packageHashes_.size(), executables_.size(), built_ && incomplete_.empty(), builds_};
}

// All three must be cleared first: the collectors append to the lists, and an old reason would
// stop WalkSystemDirs before its first directory. For the same reason the walk is left out when
// ReadPackageLists has just failed, the refusal being settled by then.
void SystemFiles::Build() {
  packageHashes_.clear();
  executables_.clear();
  incomplete_.clear();
  ReadPackageLists();
  WalkSystemDirs();
  std::sort(packageHashes_.begin(), packageHashes_.end());
  // Drops hashes listed more than once; unique removes only neighbours, so the sort has to come
  // first.
  packageHashes_.erase(std::unique(packageHashes_.begin(), packageHashes_.end()), packageHashes_.end());
  packageHashes_.shrink_to_fit();
  std::sort(executables_.begin(), executables_.end(),
            [](const Executable& a, const Executable& b) { return a.size < b.size; });
  executables_.shrink_to_fit();
  built_ = true;
  // Taken after the walk, so the age counts from the end of the build.
  builtAt_ = options_.clock();
  ++builds_;
  LOG(INFO) << fmt::format("Listed {} package file hashes and {} system programs that are never signed{}",
                           packageHashes_.size(), executables_.size(),
                           incomplete_.empty() ? "" : "; the lists are not whole: " + incomplete_);
}

void SystemFiles::ReadPackageLists() {
  DirPtr dir(::opendir(options_.dpkgInfoDir.c_str()), ::closedir);
  if (!dir) {
    // A host without dpkg has no such lists.
    if (errno != ENOENT) Incomplete(fmt::format("{}: {}", options_.dpkgInfoDir, ErrnoText(errno)));
    return;
  }
  while (const dirent* e = ::readdir(dir.get())) {
    const std::string_view name = e->d_name;
    if (!name.ends_with(".md5sums")) continue;
    const std::string path = options_.dpkgInfoDir + "/" + std::string(name);
    auto content = GetContent(path);
    if (!content) {
      // One unreadable list is enough to make the whole incomplete; the remaining lists are still
      // read.
      Incomplete(fmt::format("{}: {}", path, content.error()));
      continue;
    }
    std::string_view rest = *content;
    while (!rest.empty()) {
      const size_t nl = rest.find('\n');
      const std::string_view line = rest.substr(0, nl);
      // A last line without a line feed has nl == npos: it is taken whole and the rest becomes
      // empty, which ends the loop.
      rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
      const auto d = ParseDigest<Digest>(line);
      if (!d) continue;
      // Tested before the append, so exactly maxPackageHashes entries are allowed. Duplicates
      // count here, as they are removed only later.
      if (packageHashes_.size() >= options_.maxPackageHashes) {
        Incomplete(fmt::format("more than {} package files", options_.maxPackageHashes));
        return;
      }
      packageHashes_.push_back(*d);
    }
  }
}

void SystemFiles::WalkSystemDirs() {
  std::set<std::pair<dev_t, ino_t>> seen;  // /lib and /usr/lib are often one directory
  size_t entries = 0;
  // Takes over fd: it is closed on an early return, and otherwise by the DIR made from it, so a
  // caller must not close it.
  std::function<void(int, const std::string&, int)> walk = [&](int fd, const std::string& path, int depth) {
    struct stat dst{};
    // Device and inode identify a directory whatever its path, so one reached by two paths is
    // listed once, under the path walked first.
    if (::fstat(fd, &dst) != 0 || !seen.emplace(dst.st_dev, dst.st_ino).second) {
      ::close(fd);
      return;
    }
    DirPtr dir(::fdopendir(fd), ::closedir);
    if (!dir) {
      ::close(fd);
      return;
    }
    while (const dirent* e = ::readdir(dir.get())) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      // The count runs across all system directories together, not per directory, and includes
      // entries that are skipped below.
      if (++entries > options_.maxWalkEntries) {
        Incomplete(fmt::format("more than {} entries in the system directories", options_.maxWalkEntries));
        return;
      }
      struct stat st{};
      // Links are not followed, so a link is neither a directory nor a regular file here and is
      // dropped below.
      if (::fstatat(::dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      const std::string child = path + "/" + std::string(name);
      if (S_ISDIR(st.st_mode)) {
        if (depth >= options_.maxDepth) continue;
        // Opened relative to the directory in hand and without following a link, so a name that
        // has become a link since the fstatat is not entered.
        const int sub = ::openat(::dirfd(dir.get()), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub >= 0) walk(sub, child, depth + 1);
        // A limit reached further down ends the walk at each level on the way back up.
        if (!incomplete_.empty()) return;
        continue;
      }
      // One execute bit of the three is enough: mode 0755 is kept, while 0644 leaves 0 and is
      // dropped.
      if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 0111) == 0) continue;
      if (executables_.size() >= options_.maxExecutables) {
        Incomplete(fmt::format("more than {} system programs", options_.maxExecutables));
        return;
      }
      executables_.push_back(Executable{static_cast<uint64_t>(st.st_size), child, std::nullopt});
    }
  };
  // The configured tops themselves may be links (/bin -> usr/bin): root's own.
  auto top = [&](const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) walk(fd, path, 0);
  };
  for (const auto& d : options_.systemDirs) {
    if (!incomplete_.empty()) return;
    if (!d.ends_with('*')) {
      top(d);
      continue;
    }
    // Splits the pattern at its last slash: "/usr/lib*" has it at 4, giving the parent "/usr" and
    // a prefix of 9 - 4 - 2 = 3 characters, "lib". In "/lib*" the slash is at 0, so the parent is
    // "/".
    const size_t slash = d.rfind('/');
    const std::string parent = slash == 0 ? "/" : d.substr(0, slash);
    const std::string prefix = d.substr(slash + 1, d.size() - slash - 2);
    DirPtr dir(::opendir(parent.c_str()), ::closedir);
    if (!dir) continue;
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(dir.get())) {
      const std::string_view name = e->d_name;
      if (name != "." && name != ".." && name.starts_with(prefix)) names.emplace_back(name);
    }
    // readdir promises no order; sorting fixes which path a directory reachable by several names
    // is listed under. Names that are not directories fail to open in top and are passed over.
    std::sort(names.begin(), names.end());
    for (const auto& n : names) top((parent == "/" ? "" : parent) + "/" + n);
  }
}

}  // namespace vx::processanalysis
