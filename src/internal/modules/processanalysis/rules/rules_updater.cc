/*
 * Fetches the published meta and rules files over HTTP, decides from the meta file's creation time
 * whether they are newer than the local pair, and installs them in the target directory. Update
 * drives it all under one mutex: download meta, parse its time, compare with the local meta,
 * download and check the rules, then copy both into place. Downloads land in temporary files, and
 * ownership of each path passes from downloadFile to a TempFile in Update, which unlinks it on
 * every return. Failures travel upward as Result or Status values with context added at each
 * level, and JSON exceptions are turned into such values in readMetaFile.
 */
#include "internal/modules/processanalysis/rules/rules_updater.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <sstream>

#include <glog/logging.h>
#include <nlohmann/json.hpp>

#include "internal/modules/processanalysis/rules/rules.h"
#include "pkg/common/files.h"
#include "pkg/util/write_all.h"

namespace vx::processanalysis {
namespace {

// An empty directory leaves the name relative to the working directory, and a trailing slash is
// not doubled: "/opt/r/" and "/opt/r" both give "/opt/r/rules.json".
std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// Removes the file when the run that created it ends, whichever way it ends.
class TempFile {
 public:
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  // Not copyable, because two owners of one path would each unlink it, the first while the second
  // still uses the file.
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  [[nodiscard]] const std::string& path() const { return path_; }
  // Hands the path to the caller and leaves an empty one behind, so the destructor skips the
  // unlink and the file outlives this object.
  std::string release() { return std::exchange(path_, std::string()); }

 private:
  std::string path_;
};

// libcurl's global setup has to come before the first handle and must not race with itself, so
// every download passes through here and call_once lets a single thread do the work while others
// wait.
void CurlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};

// Shared between downloadFile and the write callback: the descriptor goes in, and the reason for a
// failed write comes back, which curl's own result code would not tell.
struct FileSink {
  int fd = -1;
  int err = 0;  // errno of a failed write
};

// curl may call this many times for one body, with a chunk of size * n bytes each time. It takes
// any returned count other than that total as a failure, so a short write must never be reported
// as success.
size_t WriteToFile(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<FileSink*>(user);
  const size_t total = size * n;
  if (!WriteAll(sink->fd, std::string_view(data, total))) {
    sink->err = errno;
    return 0;  // makes curl stop with a write error
  }
  return total;
}

// Reads exactly `n` digits at `pos`.
bool Digits(std::string_view s, size_t& pos, size_t n, int& out) {
  // On failure `pos` stays where it was, but `out` may already hold part of a number, so callers
  // use `out` only after a true result.
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  pos += n;
  return true;
}

// Consumes the character only on a match. ParseRfc3339 relies on this when it tries 'Z' first and
// then looks for a sign at the same position.
bool Expect(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

// Works left to right with a single cursor: fixed-width date and time, optional fraction,
// mandatory zone, then end of text. For "2024-03-01T01:30:00+02:00" the offset is 120 minutes and
// the instant is 2024-02-29 23:30 UTC.
Result<MetaTime> ParseRfc3339(std::string_view s) {
  using namespace std::chrono;
  auto bad = [&](std::string_view why) { return Fail("parsing time \"{}\" as RFC 3339: {}", s, why); };
  size_t pos = 0;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  // The short-circuit chain stops at the first mismatch, and the widths are exact: "2024-3-01"
  // fails because "3-" is not two digits. Only an upper-case 'T' separates date and time.
  if (!Digits(s, pos, 4, y) || !Expect(s, pos, '-') || !Digits(s, pos, 2, mo) || !Expect(s, pos, '-') ||
      !Digits(s, pos, 2, d) || !Expect(s, pos, 'T') || !Digits(s, pos, 2, h) || !Expect(s, pos, ':') ||
      !Digits(s, pos, 2, mi) || !Expect(s, pos, ':') || !Digits(s, pos, 2, sec)) {
    return bad("invalid syntax");
  }
  if (mo < 1 || mo > 12) return bad("month out of range");
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // Depends on the month and the year together: 2024-02-29 passes, 2023-02-29 does not.
  if (!ymd.ok()) return bad("day out of range");
  if (h > 23) return bad("hour out of range");
  if (mi > 59) return bad("minute out of range");
  // A leap second written as :60 is refused too.
  if (sec > 59) return bad("second out of range");
  int64_t nanos = 0;
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    ++pos;
    const size_t start = pos;
    // Weight of the first fractional digit in nanoseconds. ".25" adds 2 * 100000000 and 5 *
    // 10000000, which makes 250000000. After nine digits the weight has been divided down to 0, so
    // longer fractions add nothing and cannot overflow.
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;  // digits past nanoseconds are dropped
      scale /= 10;
      ++pos;
    }
    // A separator with no digit after it is an error, not a zero fraction.
    if (pos == start) return bad("invalid syntax");
  }
  int offset = 0;
  if (Expect(s, pos, 'Z')) {
    offset = 0;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const int sign = s[pos] == '-' ? -1 : 1;
    ++pos;
    int oh = 0, om = 0;
    if (!Digits(s, pos, 2, oh) || !Expect(s, pos, ':') || !Digits(s, pos, 2, om)) return bad("invalid syntax");
    if (oh > 23 || om > 59) return bad("time zone offset out of range");
    // The sign covers hours and minutes alike: "-05:30" becomes -330, not -270.
    offset = sign * (oh * 60 + om);
  } else {
    return bad("missing time zone");
  }
  if (pos != s.size()) return bad("extra text after the time");
  const auto local = sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec} + nanoseconds{nanos};
  // Local time is ahead of UTC for a positive offset, hence the subtraction. The offset is kept
  // only so that the time can be printed as it was written.
  return MetaTime{local - minutes{offset}, offset};
}

