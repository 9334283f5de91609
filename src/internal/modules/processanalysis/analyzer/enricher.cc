/*
 * Completes grouped process records with the script's real path, MD5, times, size and ownership,
 * and drops groups whose cached verdict needs no further look. EnrichProcessInfo first fetches the
 * home directories of all users, then passes each group through path resolution, a single open of
 * the file, hashing and the cache lookup; a false result there erases the group. Hashes are
 * remembered between calls in a mutex-guarded memo keyed by device and inode, while owner names
 * are remembered for one call only. Failures on one file are recorded or logged, and the loop goes
 * on with the next group.
 */
#include "internal/modules/processanalysis/analyzer/enricher.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <string_view>

#include <glog/logging.h>
#include <openssl/evp.h>

#include "pkg/common/files.h"
#include "pkg/filesystem/path.h"

namespace vx::processanalysis {
namespace {

// Takes the error number as a value so that callers read errno right after the failing call,
// before formatting can change it.
Error OsError(std::string_view op, const std::string& path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, ErrnoText(err)));
}

// Follows symbolic links, so a dangling link counts as not examinable. `st` holds file data only
// when the result is true.
bool Examinable(const std::string& path, struct stat* st = nullptr) {
  struct stat tmp{};
  return ::stat(path.c_str(), st != nullptr ? st : &tmp) == 0;
}

std::string AbsoluteClean(const std::string& path) {
  if (path.starts_with("/")) return CleanPath(path);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return CleanPath(path);
  return JoinPath(buf, path);
}

// readlink adds no terminating NUL; its return value is the only length there is, hence the
// resize.
Result<std::string> ReadLink(const std::string& path) {
  std::string buf(PATH_MAX, '\0');
  const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
  if (n < 0) return Fail(OsError("readlink", path, errno));
  buf.resize(static_cast<size_t>(n));
  return buf;
}

std::string Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return "";
  const size_t e = s.find_last_not_of(kSpace);
  return std::string(s.substr(b, e - b + 1));
}

// Keeps empty pieces, so field positions stay fixed: "a::b" gives "a", "" and "b", and an empty
// input gives one empty piece.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t i = 0;
  while (true) {
    const size_t j = s.find(sep, i);
    out.emplace_back(s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) return out;
    i = j + 1;
  }
}

bool HasMeta(std::string_view s) { return s.find_first_of("*?[\\") != std::string_view::npos; }

// An unclosed class, an empty class or a trailing escape makes the pattern
// unusable.
bool MalformedPattern(std::string_view p) {
  // "[a-z]*" passes; "[]a]" fails as an empty class, "[ab" as an unclosed one, and a lone
  // backslash at the end as an escape of nothing.
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '\\') {
      if (++i >= p.size()) return true;
    } else if (p[i] == '[') {
      size_t j = i + 1;
      if (j < p.size() && (p[j] == '^' || p[j] == '!')) ++j;
      if (j < p.size() && p[j] == ']') return true;
      while (j < p.size() && p[j] != ']') {
        // An escaped character cannot close the class, so both it and its backslash are stepped
        // over.
        if (p[j] == '\\') ++j;
        ++j;
      }
      if (j >= p.size()) return true;
      i = j;
    }
  }
  return false;
}

// Sorted names in `dir` (links followed to reach it) matching `pattern`; a
// star also matches a leading dot. An unreadable directory has none.
std::vector<std::string> MatchIn(const std::string& dir, const std::string& pattern) {
  std::vector<std::string> names;
  struct stat st{};
  if (!Examinable(dir, &st) || !S_ISDIR(st.st_mode)) return names;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return names;
  while (const dirent* e = ::readdir(d.get())) {
    const std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    if (::fnmatch(pattern.c_str(), e->d_name, 0) == 0) names.emplace_back(n);
  }
  // readdir gives no useful order; sorting makes the first match, which recursiveSearch returns,
  // the same on every run.
  std::sort(names.begin(), names.end());
  return names;
}

