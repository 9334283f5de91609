/*
 * Answers two questions, the name of a user id and the home directory of a user, from a parsed
 * passwd file kept in memory and, where nsswitch.conf lists more than "files", from the system's
 * resolver. Both questions go through Lookup, which first has RefreshLocked compare file stamps
 * and parse again what changed, then tries the file's indexes, then the cached resolver answers.
 * mu_ guards all of that state but is released while the resolver runs, so a slow directory server
 * does not hold up other lookups.
 */
#include "internal/modules/processanalysis/scan/passwd_db.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>

#include "pkg/common/files.h"

namespace vx::processanalysis {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The next ':'-terminated field; the rest of the line when there is no ':'.
std::string_view NextField(std::string_view& line) {
  // Without a ':' the position is npos, and substr(0, npos) takes the whole rest. From "root:x:0"
  // this returns "root" and leaves "x:0".
  const size_t colon = line.find(':');
  const std::string_view field = line.substr(0, colon);
  line = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
  return field;
}

// A numeric id field: digits followed by ':' or the end of the line.
std::optional<uint32_t> IdField(std::string_view& line) {
  const size_t colon = line.find(':');
  const std::string_view field = line.substr(0, colon);
  // Parsed in 64 bits so that 4294967296 is seen as too large instead of wrapping to 0. from_chars
  // takes no blank or sign for an unsigned value, so " 5" and "-1" fail as well. `line` moves on
  // only after success.
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(field.data(), field.data() + field.size(), v);
  if (field.empty() || ec != std::errc() || ptr != field.data() + field.size() || v > UINT32_MAX) {
    return std::nullopt;
  }
  line = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
  return static_cast<uint32_t>(v);
}

// `getent passwd KEY` takes a key that strtoul reads whole as a user id.
std::optional<uint32_t> NumericKey(const std::string& key) {
  if (key.empty()) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  // strtoul stops at the first character it cannot use: "1000" is an id, while "12ab" leaves `end`
  // on 'a' and is looked up as a name.
  const unsigned long v = std::strtoul(key.c_str(), &end, 10);
  if (errno == EINVAL || end == key.c_str() || *end != '\0') return std::nullopt;
  return static_cast<uint32_t>(v);
}

size_t LookupBufferSize() {
  const long n = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when there is no fixed limit. The value is only a first size, since Resolve
  // doubles the buffer on ERANGE.
  return n > 0 ? static_cast<size_t>(n) : 16384;
}

template <class Call>
Result<std::optional<PasswdEntry>> Resolve(Call call) {
  std::vector<char> buf(LookupBufferSize());
  while (true) {
    struct passwd pw{};
    struct passwd* found = nullptr;
    const int rc = call(&pw, buf.data(), buf.size(), &found);
    // From 16384 bytes, six doublings reach 1 MiB. An ERANGE at that size is no longer retried and
    // ends as an error below.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    // "Not found" comes as 0, ENOENT, ESRCH, EBADF or EPERM depending on the source.
    if (found == nullptr) {
      if (rc == 0 || rc == ENOENT || rc == ESRCH || rc == EBADF || rc == EPERM) return std::nullopt;
      return Fail("user database lookup: {}", ErrnoText(rc));
    }
    // The strings of `found` lie in `buf`, which ends with this call, so they are copied into the
    // entry here.
    return PasswdEntry{found->pw_name != nullptr ? found->pw_name : "", found->pw_uid,
                       found->pw_dir != nullptr ? found->pw_dir : ""};
  }
}

}  // namespace

std::vector<PasswdEntry> ParsePasswd(std::string_view text) {
  std::vector<PasswdEntry> out;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    while (!line.empty() && IsSpace(line.front())) line.remove_prefix(1);
    if (line.empty() || line.front() == '#' || line.front() == '+' || line.front() == '-') continue;
    PasswdEntry e;
    e.name.assign(NextField(line));
    (void)NextField(line);  // password
    // Each call consumes one field, so the order must follow the file's.
    // "al:x:1000:100:Al:/home/al:/bin/sh" gives uid 1000 and home "/home/al"; "al:x:1000::" is
    // dropped for its empty group id.
    const auto uid = IdField(line);
    if (!uid || !IdField(line)) continue;  // user id, group id
    e.uid = *uid;
    (void)NextField(line);  // gecos
    e.home.assign(NextField(line));
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<std::string> ParseNsswitchPasswd(std::string_view text) {
  std::vector<std::string> sources;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // The comment is cut first, so "passwd: files # sss" lists only "files".
    line = line.substr(0, line.find('#'));
    while (!line.empty() && IsSpace(line.front())) line.remove_prefix(1);
    if (!line.starts_with("passwd")) continue;
    std::string_view rest = line.substr(6);
    while (!rest.empty() && IsSpace(rest.front())) rest.remove_prefix(1);
    // Only blanks may stand between the word and its ':', which keeps a key such as "passwd_x:"
    // from matching.
    if (!rest.starts_with(':')) continue;
    rest.remove_prefix(1);
    // A later passwd line replaces what an earlier one listed.
    sources.clear();
    bool inAction = false;
    size_t i = 0;
    while (i < rest.size()) {
      if (IsSpace(rest[i])) {
        ++i;
        continue;
      }
      if (inAction || rest[i] == '[') {
        const size_t close = rest.find(']', i);
        inAction = false;
        i = close == std::string_view::npos ? rest.size() : close + 1;
        continue;
      }
      // A '[' ends a word too: both "files [NOTFOUND=return] sss" and "files[NOTFOUND=return] sss"
      // give "files", "sss".
      size_t end = i;
      while (end < rest.size() && !IsSpace(rest[end]) && rest[end] != '[') ++end;
      sources.emplace_back(rest.substr(i, end - i));
      i = end;
    }
  }
  // The result is never empty; RefreshLocked relies on this when it calls front().
  if (sources.empty()) sources.emplace_back("files");
  return sources;
}