std::string FormatRfc3339(const MetaTime& t) {
  using namespace std::chrono;
  // Rounds down instead of toward zero, so that times before 1970 stay right: half a second before
  // the epoch prints as 23:59:59 of the previous day, not as 00:00:00. The same holds for the
  // split into days below.
  const auto local = floor<seconds>(t.instant + minutes{t.offsetMinutes});
  const auto days = floor<std::chrono::days>(local);
  const year_month_day ymd{days};
  const hh_mm_ss hms{local - days};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (t.offsetMinutes == 0) return out + "Z";
  // The sign is printed separately because division and remainder of a negative offset would both
  // be negative. An offset of -330 gives 330 / 60 = 5 and 330 % 60 = 30, printed as "-05:30".
  const int abs = t.offsetMinutes < 0 ? -t.offsetMinutes : t.offsetMinutes;
  return out + fmt::format("{}{:02}:{:02}", t.offsetMinutes < 0 ? '-' : '+', abs / 60, abs % 60);
}

// Members are initialised in the order the class declares them, and `options_` comes after both
// URLs. Moving `options` any earlier would build the URLs from a moved-from base address.
RulesUpdater::RulesUpdater(std::string targetDir, RulesUpdaterOptions options)
    : MetaURL(options.baseUrl + kRulesMetaPath),
      SignatureURL(options.baseUrl + kRulesSignaturePath),
      TargetDir(std::move(targetDir)),
      options_(std::move(options)) {}