// Glob over path elements in lexical order, element by element.
Result<std::vector<std::string>> Glob(const std::string& pattern) {
  if (MalformedPattern(pattern)) return Fail("syntax error in pattern");
  const std::string clean = CleanPath(pattern);
  std::vector<std::string> current{clean.starts_with("/") ? "/" : "."};
  const bool relative = !clean.starts_with("/");
  for (const auto& elem : Split(clean, '/')) {
    if (elem.empty() || elem == ".") continue;
    std::vector<std::string> next;
    for (const auto& base : current) {
      // A literal element is appended without looking at the disk. If it does not exist, a later
      // pattern element finds nothing in it, and a literal last element is checked at the end.
      if (!HasMeta(elem)) {
        next.push_back(JoinPath(base, elem));
        continue;
      }
      for (const auto& n : MatchIn(base, elem)) next.push_back(JoinPath(base, n));
    }
    current = std::move(next);
  }
  if (relative) {
    for (auto& c : current) c = CleanPath(c);
  }
  // lstat rather than stat, so a dangling link still counts as an existing name.
  if (!HasMeta(BaseName(clean))) {
    std::erase_if(current, [](const std::string& c) {
      struct stat st{};
      return ::lstat(c.c_str(), &st) != 0;
    });
  }
  return current;
}

}  // namespace

// Hashes from the descriptor's current position to the end. More than `limit` bytes gives an empty
// string, not an error: with a limit of 100, 100 bytes are hashed and 101 are not. An empty file
// still has a 32-digit hash, so empty text can only mean "too large".
Result<std::string> Md5OfFd(int fd, uint64_t limit) {
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return Fail("md5 is not available");
  uint64_t total = 0;
  std::vector<char> buf(64 * 1024);
  while (true) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail("read: {}", ErrnoText(errno));
    }
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
    if (total > limit) return std::string();
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) return Fail("md5 is not available");
  std::string hex;
  hex.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

ProcessInfoEnricher::ProcessInfoEnricher(std::shared_ptr<cache::DatabaseManager> cache,
                                         std::shared_ptr<SymlinkAttackProtector> symlinkAttackProtector,
                                         CommandRunner& runner, EnricherOptions options)
    : cache_(std::move(cache)), sap_(std::move(symlinkAttackProtector)), runner_(runner), options_(std::move(options)) {}

// Every name in `users` gets an entry, a home directory or an error, which is what lets
// EnrichProcessInfo use at() on the result.
std::map<std::string, Result<std::string>> ProcessInfoEnricher::getUserHomeDirectories(
    const std::vector<std::string>& users) const {
  std::map<std::string, Result<std::string>> out;
  // One getent for all users of a scan instead of a program per user; its
  // answer lines are matched by name (or uid, for a numeric key). A user not
  // matched that way gets the single lookup, and so exactly its answer.
  constexpr size_t kBatch = 256;
  // 600 users make three calls, for indexes 0-255, 256-511 and 512-599. A single user skips the
  // batch and goes straight to the single lookup.
  for (size_t i = 0; users.size() > 1 && i < users.size(); i += kBatch) {
    std::vector<std::string> argv = {options_.getentProgram, "passwd"};
    const size_t end = std::min(users.size(), i + kBatch);
    argv.insert(argv.end(), users.begin() + static_cast<std::ptrdiff_t>(i), users.begin() + static_cast<std::ptrdiff_t>(end));
    ExecResult r = runner_.Run(argv);
    // 2: some keys were not found; the others are still listed.
    if (r.exit_status != 0 && r.exit_status != 2) continue;
    std::map<std::string, std::string, std::less<>> byName, byUid;
    for (const auto& line : Split(r.out, '\n')) {
      const auto fields = Split(Trim(line), ':');
      // A passwd line has the name in field 0, the uid in field 2 and the home directory in field
      // 5; shorter lines, such as the empty piece after the last newline, are skipped.
      if (fields.size() <= 5) continue;
      byName.emplace(fields[0], fields[5]);
      byUid.emplace(fields[2], fields[5]);
    }
    for (size_t k = i; k < end; ++k) {
      // The name wins over the uid, so an account whose name is all digits is not mistaken for the
      // account with that uid.
      if (auto it = byName.find(users[k]); it != byName.end()) {
        out.emplace(users[k], it->second);
      } else if (auto u = byUid.find(users[k]); u != byUid.end()) {
        out.emplace(users[k], u->second);
      }
    }
  }
  for (const auto& user : users) {
    if (!out.contains(user)) out.emplace(user, getUserHomeDirectory(user));
  }
  return out;
}