Result<std::optional<PasswdEntry>> NssPasswdResolver::ByUid(uint32_t uid) const {
  return Resolve([uid](struct passwd* pw, char* buf, size_t len, struct passwd** found) {
    return ::getpwuid_r(uid, pw, buf, len, found);
  });
}

Result<std::optional<PasswdEntry>> NssPasswdResolver::ByName(const std::string& name) const {
  return Resolve([&name](struct passwd* pw, char* buf, size_t len, struct passwd** found) {
    return ::getpwnam_r(name.c_str(), pw, buf, len, found);
  });
}

bool PasswdUserDatabase::FileStamp::operator==(const FileStamp& o) const {
  // A file replaced by rename shows in ino, and a rewrite that puts mtime back still shows in
  // ctime. Two stamps of a missing file are equal, so its absence is not handled again at each
  // check.
  return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
         mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
}

PasswdUserDatabase::PasswdUserDatabase(Options options, std::shared_ptr<const PasswdResolver> resolver)
    : options_(std::move(options)), resolver_(resolver ? std::move(resolver) : std::make_shared<NssPasswdResolver>()) {}

PasswdUserDatabase::FileStamp PasswdUserDatabase::Stamp(const std::string& path) {
  FileStamp s;
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return s;
  s.exists = true;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
  s.mtime = st.st_mtim;
  s.ctime = st.st_ctim;
  return s;
}

void PasswdUserDatabase::RefreshLocked() const {
  const auto now = options_.now();
  if (loaded_ && now >= checked_ && now - checked_ < options_.recheck) return;
  checked_ = now;
  // The stamp is taken before the content is read. A change between the two leaves the older stamp
  // behind, and the next check reads the file again.
  const FileStamp nss = Stamp(options_.nsswitchPath);
  if (!loaded_ || !(nss == nsswitchStamp_)) {
    nsswitchStamp_ = nss;
    std::vector<std::string> sources{"files"};
    if (nss.exists) {
      if (auto text = GetContent(options_.nsswitchPath)) sources = ParseNsswitchPasswd(*text);
    }
    // "files sss" sets fileFirst_ alone, "files" sets both flags, and "sss files" sets neither,
    // which leaves every lookup to the resolver.
    fileFirst_ = sources.front() == "files";
    fileOnly_ = sources.size() == 1 && fileFirst_;
    resolved_.clear();
  }
  const FileStamp pw = Stamp(options_.passwdPath);
  if (!loaded_ || !(pw == passwdStamp_)) {
    passwdStamp_ = pw;
    entries_.clear();
    if (pw.exists) {
      if (auto text = GetContent(options_.passwdPath)) entries_ = ParsePasswd(*text);
    }
    byUid_.clear();
    byName_.clear();
    for (size_t i = 0; i < entries_.size(); ++i) {
      // try_emplace keeps the index of the first entry for an id or name. The indexes hold only
      // until entries_ is next rebuilt.
      byUid_.try_emplace(entries_[i].uid, i);
      byName_.try_emplace(entries_[i].name, i);
    }
    resolved_.clear();
  }
  loaded_ = true;
}

Result<std::optional<PasswdEntry>> PasswdUserDatabase::Lookup(const Key& key) const {
  // The prefixes keep user id 0 ("#0") apart from a user named "0" ("@0").
  const std::string cacheKey = key.byUid ? "#" + std::to_string(key.uid) : "@" + key.name;
  {
    MutexLock lock(mu_);
    RefreshLocked();
    if (fileFirst_) {
      if (key.byUid) {
        if (auto it = byUid_.find(key.uid); it != byUid_.end()) return entries_[it->second];
      } else if (auto it = byName_.find(key.name); it != byName_.end()) {
        return entries_[it->second];
      }
      // A miss in the file is final only when no other source is listed.
      if (fileOnly_) return std::nullopt;
    }
    const auto it = resolved_.find(cacheKey);
    if (it != resolved_.end() && options_.now() < it->second.expires) return it->second.entry;
  }
  // The resolver may block (a directory server): not under the lock.
  auto answer = key.byUid ? resolver_->ByUid(key.uid) : resolver_->ByName(key.name);
  // A failed lookup is not cached, so the next one asks again; "no such user" is cached like a
  // found entry.
  if (!answer) return answer;
  MutexLock lock(mu_);
  if (resolved_.size() >= options_.resolverCacheMax) resolved_.clear();
  resolved_[cacheKey] = Cached{*answer, options_.now() + options_.resolverTtl};
  return answer;
}

Result<std::string> PasswdUserDatabase::NameOf(int64_t uid) const {
  // Checked before the cast below, which would turn 4294967296 into 0, another user's id.
  if (uid < 0 || uid > static_cast<int64_t>(UINT32_MAX)) return Fail("user: unknown userid {}", uid);
  auto entry = Lookup(Key{true, static_cast<uint32_t>(uid), {}});
  if (!entry) return Fail(entry.error());
  if (!*entry) return Fail("user: unknown userid {}", uid);
  return std::move((*entry)->name);
}

Result<std::string> PasswdUserDatabase::HomeOf(const std::string& name) const {
  const auto uid = NumericKey(name);
  auto entry = uid ? Lookup(Key{true, *uid, {}}) : Lookup(Key{false, 0, name});
  if (!entry) return Fail(entry.error());
  if (!*entry) return Fail("user: unknown user {}", name);
  return std::move((*entry)->home);
}

}  // namespace vx::processanalysis