Result<std::string> RulesUpdater::downloadFile(const std::string& url) const {
  CurlGlobalInit();
  // mkostemp replaces the X's inside this buffer, so afterwards the string is the real file name.
  std::string tmpl = JoinPath(options_.tempDir, "rules_XXXXXX");
  // mkostemp creates the file with mode 0600.
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return Fail("create temporary file in {}: {}", options_.tempDir, ErrnoText(errno));
  // Declared before the descriptor so that on an early return the file is closed first and
  // unlinked second.
  TempFile tmp(tmpl);
  UniqueFd file(fd);

  std::unique_ptr<CURL, CurlDeleter> h(curl_easy_init());
  if (!h) return Fail("Get \"{}\": cannot create an HTTP handle", url);
  std::array<char, CURL_ERROR_SIZE> errbuf{};
  FileSink sink{file.get(), 0};
  const long timeoutMs = static_cast<long>(options_.timeout.count());
  curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, errbuf.data());
  curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for its timeouts, which would affect the whole multi-threaded
  // process.
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h.get(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h.get(), CURLOPT_MAXREDIRS, 10L);
  // This limit covers the entire transfer, connecting and redirects included; it is not restarted
  // for each phase.
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(h.get(), CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
  // An error page must never be installed as a rules or meta file.
  curl_easy_setopt(h.get(), CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, &WriteToFile);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &sink);
  const CURLcode rc = curl_easy_perform(h.get());
  long status = 0;
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
  // Checked ahead of the general case so that a full disk, for example, is reported as a local
  // write problem with its errno rather than as a failed request.
  if (rc == CURLE_WRITE_ERROR && sink.err != 0) {
    return Fail("write {}: {}", tmp.path(), ErrnoText(sink.err));
  }
  if (rc == CURLE_HTTP_RETURNED_ERROR) return Fail("Get \"{}\": unexpected HTTP status {}", url, status);
  if (rc != CURLE_OK) {
    // The buffer starts zeroed, so an empty first character means curl left no detail and its
    // generic text for the code is used.
    return Fail("Get \"{}\": {}", url, errbuf[0] != '\0' ? std::string(errbuf.data()) : curl_easy_strerror(rc));
  }
  // Anything but 2xx (for instance a redirect that was not followed) is no file.
  if (status < 200 || status > 299) return Fail("Get \"{}\": unexpected HTTP status {}", url, status);
  // Closed by hand because some file systems report a write error only at close. On failure `tmp`
  // still owns the path and removes the file; the path is released only after this step.
  if (::close(file.release()) != 0) return Fail("close {}: {}", tmp.path(), ErrnoText(errno));
  return tmp.release();
}

Result<MetaTime> RulesUpdater::readMetaFile(const std::string& path) {
  auto text = GetContent(path);
  if (!text) return Fail(text.error());
  nlohmann::json j;
  try {
    // One JSON value; whatever follows it is not looked at.
    std::istringstream in(*text);
    in >> j;
  } catch (const nlohmann::json::exception& e) {
    return Fail("{}", e.what());
  }
  std::string createdAt;
  // A JSON null document, a missing "created_at" and a null "created_at" all leave the string
  // empty and end in the same "missing" error. Other types are refused by name.
  if (!j.is_null()) {
    if (!j.is_object()) return Fail("cannot decode {} as a meta object", j.type_name());
    auto it = j.find("created_at");
    if (it != j.end() && !it->is_null()) {
      if (!it->is_string()) return Fail("\"created_at\" must be a string, not {}", it->type_name());
      createdAt = it->get<std::string>();
    }
  }
  if (createdAt.empty()) return Fail("missing created_at field");
  return ParseRfc3339(createdAt);
}

Status RulesUpdater::copyFile(const std::string& src, const std::string& dst) {
  UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return Fail("open {}: {}", src, ErrnoText(errno));
  // The installed rules are never written through a link planted at their name.
  UniqueFd out(::open(dst.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!out.valid()) return Fail("open {}: {}", dst, ErrnoText(errno));
  std::array<char, size_t{64} * 1024> buf{};
  while (true) {
    const ssize_t r = ::read(in.get(), buf.data(), buf.size());
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail("read {}: {}", src, ErrnoText(errno));
    }
    if (r == 0) break;
    // Only the `r` bytes just read are written; the rest of the buffer may hold data from an
    // earlier round.
    if (!WriteAll(out.get(), std::string_view(buf.data(), static_cast<size_t>(r)))) {
      return Fail("write {}: {}", dst, ErrnoText(errno));
    }
  }
  // Flushed before success is reported, so that Update goes on to the meta file only once the
  // rules have been synced.
  if (::fsync(out.get()) != 0) return Fail("sync {}: {}", dst, ErrnoText(errno));
  if (::close(out.release()) != 0) return Fail("close {}: {}", dst, ErrnoText(errno));
  return Ok();
}

