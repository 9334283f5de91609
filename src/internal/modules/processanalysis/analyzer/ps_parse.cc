/*
 * Turns `ps` text into lines, named columns and numbers, and answers questions about a process
 * from the files under a /proc root. The parsers work on the bytes they are given and keep no
 * state. ProcFacts holds only the root path and reads the system afresh on each call, so a process
 * may exit between two calls and the second one then fails.
 */
#include "internal/modules/processanalysis/analyzer/ps_parse.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <limits>

#include "pkg/common/files.h"

namespace vx::processanalysis {
namespace {

constexpr std::string_view kSpace = " \t\n\v\f\r";

// readlink that grows its buffer until the whole target fits.
Result<std::string> ReadLinkAt(int dirfd, const char* path) {
  // readlinkat cuts a long target silently, so a completely filled buffer is taken as too small: a
  // 256-byte target fills the first buffer and is read again with 512.
  std::string buf(256, '\0');
  while (true) {
    const ssize_t n = ::readlinkat(dirfd, path, buf.data(), buf.size());
    if (n < 0) return Fail("readlink {}: {}", path, ErrnoText(errno));
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    // The last size tried is 1 MiB; a target that fills even that is refused, which bounds the
    // loop.
    if (buf.size() >= 1 << 20) return Fail("readlink {}: target too long", path);
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

std::optional<PsFields> ParsePsLine(std::string_view line) {
  if (line.starts_with("USER")) return std::nullopt;
  PsFields f;
  // Pointers to the members in column order, so that the running field count picks the target. The
  // order here must match the printed columns.
  std::string* const named[] = {&f.User, &f.Pid,  &f.Cpu,   &f.Mem,  &f.Vsz,    &f.Rss,
                                &f.Tty,  &f.Stat, &f.Start, &f.Time, &f.Command};
  size_t count = 0;
  size_t pos = 0;
  while (true) {
    const size_t begin = line.find_first_not_of(kSpace, pos);
    if (begin == std::string_view::npos) break;
    size_t end = line.find_first_of(kSpace, begin);
    if (end == std::string_view::npos) end = line.size();
    const std::string_view word = line.substr(begin, end - begin);
    if (count < 11) {
      named[count]->assign(word);
    } else {
      // Fields past the eleventh go back into the command, and each run of white space between
      // them becomes one blank: "php   a.php" is stored as "php a.php".
      f.Command.push_back(' ');
      f.Command.append(word);
    }
    ++count;
    pos = end;
  }
  if (count < 11) return std::nullopt;
  return f;
}

// "a\nb\n" gives "a", "b" and "", and empty input gives one empty line. ParsePsLine refuses such
// empty lines for having too few fields.
std::vector<std::string> SplitOutputLines(std::string_view output) {
  std::vector<std::string> lines;
  while (true) {
    const size_t nl = output.find('\n');
    if (nl == std::string_view::npos) {
      lines.emplace_back(output);
      return lines;
    }
    lines.emplace_back(output.substr(0, nl));
    output.remove_prefix(nl + 1);
  }
}

namespace {

// strconv accepts one leading sign, "+" included; from_chars only "-".
template <class T>
Result<T> ParseNumber(std::string_view text, const char* func) {
  std::string_view body = text;
  if (body.starts_with('+')) {
    body.remove_prefix(1);
    // With the plus removed, from_chars would read "+-5" as -5, so the text is emptied to make it
    // fail as bad syntax.
    if (body.starts_with('-')) body = {};
  }
  T v{};
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  if (ec == std::errc::result_out_of_range) return Fail("{}: parsing \"{}\": value out of range", func, text);
  // from_chars stops at the first character it cannot use and still reports success, so "12abc" is
  // caught by comparing the end pointer.
  if (body.empty() || ec != std::errc() || ptr != body.data() + body.size()) {
    return Fail("{}: parsing \"{}\": invalid syntax", func, text);
  }
  return v;
}

}  // namespace

Result<int64_t> ParseDecimal(std::string_view text) { return ParseNumber<int64_t>(text, "strconv.Atoi"); }

Result<double> ParseFloat(std::string_view text) { return ParseNumber<double>(text, "strconv.ParseFloat"); }

std::string ProcFacts::PidDir(int64_t pid) const {
  std::string dir = procRoot_;
  // Adds a separator only where one is missing: "/proc" and "/proc/" both give "/proc/42" for
  // process 42.
  if (dir.empty() || dir.back() != '/') dir.push_back('/');
  return dir + std::to_string(pid);
}

std::string ProcFacts::StatusPath(int64_t pid) const { return PidDir(pid) + "/status"; }

Result<std::string> ProcFacts::ReadStatus(int64_t pid) const { return GetContent(StatusPath(pid)); }

Result<std::string> ProcFacts::UserName(int64_t uid) const {
  // The range is checked before the cast, because -1 would otherwise wrap to 4294967295 and be
  // looked up as a real ID.
  if (uid < 0 || uid > std::numeric_limits<uint32_t>::max()) return Fail("user: unknown userid {}", uid);
  return GetUsernameFromUid(static_cast<uint32_t>(uid));
}

Result<std::vector<std::string>> ProcFacts::DescriptorTargets(int64_t pid) const {
  const std::string dir = PidDir(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail("open {}: {}", dir, ErrnoText(errno));
  std::vector<std::string> targets;
  const int dfd = ::dirfd(d);
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (e->d_type == DT_DIR) continue;
    // Some file systems do not report an entry type. The entry itself is then examined, without
    // following the link, so a link that points to a directory is still kept.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st{};
      if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) continue;
    }
    // A descriptor may be closed between the directory read and this call. That entry is dropped
    // and the listing goes on.
    auto target = ReadLinkAt(dfd, e->d_name);
    if (target) targets.push_back(std::move(*target));
  }
  ::closedir(d);
  return targets;
}

bool ProcFacts::Alive(int64_t pid) const {
  // The descriptor directory, as the listing would open it: gone once the process has exited.
  const std::string dir = PidDir(pid) + "/fd";
  // F_OK asks only whether the path exists, so no descriptor is listed, unlike in the base class's
  // default.
  return ::access(dir.c_str(), F_OK) == 0;
}

Result<std::string> ProcFacts::Cwd(int64_t pid) const {
  const std::string link = PidDir(pid) + "/cwd";
  return ReadLinkAt(AT_FDCWD, link.c_str());
}

}  // namespace vx::processanalysis