void ProcessInfoEnricher::EnrichProcessInfo(GroupedMap& groups, const ProcessDataMap& pidData) const {
  std::vector<std::string> users;
  users.reserve(groups.size());
  for (const auto& [user, scripts] : groups) users.push_back(user);
  const auto homes = getUserHomeDirectories(users);
  OwnerNamesMemo owners;
  for (auto& [user, scripts] : groups) {
    const Result<std::string>& home = homes.at(user);
    if (!home) {
      // Without a home directory the user's groups stay in the map, unenriched.
      LOG(INFO) << fmt::format("Error: getting user home directory: {}", home.error());
      continue;
    }
    // The iterator moves on by hand because erase invalidates the erased one and returns its
    // successor.
    for (auto it = scripts.begin(); it != scripts.end();) {
      GroupProcessInfo* g = it->second.get();
      if (g == nullptr || g->ProcessInfos.empty()) {
        ++it;
        continue;
      }
      std::string runningCode;
      std::string path = g->Script;
      // The first process stands for the whole group. A non-empty audit row replaces the script
      // path even when it has no "path", which leaves the path empty; an empty row leaves Script
      // in use.
      if (auto row = pidData.find(g->ProcessInfos.front().Pid); row != pidData.end()) {
        if (auto rc = row->second.find("runningcode"); rc != row->second.end()) runningCode = rc->second;
        if (!row->second.empty()) {
          auto p = row->second.find("path");
          path = p != row->second.end() ? p->second : "";
        }
      }
      if (isAndSetupGroupProcessInfo(*g, path, *home, runningCode, owners)) {
        ++it;
      } else {
        it = scripts.erase(it);
      }
    }
  }
}

Result<std::string> ProcessInfoEnricher::getUserHomeDirectory(const std::string& userName) const {
  ExecResult r = runner_.Run({options_.getentProgram, "passwd", userName});
  if (r.error) return Fail(*r.error);
  const auto fields = Split(Trim(r.out), ':');
  if (fields.size() <= 5) return Fail("invalid passwd entry format");
  return fields[5];
}

namespace {

// Compares ctime as well as mtime, since a program can set mtime back after a write but the same
// call moves ctime forward.
bool SameStamp(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

}  // namespace

// Inode numbers are reused, so a hit on device and inode counts only if size and times also agree
// with the remembered stamp.
std::optional<std::string> ProcessInfoEnricher::knownMd5(const struct stat& st) const {
  std::lock_guard lock(md5Mu_);
  auto it = md5Memo_.find({st.st_dev, st.st_ino});
  if (it == md5Memo_.end() || !SameStamp(it->second.stamp, st)) return std::nullopt;
  return it->second.md5;
}

void ProcessInfoEnricher::rememberMd5(const struct stat& st, const std::string& md5) const {
  std::lock_guard lock(md5Mu_);
  // Bounded: a server with more distinct running scripts than this just
  // starts over.
  if (md5Memo_.size() >= options_.maxRememberedHashes) md5Memo_.clear();
  // Overwrites the entry of a file that has changed since, so each inode holds one hash at most.
  md5Memo_[{st.st_dev, st.st_ino}] = KnownHash{st, md5};
}

Result<std::string> ProcessInfoEnricher::processCwd(int64_t pid) const {
  auto cwd = ReadLink(fmt::format("{}/{}/cwd", options_.procRoot, pid));
  if (!cwd) return cwd;
  if (cwd->ends_with(" (deleted)")) return Fail("working directory of process {} was deleted", pid);
  return cwd;
}

// Relies on the kernel showing an open but unlinked file as its old path plus " (deleted)", for
// example "/home/a/run.php (deleted)". An unreadable descriptor directory counts as no.
bool ProcessInfoEnricher::holdsDeleted(int64_t pid, const std::string& absPath) const {
  const std::string fdDir = fmt::format("{}/{}/fd", options_.procRoot, pid);
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(fdDir.c_str()), ::closedir);
  if (!d) return false;
  const std::string wanted = absPath + " (deleted)";
  while (const dirent* e = ::readdir(d.get())) {
    if (e->d_name[0] == '.') continue;
    auto target = ReadLink(fdDir + "/" + e->d_name);
    if (target && *target == wanted) return true;
  }
  return false;
}

