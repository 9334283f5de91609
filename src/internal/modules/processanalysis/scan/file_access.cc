/*
 * Decides whether a process's user could read a file, and opens descriptors that the process holds
 * under that rule. Credentials come from the process's status file and are then matched against
 * mode bits by Grants, which both entry points share. OpenHeldForReading starts from a descriptor
 * number and checks the file itself, while MayReadAt starts from a path and also walks the
 * directories above it. Since files and descriptors can change between two system calls, identity
 * is compared again after each step that could have been raced, and a mismatch or an unreadable
 * answer ends in a refusal.
 */
#include "internal/modules/processanalysis/scan/file_access.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "internal/modules/processanalysis/scan/script_file.h"

namespace vx::processanalysis {
namespace {

// Far more than any real tree; bounds a hostile one.
constexpr int kMaxDepth = 256;
// MayReadAt counts from 0 up to and including this number, so 40 links may be followed and the
// 41st pass must reach the file itself.
constexpr int kMaxLinks = 40;

// An inode number is unique only within its device, so both have to match.
bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The white-space separated fields after a line's "Name:".
std::vector<std::string_view> FieldsOf(std::string_view status, std::string_view name, bool* found) {
  // The views point into the caller's text, which must outlive them. `found` tells a line that is
  // absent from one that is there without values, as "Groups:" is for a process with no
  // supplementary groups.
  std::vector<std::string_view> out;
  *found = false;
  while (!status.empty()) {
    const size_t nl = status.find('\n');
    std::string_view line = status.substr(0, nl);
    status = nl == std::string_view::npos ? std::string_view() : status.substr(nl + 1);
    if (!line.starts_with(name)) continue;
    *found = true;
    line.remove_prefix(name.size());
    while (!line.empty()) {
      const size_t begin = line.find_first_not_of(" \t");
      if (begin == std::string_view::npos) break;
      line.remove_prefix(begin);
      const size_t end = std::min(line.find_first_of(" \t"), line.size());
      out.push_back(line.substr(0, end));
      line.remove_prefix(end);
    }
    // Only the first line with the name counts.
    break;
  }
  return out;
}

template <typename T>
std::optional<T> Number(std::string_view text, int base = 10) {
  T v{};
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
  // The whole text must be one number in range: an empty string, "12a" or a value too large for T
  // all give nullopt.
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

Result<std::string> ReadAll(int fd) {
  std::string out;
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail("read: {}", ErrnoText(errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    // Bounds memory use on a file whose size is not known beforehand: 65536 bytes still pass, one
    // more fails.
    if (out.size() > (1u << 16)) return Fail("read: too long");
  }
}

Result<DescriptorInfo> InfoOf(const ProcessHandle& p, int number) {
  auto fd = p.OpenEntry(fmt::format("fdinfo/{}", number), O_RDONLY);
  if (!fd) return Fail(fd.error());
  auto text = ReadAll(fd->get());
  if (!text) return Fail(text.error());
  auto info = ParseFdinfo(*text);
  if (!info) return Fail("fdinfo of descriptor {} of process {} cannot be read", number, p.pid());
  return *info;
}

// The path up to and the name after the last separator, as written: the
// directory part is resolved by the kernel, links and ".." included.
std::pair<std::string, std::string> Split(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t slash = path.rfind('/');
  // A bare name belongs to the current directory, and a name right below the root keeps "/" as its
  // directory: "x" gives "." and "x", "/x" gives "/" and "x", "/a/b/" gives "/a" and "b".
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? std::string("/") : path.substr(0, slash), path.substr(slash + 1)};
}

// Every directory from `dir` up to the root `rootSt` (not included) must be
// searchable by `who`.
Status Searchable(int dir, const struct stat& rootSt, const ProcessCredentials& who) {
  // Reopened as a descriptor of its own, because the loop replaces `cur` at each level while `dir`
  // stays with the caller.
  UniqueFd cur(::openat(dir, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  // Climbs through ".." on open descriptors rather than by cutting the path text, so the
  // directories examined are the real parents even when the path went through links. Every break,
  // and running out of depth, leads to the failure at the end.
  for (int depth = 0; cur.valid() && depth < kMaxDepth; ++depth) {
    struct stat st{};
    if (::fstat(cur.get(), &st) != 0) break;
    if (SameFile(st, rootSt)) return Ok();
    if (!S_ISDIR(st.st_mode) || !Grants(st, who, kSearch)) {
      auto name = NameOfFd(cur.get());
      return Fail("user {} may not search {}", who.uid, name ? *name : std::string("a directory on the way"));
    }
    UniqueFd up(::openat(cur.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat upSt{};
    if (!up.valid() || ::fstat(up.get(), &upSt) != 0) break;
    // At the top of a tree ".." leads back to the same directory, so there is nothing further to
    // climb.
    if (SameFile(upSt, st)) return Ok();  // the top of the tree
    cur = std::move(up);
  }
  return Fail("the directories above the file cannot be examined");
}

}  // namespace

Result<ProcessCredentials> ParseCredentials(std::string_view status) {
  bool found = false;
  const auto uid = FieldsOf(status, "Uid:", &found);
  if (uid.empty()) return Fail("UID not found");
  const auto gid = FieldsOf(status, "Gid:", &found);
  if (gid.empty()) return Fail("GID not found");
  ProcessCredentials c;
  // The kernel lists the real, effective, saved and file-system ids in that order, so the first
  // field is the real one, for the group line as well.
  const auto u = Number<int64_t>(uid[0]);
  const auto g = Number<gid_t>(gid[0]);
  if (!u || !g) return Fail("parsing credentials: invalid syntax");
  c.uid = *u;
  c.gids.push_back(*g);
  const auto groups = FieldsOf(status, "Groups:", &found);
  // An empty list is valid, so the missing line is detected through `found` and not through the
  // number of fields.
  if (!found) return Fail("Groups not found");
  for (auto f : groups) {
    const auto n = Number<gid_t>(f);
    if (!n) return Fail("parsing groups: invalid syntax");
    // The real group often appears among the supplementary ones: "Gid: 100" with "Groups: 27 100"
    // gives {100, 27}.
    if (std::find(c.gids.begin(), c.gids.end(), *n) == c.gids.end()) c.gids.push_back(*n);
  }
  return c;
}

Result<ProcessCredentials> ReadCredentials(const ProcessHandle& process) {
  auto fd = process.OpenEntry("status", O_RDONLY);
  if (!fd) return Fail(fd.error());
  auto text = ReadAll(fd->get());
  if (!text) return Fail(text.error());
  auto c = ParseCredentials(*text);
  if (!c) return c;
  // The ids must still belong to the user the process was listed under; a process that has changed
  // its real user since then is refused.
  if (c->uid != process.identity().uid) return Fail("process {} no longer runs as user {}", process.pid(), c->uid);
  return c;
}

bool Grants(const struct stat& st, const ProcessCredentials& who, mode_t bits) {
  if (who.uid == 0) return true;
  // One class alone decides, with no fallback to a wider one. With mode 0604 a member of the
  // file's group gets 0 and is refused, although any stranger gets 4.
  mode_t granted = st.st_mode & 07;
  if (static_cast<int64_t>(st.st_uid) == who.uid) {
    granted = (st.st_mode >> 6) & 07;
  } else if (std::find(who.gids.begin(), who.gids.end(), st.st_gid) != who.gids.end()) {
    granted = (st.st_mode >> 3) & 07;
  }
  // All requested bits are needed: asking for 5 with only 4 granted is false.
  return (granted & bits) == bits;
}

std::optional<DescriptorInfo> ParseFdinfo(std::string_view text) {
  bool found = false;
  const auto flags = FieldsOf(text, "flags:", &found);
  if (flags.size() != 1) return std::nullopt;
  DescriptorInfo info;
  // The kernel prints the flags in octal; read as decimal they would give other flag bits.
  const auto f = Number<int>(flags[0], 8);
  if (!f) return std::nullopt;
  info.flags = *f;
  // Mount id and inode stay empty when their line is missing or malformed, and callers have to
  // cope with that; only the flags are required.
  if (const auto mnt = FieldsOf(text, "mnt_id:", &found); mnt.size() == 1) info.mntId = Number<int64_t>(mnt[0]);
  if (const auto ino = FieldsOf(text, "ino:", &found); ino.size() == 1) info.ino = Number<uint64_t>(ino[0]);
  return info;
}

// The access mode is a value within a mask, and read-only is 0, so it cannot be tested as a bit.
// O_PATH needs its own test because such a descriptor would otherwise look read-only.
bool ReadsThrough(int flags) { return (flags & O_PATH) == 0 && (flags & O_ACCMODE) != O_WRONLY; }

Result<UniqueFd> OpenHeldForReading(const ProcessHandle& process, int number, const ProcessCredentials& who,
                                    struct stat* out) {
  // The descriptor is looked at before and after it is taken: what was
  // taken is a file the process opened for reading (same inode and mount, or,
  // where fdinfo shows no inode, the same flags on both sides).
  auto before = InfoOf(process, number);
  if (!before) return Fail(before.error());
  auto path = process.OpenEntry(fmt::format("fd/{}", number), O_PATH);
  if (!path) return Fail(path.error());
  auto after = InfoOf(process, number);
  if (!after) return Fail(after.error());
  struct stat st{};
  if (::fstat(path->get(), &st) != 0) return Fail("stat descriptor {}: {}", number, ErrnoText(errno));
  // Checked on the O_PATH descriptor, before anything is really opened, since opening a device or
  // a FIFO can have effects of its own.
  if (!S_ISREG(st.st_mode)) return Fail("descriptor {} of process {} is no regular file", number, process.pid());
  if (!ReadsThrough(before->flags) || !ReadsThrough(after->flags)) {
    return Fail("process {} holds descriptor {} without reading through it (flags {:o})", process.pid(), number,
                after->flags);
  }
  // If either look showed an inode, both must match the file that was taken; one that lacks it
  // counts as a change.
  if (after->ino || before->ino) {
    // Our own fdinfo supplies the mount id of the file taken, which tells apart equal inode
    // numbers on different mounts. When it cannot be read, the inode alone decides.
    auto mine = ParseFdinfo(ReadProcFile(fmt::format("/proc/self/fdinfo/{}", path->get())).value_or(""));
    const auto same = [&](const DescriptorInfo& d) {
      return d.ino == static_cast<uint64_t>(st.st_ino) && (!mine || !mine->mntId || d.mntId == mine->mntId);
    };
    if (!same(*before) || !same(*after)) {
      return Fail("descriptor {} of process {} changed while being opened", number, process.pid());
    }
  } else if (before->flags != after->flags) {
    return Fail("descriptor {} of process {} changed while being opened", number, process.pid());
  }
  if (!Grants(st, who, kRead)) {
    return Fail("the file process {} holds as descriptor {} is not readable by user {}", process.pid(), number,
                who.uid);
  }
  // An O_PATH descriptor cannot be read from, so the file is opened anew through it. This gives a
  // separate file offset, and reading does not move the position the process itself is using.
  UniqueFd fd(
      ::open(fmt::format("/proc/self/fd/{}", path->get()).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return Fail("open descriptor {} of process {}: {}", number, process.pid(), ErrnoText(errno));
  struct stat again{};
  if (::fstat(fd.get(), &again) != 0 || !SameFile(again, st)) {
    return Fail("descriptor {} of process {} changed while being opened", number, process.pid());
  }
  // Filled in only on success; after a failure the caller's struct is unchanged.
  if (out != nullptr) *out = again;
  return fd;
}

Status MayReadAt(int rootFd, const std::string& inRoot, const struct stat& fileSt, const ProcessCredentials& who) {
  if (who.uid == 0) return Ok();
  if (!Grants(fileSt, who, kRead)) return Fail("{} is not readable by user {}", inRoot, who.uid);
  // Marks where the climb in Searchable ends: directories above the process's own root are not its
  // concern.
  struct stat rootSt{};
  if (::fstat(rootFd, &rootSt) != 0) return Fail("stat the root: {}", ErrnoText(errno));
  // Component by component from the last: the directory that holds the name
  // (and its way up), then, where the name is a link, the one that holds its
  // target, until the name is the file itself.
  std::string path = inRoot;
  for (int link = 0; link <= kMaxLinks; ++link) {
    auto [dirPath, base] = Split(path);
    auto dir = OpenInRoot(rootFd, dirPath, O_PATH | O_DIRECTORY);
    if (!dir) return Fail(dir.error());
    if (auto s = Searchable(dir->get(), rootSt, who); !s) return s;
    struct stat leaf{};
    if (::fstatat(dir->get(), base.c_str(), &leaf, AT_SYMLINK_NOFOLLOW) != 0) {
      return Fail("{} changed while being checked", inRoot);
    }
    if (S_ISLNK(leaf.st_mode)) {
      auto target = ReadLinkAt(dir->get(), base);
      if (!target) return Fail(target.error());
      // An absolute target starts over at the process's root, a relative one at the directory
      // holding the link: "/srv/app/run" pointing to "../lib/a.php" becomes
      // "/srv/app/../lib/a.php". The next pass then checks that directory too.
      path = target->starts_with('/') ? *target : dirPath + "/" + *target;
      continue;
    }
    // Ties the permission check to the file the caller has in hand: if the name now leads
    // elsewhere, the directories just examined say nothing about `fileSt`.
    if (!SameFile(leaf, fileSt)) return Fail("{} changed while being checked", inRoot);
    return Ok();
  }
  return Fail("{}: too many links", inRoot);
}

}  // namespace vx::processanalysis