// A missing local meta file or an unreadable one both mean "update", so a damaged copy repairs
// itself on the next run. A stat failure other than ENOENT is an error, since it says nothing
// about the file's age.
Result<bool> RulesUpdater::shouldUpdate(const std::string& localMetaPath, const MetaTime& newTime) const {
  struct stat st{};
  if (::stat(localMetaPath.c_str(), &st) != 0) {
    if (errno == ENOENT) return true;
    return Fail("failed to stat existing meta file {}: {}", localMetaPath,
                Errorf("stat {}: {}", localMetaPath, ErrnoText(errno)));
  }
  auto oldTime = readMetaFile(localMetaPath);
  if (!oldTime) {
    LOG(WARNING) << fmt::format("Failed to read existing meta file {}, proceeding with update: {}", localMetaPath,
                                oldTime.error());
    return true;
  }
  // Instants are compared, not their written form: 12:00+02:00 and 10:00Z are equal and cause no
  // update.
  return newTime.instant > oldTime->instant;
}

Result<bool> RulesUpdater::Update() {
  MutexLock lock(updateMu_);
  const std::string localMeta = JoinPath(TargetDir, MetaFilename);
  const std::string localRules = JoinPath(TargetDir, SignatureFilename);

  auto metaPath = downloadFile(MetaURL);
  if (!metaPath) return Fail("failed to download meta file from {}: {}", MetaURL, metaPath.error());
  // From here the temporary file is removed on every return, the early "nothing newer" one
  // included.
  const TempFile metaTmp(*metaPath);

  auto newTime = readMetaFile(metaTmp.path());
  if (!newTime) return Fail("failed to read new meta file {}: {}", metaTmp.path(), newTime.error());

  auto should = shouldUpdate(localMeta, *newTime);
  if (!should) return Fail(should.error());
  if (!*should) return false;

  LOG(INFO) << "Newer rules meta found, starting update process.";

  // Both files are fetched and the rules checked before anything is
  // installed, and the meta file goes last: a failed run leaves the old pair
  // in place and the next run tries again.
  auto rulesPath = downloadFile(SignatureURL);
  if (!rulesPath) {
    LOG(ERROR) << fmt::format("Failed to download signature file from {}: {}", SignatureURL, rulesPath.error());
    return Fail("failed to download signature file: {}", rulesPath.error());
  }
  const TempFile rulesTmp(*rulesPath);

  auto bytes = GetContent(rulesTmp.path());
  if (!bytes) return Fail("failed to read new signature file {}: {}", rulesTmp.path(), bytes.error());
  const RulesLoad load = LoadRules(*bytes);
  // Two separate ways to be unusable: text that does not parse, and text that parses but yields no
  // compiled rule. Either one stops the run before the target directory is touched.
  if (load.parseError) {
    return Fail("new signature file {} is not a valid rules file: {}", rulesTmp.path(), *load.parseError);
  }
  if (load.noneCompiled) {
    return Fail("new signature file {} is not a valid rules file: {}", rulesTmp.path(),
                Errorf("no valid validation rules could be loaded/compiled from: {}", SignatureURL));
  }

  // A missing target directory also shows up as ENOENT in shouldUpdate, so a first install reaches
  // this point without one.
  if (auto made = MkdirAll(TargetDir, 0755); !made) {
    return Fail("failed to create target directory {}: {}", TargetDir, made.error());
  }
  // If this copy fails the local meta file keeps its old time, so the next run still finds the
  // published set newer and downloads it again.
  if (auto copied = copyFile(rulesTmp.path(), localRules); !copied) {
    return Fail("failed to copy new signature file from {} to {}: {}", rulesTmp.path(), localRules, copied.error());
  }
  if (auto copied = copyFile(metaTmp.path(), localMeta); !copied) {
    return Fail("failed to copy new meta file from {} to {}: {}", metaTmp.path(), localMeta, copied.error());
  }
  LOG(INFO) << fmt::format("Rules updated successfully to version {}.", FormatRfc3339(*newTime));
  return true;
}

std::shared_ptr<RulesUpdater> NewRulesUpdater(const std::string& targetDir, RulesUpdaterOptions options) {
  auto updater = std::make_shared<RulesUpdater>(targetDir, std::move(options));
  auto updated = updater->Update();
  // Three outcomes: an error is logged, true is logged as an update, and false (already current)
  // passes silently. The updater is returned in each case, so a later Update can make up for a
  // failed first one.
  if (!updated) {
    LOG(ERROR) << fmt::format("Initial rules update failed: {}", updated.error());
  } else if (*updated) {
    LOG(INFO) << "Rules updated successfully during initialization.";
  }
  return updater;
}

}  // namespace vx::processanalysis