// Tries, in this order: the process's working directory for a relative path, the path as given,
// the home directory, the cached path, and last the search below the home directory. The
// deleted-file check must stay ahead of the last three, which could find another file of the same
// name.
Result<std::string> ProcessInfoEnricher::resolveAbsolutePath(const std::string& scriptPath,
                                                             const std::string& homeDir,
                                                             const std::string& userName, int64_t pid) const {
  // A relative script path means what it meant to the interpreter: relative
  // to its working directory, not to the daemon's.
  std::string processPath;
  if (pid > 0) {
    if (scriptPath.starts_with("/")) {
      processPath = CleanPath(scriptPath);
    } else if (!scriptPath.empty()) {
      if (auto cwd = processCwd(pid)) {
        processPath = JoinPath(*cwd, scriptPath);
        if (Examinable(processPath)) return processPath;
      }
    }
  }
  if (Examinable(scriptPath)) return AbsoluteClean(scriptPath);
  // The interpreter still runs a script that was deleted: whatever else
  // carries its name is not what runs.
  if (!processPath.empty() && holdsDeleted(pid, processPath)) {
    VLOG(2) << fmt::format("Script {} of process {} was deleted while running", processPath, pid);
    return Fail("script deleted while running: {}", processPath);
  }
  const std::string inHome = JoinPath(homeDir, scriptPath);
  if (Examinable(inHome)) return AbsoluteClean(inHome);
  if (cache_) {
    if (auto stored = cache_->GetPathFromCache(scriptPath, userName)) return *stored;
  }
  return recursiveSearch(homeDir, scriptPath);
}

// fnmatch gives "**" no special depth, so the candidates lie exactly two levels below `dir`: for
// "/home/a" that includes "/home/a/x/run.php" but not "/home/a/run.php". The first entry with the
// script's name wins at once; a directory named like the script's parent is returned only if no
// such entry turns up.
Result<std::string> ProcessInfoEnricher::recursiveSearch(const std::string& dir, const std::string& searchPath) const {
  auto candidates = Glob(JoinPath(JoinPath(dir, "**"), "*"));
  if (!candidates) return Fail("Home dir [{}] not found", dir);
  const std::string searchDir = DirName(searchPath);
  const std::string searchName = BaseName(searchPath);
  std::string dirMatch;
  for (const auto& c : *candidates) {
    struct stat st{};
    if (!Examinable(c, &st)) continue;
    const std::string last = BaseName(c);
    if (S_ISDIR(st.st_mode) && last == searchDir) {
      dirMatch = c;
    } else if (last == searchName) {
      return c;
    }
  }
  if (!dirMatch.empty()) return dirMatch;
  return Fail("File not found");
}

// Returns false only when the group is to be erased; failures return true, so a group that could
// not be examined stays in the result.
bool ProcessInfoEnricher::isAndSetupGroupProcessInfo(GroupProcessInfo& group, const std::string& path,
                                                     const std::string& homeDir, const std::string& runningCode,
                                                     OwnerNamesMemo& owners) const {
  // Code passed to the interpreter directly has no file behind it, so nothing is resolved and the
  // current time stands in for the file's time.
  if (!runningCode.empty()) {
    group.FullPath = kMarkerNotFound;
    group.FileMissing = true;
    group.RunningCode = runningCode;
    group.CreatedAt = FormatDateTime(std::chrono::system_clock::to_time_t(options_.clock()));
    return true;
  }
  const int64_t pid = group.ProcessInfos.empty() ? 0 : group.ProcessInfos.front().Pid;
  auto resolved = resolveAbsolutePath(path, homeDir, group.UserName, pid);
  struct stat st{};
  if (!resolved || ::stat(resolved->c_str(), &st) != 0) {
    group.FullPath = kMarkerMissing;
    group.FileMissing = true;
    return true;
  }
  // The search may yield a directory instead of the script; its path is kept as a hint, but the
  // file still counts as missing.
  if (S_ISDIR(st.st_mode)) {
    group.FullPath = *resolved;
    group.FileMissing = true;
    return true;
  }
  // Devices, pipes and sockets are never opened: opening one can block or
  // have side effects.
  if (!S_ISREG(st.st_mode)) {
    group.FullPath = kMarkerNotFound;
    return true;
  }

  // One open descriptor serves for the content and all metadata; it must be
  // the file that was just examined.
  UniqueFd fd(::open(resolved->c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat fst{};
  // Built as if open had failed, while errno still belongs to it; with a valid descriptor each
  // branch below replaces it.
  Result<std::string> md5 = Fail("error while reading file: {}", OsError("open", *resolved, errno));
  if (fd.valid()) {
    if (::fstat(fd.get(), &fst) != 0) {
      md5 = Fail("error while reading file: {}", OsError("stat", *resolved, errno));
    } else if (fst.st_dev != st.st_dev || fst.st_ino != st.st_ino || !S_ISREG(fst.st_mode)) {
      // The path may have been replaced between stat and open; a different device or inode shows
      // that.
      md5 = Fail("error while reading file: file changed while being examined: {}", *resolved);
    } else if (static_cast<uint64_t>(fst.st_size) > options_.maxHashBytes) {
      md5 = std::string();
    } else if (auto known = knownMd5(fst)) {
      md5 = std::move(*known);
    } else {
      // The limit is passed again because the file can grow after fstat reported its size.
      md5 = Md5OfFd(fd.get(), options_.maxHashBytes);
      if (!md5) {
        md5 = Fail("error while reading file: {}: {}", *resolved, md5.error());
      } else {
        // Stored under the stamp taken before reading, so a write during the read that changes
        // size or times causes a new hash next time.
        rememberMd5(fst, *md5);
      }
    }
  }
  if (!md5) {
    LOG(INFO) << fmt::format("Error: getting file content: {}", md5.error());
    // FullPath, Md5 and the times are left as they were.
    return true;
  }
  if (md5->empty()) {
    VLOG(2) << fmt::format("File too large to hash ({} bytes, limit {}): {}", fst.st_size, options_.maxHashBytes,
                           *resolved);
  }

  // Failed lookups are remembered too, so one unknown owner is not looked up again for each file.
  auto known = owners.find({fst.st_uid, fst.st_gid});
  if (known == owners.end()) {
    known = owners.emplace(std::pair{fst.st_uid, fst.st_gid}, GetFileOwnershipName(fst.st_uid, fst.st_gid)).first;
  }
  // A copy, because the names are moved out below and the memo entry must stay intact for the next
  // file.
  Result<OwnerNames> names = known->second;
  if (!names) {
    LOG(INFO) << fmt::format("Error: getting file permission and ownership: {}. Path [{}]",
                             Errorf("error while getting file ownership: {}", names.error()), *resolved);
  } else {
    group.Permission = PermissionText(fst.st_mode);
    group.UID = fst.st_uid;
    group.GID = fst.st_gid;
    group.UserOwner = std::move(names->user);
    group.GroupOwner = std::move(names->group);
  }

  group.FullPath = *resolved;
  group.Md5 = *md5;
  group.ModifiedAt = GetMTime(fst);
  group.CreatedAt = GetCTime(fst);
  group.FileMissing = false;
  group.Size = fst.st_size;

  // Without a hash there is no content to know a verdict for.
  if (!cache_ || group.Md5.empty()) return true;
  auto row = cache_->GetProcessInfo(group.UserName, group.Md5, group.Size);
  if (!row) return true;
  // A stored result of unknown, clean or whitelisted drops the group; any other result keeps it,
  // as does having no row.
  return row->ScanResult != cache::kScanUnknown && row->ScanResult != cache::kScanClean &&
         row->ScanResult != cache::kScanWhitelisted;
}

}  // namespace vx::processanalysis
