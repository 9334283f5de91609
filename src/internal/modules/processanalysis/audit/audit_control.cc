/*
 * Gets the audit daemon and its dispatcher plugin running and keeps execve rules in the kernel for
 * vetted interpreter files. Install is the full path: packages first, then the plugin directory is
 * chosen again, the plugin file is edited and the daemon restarted, and last LoadProcessPaths
 * searches interpreters and adds their rules. External tools run through runner_, and which rules
 * exist is read back from the text of auditctl -l. confMu_ guards the plugin paths, rulesMu_ the
 * watched files and their counters; the search and apply steps expect rulesMu_ to be held by their
 * caller.
 */
#include "internal/modules/processanalysis/audit/audit_control.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <glog/logging.h>

#include "internal/modules/processanalysis/audit/audit_parse.h"
#include "internal/modules/processanalysis/scan/interpreter_registry.h"
#include "pkg/common/files.h"
#include "pkg/util/json_file.h"
#include "pkg/util/write_all.h"

namespace vx::processanalysis {

namespace {

// In bytes; a line of exactly 65536 still passes, and one longer line fails the whole find result.
constexpr size_t kMaxFindLine = size_t{64} * 1024;

// Missing means "no such file"; any other failure to look counts as present.
bool PathMayExist(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) return true;
  // ENOTDIR is a missing file too: a parent in the path is not a directory. EACCES, for one,
  // counts as present.
  return errno != ENOENT && errno != ENOTDIR;
}

// The views point into `text`, which must outlive them. Empty lines inside are kept and a final
// line feed adds none: "a\r\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    start = end + 1;
  }
  return out;
}

// Splits at spaces and tabs only, so a line feed stays part of its word and the caller has to trim
// it. The views point into `line`.
std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    // Trailing blanks end the scan with an empty word, which is dropped here.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::string JoinArgs(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

}  // namespace

// Replaces existing files only: the mode and owner to keep come from the target, so a missing one
// is an error. Until the rename the target is untouched, and a failure after the temporary file is
// made removes that file again.
Status ReplaceFileContent(const std::string& path, std::string_view content) {
  // Write through a link to its target, so the link stays.
  std::string target = path;
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    target = real;
    std::free(real);
  }
  struct stat st{};
  if (::stat(target.c_str(), &st) != 0) return Fail("error while writing file: {}: {}", target, ErrnoText(errno));
  // The dispatcher loads every *.conf of the directory: the temporary name must not look like one.
  std::string tmp = (std::filesystem::path(target).parent_path() / ".vx-plugin-XXXXXX").string();
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return Fail("error while writing file: {}: {}", target, ErrnoText(errno));
  UniqueFd guard(fd);
  auto fail = [&](const char* what) {
    // Saved first, because unlink may overwrite errno.
    const int err = errno;
    ::unlink(tmp.c_str());
    return Fail("error while writing file: {}: {}: {}", target, what, ErrnoText(err));
  };
  if (!WriteAll(fd, content)) return fail("write");
  // mkostemp creates the file with mode 0600, so the target's permission bits are put back:
  // st_mode 0100640 masked with 07777 gives 0640.
  if (::fchmod(fd, st.st_mode & 07777) != 0) return fail("chmod");
  // EPERM is tolerated: a caller without the right to give files away still gets its content
  // written, under its own ownership.
  if (::fchown(fd, st.st_uid, st.st_gid) != 0 && errno != EPERM) return fail("chown");
  // The data must be on disk before the rename, or a crash could leave the target's name on an
  // empty or partial file.
  if (::fsync(fd) != 0) return fail("fsync");
  // Released from the guard so the descriptor is closed once, and closed by hand so that a late
  // write error is still seen before the rename.
  if (::close(guard.release()) != 0) return fail("close");
  // Both names are in one directory, so the rename is atomic: a reader opens either the old
  // content or the new.
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail("rename");
  return Ok();
}

// The body may already run whereis through runner_, so it relies on options_ and runner_ being set
// in the initialiser list.
AuditControl::AuditControl(CommandRunner& runner, PackageManager& packages,
                           std::shared_ptr<const ProcessTable> processes, std::vector<std::string> processPaths,
                           const std::string& confFile, bool isPythonProcessEnabled, Options options)
    : IsPythonProcessEnabled(isPythonProcessEnabled),
      options_(std::move(options)),
      runner_(runner),
      packages_(packages),
      processes_(std::move(processes)),
      configured_(std::move(processPaths)) {
  SetupAuditLocations(confFile);
}

// ---- Packages and the plugin file ----------------------------------------------

std::string AuditControl::AudispConfDir() const {
  MutexLock lock(confMu_);
  return audispConfDir_;
}
std::string AuditControl::AudispConf() const {
  MutexLock lock(confMu_);
  return audispConf_;
}
std::string AuditControl::ConfFile() const {
  MutexLock lock(confMu_);
  return confFile_;
}

void AuditControl::SetupAuditLocations(const std::string& confFile) {
  {
    MutexLock lock(confMu_);
    confFile_ = confFile;
  }
  setupAudispConfDir();
}

// On false the earlier choice stays as it was. The file is looked up before confMu_ is taken;
// directory and full path are then set under one hold.
bool AuditControl::CheckConfDir(const std::string& confDir, const std::string& confFile) {
  const std::string joined = (std::filesystem::path(confDir) / confFile).string();
  if (!FileExists(joined)) return false;
  MutexLock lock(confMu_);
  audispConfDir_ = confDir;
  audispConf_ = joined;
  return true;
}

// Tries the configured directories in order, and runs whereis only when none of them holds the
// file. The fallback is stored without a check, so the path may name no file; InstallPlugin then
// reports it as not found.
void AuditControl::setupAudispConfDir() {
  const std::string file = ConfFile();
  for (const auto& dir : options_.conf_dirs) {
    if (CheckConfDir(dir, file)) return;
  }
  if (auto dir = findAuditLocation(); dir && CheckConfDir(*dir, file)) return;
  const std::string fallback = options_.conf_dirs.empty() ? "/etc/audisp/plugins.d" : options_.conf_dirs.front();
  MutexLock lock(confMu_);
  audispConfDir_ = fallback;
  audispConf_ = (std::filesystem::path(fallback) / file).string();
}

// Takes the first word containing "/etc". From "audit: /etc/audit /usr/share/audit" the word
// "audit:" is passed over and the answer is "/etc/audit/plugins.d".
Result<std::string> AuditControl::findAuditLocation() {
  auto r = runner_.Run({options_.whereis, "audit"});
  if (!r.ok()) return Fail("error running whereis command: {}", *r.error);
  for (auto word : Words(r.out)) {
    // whereis may end its last word with the line feed.
    while (!word.empty() && (word.back() == '\n' || word.back() == '\r')) word.remove_suffix(1);
    if (word.find("/etc") != std::string_view::npos) return fmt::format("{}/plugins.d", word);
  }
  return Fail("audit directory not found");
}

Status AuditControl::InstallMissing(const PackageNames& p) {
  if (packages_.IsPackageInstalled(p.apt, p.yum)) return Ok();
  LOG(INFO) << p.title << " package not installed, installing...";
  if (auto st = packages_.InstallPackage(p.apt, p.yum); !st) {
    LOG(INFO) << "Error: Error installing " << p.lower << " package: " << st.error();
    return st;
  }
  LOG(INFO) << p.title << " package installed";
  return Ok();
}

Status AuditControl::InstallAuditD(const std::string& confFile) {
  LOG(INFO) << "Checking AuditD package";
  if (auto st = InstallMissing({"auditd", "audit", "AuditD", "auditd"}); !st) return st;
  if (auto st = InstallMissing({"audispd-plugins", "audispd-plugins", "Audispd Plugins", "audispd plugins"}); !st) {
    return st;
  }
  LOG(INFO) << "AuditD package already installed";
  // The packages may only now have created the plugin directory, so the choice made in the
  // constructor is made again.
  SetupAuditLocations(confFile);
  return Ok();
}

// Filters by name alone; type, owner and permissions are left to CheckInterpreterFile.
Result<std::vector<std::string>> AuditControl::FindInterpreterFiles(const std::string& findPath,
                                                                    std::string_view namePattern) {
  // Running interpreters are not taken from process listings here: the first
  // word of a command line is whatever its user made it.
  const std::string where = findPath.empty() ? "/usr/bin" : findPath;
  auto r = runner_.Run({options_.find, where, "-name", std::string(namePattern)});
  if (!r.ok()) return Fail("find error: {}", *r.error);
  std::vector<std::string> out;
  for (auto line : Lines(r.out)) {
    if (line.size() > kMaxFindLine) return Fail("find error: line too long");
    if (!line.empty()) out.emplace_back(line);
  }
  return out;
}

Status AuditControl::RunService(const char* action) {
  auto r = runner_.Run({options_.service, "auditd", action}, CombinedOutput());
  if (!r.ok()) return Fail("error running service auditd {} command: {}", action, *r.error);
  if (std::string_view(action) == "status") LOG(INFO) << "Auditd status: " << r.out;
  return Ok();
}

Status AuditControl::Restart() { return RunService("restart"); }
Status AuditControl::Reload() { return RunService("reload"); }
Status AuditControl::GetAuditdStatus() { return RunService("status"); }

bool AuditControl::IsRunning() {
  auto r = runner_.Run({options_.service, "auditd", "status"}, CombinedOutput());
  if (!r.ok()) {
    LOG(INFO) << "Error: error running service auditd status command: " << *r.error;
    return false;
  }
  return r.out.find("running") != std::string::npos;
}

// ---- Interpreter files and their rules -------------------------------------------

Result<InterpreterFile> CheckInterpreterFile(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return Fail("{}: {}", path, ErrnoText(errno));
  const std::string canonical = real;
  std::free(real);
  // Nothing but a regular file is opened (a device may act on being opened).
  struct stat named{};
  if (::lstat(canonical.c_str(), &named) != 0) return Fail("{}: {}", canonical, ErrnoText(errno));
  if (!S_ISREG(named.st_mode)) return Fail("{}: not a regular file", canonical);
  // O_NOFOLLOW refuses a link put in place since realpath, and O_NONBLOCK keeps the open from
  // hanging should a FIFO have appeared there.
  const int fd = ::open(canonical.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return Fail("{}: {}", canonical, ErrnoText(errno));
  UniqueFd file(fd);
  struct stat st{};
  if (::fstat(fd, &st) != 0) return Fail("{}: {}", canonical, ErrnoText(errno));
  // Device and inode must match what lstat saw; a difference means the name was given to another
  // file between the two calls.
  if (!S_ISREG(st.st_mode) || st.st_dev != named.st_dev || st.st_ino != named.st_ino) {
    return Fail("{}: not a regular file, or replaced while examined", canonical);
  }
  if (st.st_uid != 0) return Fail("{}: not owned by root", canonical);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return Fail("{}: writable by group or others", canonical);
  if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) return Fail("{}: not executable", canonical);
  char magic[4] = {};
  // The literal is split because E is a hex digit: written as one, the escape would run on into
  // it. A file shorter than four bytes fails the length comparison.
  if (::pread(fd, magic, sizeof magic, 0) != static_cast<ssize_t>(sizeof magic) || std::memcmp(magic,
                                                                                               "\x7f"
                                                                                               "ELF",
                                                                                               sizeof magic) != 0) {
    return Fail("{}: not an ELF executable", canonical);
  }
  // Every directory above it: a user who could rename entries there could
  // put another file under the watched name.
  for (std::filesystem::path dir = std::filesystem::path(canonical).parent_path();; dir = dir.parent_path()) {
    struct stat d{};
    if (::lstat(dir.c_str(), &d) != 0) return Fail("{}: {}", dir.string(), ErrnoText(errno));
    if (!S_ISDIR(d.st_mode) || d.st_uid != 0 ||
        ((d.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (d.st_mode & S_ISVTX) == 0)) {
      return Fail("{}: directory {} may be changed by others than root", canonical, dir.string());
    }
    // The root is checked before leaving. Its parent is itself, so without this break the loop
    // would not end.
    if (dir == dir.root_path() || !dir.has_parent_path()) break;
  }
  return InterpreterFile{canonical, st.st_dev, st.st_ino};
}

std::vector<std::string> AuditControl::ProcessPaths() const {
  MutexLock lock(rulesMu_);
  std::vector<std::string> out;
  out.reserve(watched_.size());
  for (const auto& w : watched_) out.push_back(w.path);
  return out;
}

AuditControl::RulesStatus AuditControl::GetRulesStatus() const {
  RulesStatus r;
  // ProcessPaths takes and releases rulesMu_ itself, so it is called before the lock below.
  r.files = ProcessPaths();
  MutexLock lock(rulesMu_);
  r.in_place = rulesInPlace_;
  r.cap_reached = capReached_;
  return r;
}

// The order matters: the plugin file comes with the packages, and InstallPlugin needs the path
// that InstallAuditD has just settled. A failed step ends the installation before the later ones.
Status AuditControl::Install() {
  VLOG(2) << "Auditd install: running InstallAuditD...";
  if (auto st = InstallAuditD(ConfFile()); !st) {
    LOG(INFO) << "Error: installing auditd: " << st.error();
    return st;
  }
  VLOG(2) << "Auditd install: running InstallPlugin...";
  if (auto st = InstallPlugin(); !st) {
    LOG(INFO) << "Error: installing auditd plugin: " << st.error();
    return st;
  }
  VLOG(2) << "Auditd install: running LoadProcessPaths...";
  LoadProcessPaths();
  VLOG(2) << "Auditd install: done";
  return Ok();
}

// Collects candidate names from the configuration, from find and from running processes, in that
// order, then vets each one. Order counts once max_watched_files is near: earlier names take the
// remaining places. Files already in watched_ stay, so repeated passes only add.
void AuditControl::SearchInterpreters() {
  // Read once, so a switch during the pass cannot apply to some families and not to others.
  const bool python = IsPythonProcessEnabled;
  std::vector<std::string> names = configured_;
  for (const auto& family : InterpreterFamilies()) {
    if (!IsWatched(family, python)) continue;
    for (const auto pattern : family.auditFindNames) {
      // A failed find costs only this pattern's results; the other sources still count.
      if (auto found = FindInterpreterFiles(options_.find_path, pattern)) {
        names.insert(names.end(), found->begin(), found->end());
      }
    }
  }
  if (processes_) {
    // The executable a process runs, never the name it calls itself; only
    // the exe link is read of the processes that run something else.
    const auto interpreter = [python](int64_t /*pid*/, std::string_view exe) {
      if (exe.empty() || exe.find("vantrixo-python-vorn") != std::string_view::npos) return false;
      const size_t slash = exe.rfind('/');
      // The name after the last slash is compared: "/usr/bin/php8.2" is judged as "php8.2".
      return IsAuditedName(slash == std::string_view::npos ? exe : exe.substr(slash + 1), python);
    };
    for (auto& p : processes_->ListWhere(interpreter)) names.push_back(std::move(p.exe));
  }
  std::set<std::string, std::less<>> seen;
  for (const auto& name : names) {
    // Drops equal spellings before the costlier file check; different names of one file are caught
    // further down.
    if (!seen.insert(name).second) continue;
    auto file = CheckInterpreterFile(name);
    if (!file) {
      // Names that do not exist are passed over silently, as a configured path need not be present
      // on each host.
      if (PathMayExist(name)) VLOG(2) << "No audit rules for " << name << ": " << file.error();
      continue;
    }
    // If /usr/bin/php links to /usr/bin/php8.2 and both are found, the second resolves to the same
    // path and is skipped. Device and inode catch hard links, whose paths differ.
    const bool known = std::any_of(watched_.begin(), watched_.end(), [&](const InterpreterFile& w) {
      return w.path == file->path || (w.dev == file->dev && w.ino == file->ino);
    });
    if (known) continue;
    if (watched_.size() >= options_.max_watched_files) {
      // capReached_ is not reset here, so later passes do not repeat the warning.
      if (!capReached_) {
        LOG(WARNING) << "Error: audit rules are kept for at most " << options_.max_watched_files
                     << " interpreter files; " << file->path << " and any further ones are not watched";
      }
      capReached_ = true;
      continue;
    }
    watched_.push_back(std::move(*file));
  }
}

// Empty when the command fails, which differs from an empty listing: ApplyRules then takes every
// rule as missing, while RemovePlugin removes none.
std::optional<std::string> AuditControl::ListRules() {
  auto r = runner_.Run({options_.auditctl, "-l"}, CombinedOutput());
  if (!r.ok()) return std::nullopt;
  return std::move(r.out);
}

namespace {

// The listing form of the first rule of `path`.
std::string ListedRule(const std::string& path) {
  return fmt::format("-a always,exit -F arch=b64 -S execve -F path={} -F key={}", path, kAuditRuleKey);
}

// Paths whose first rule (with our key) a listing shows.
std::vector<std::string> ListedPaths(std::string_view listing) {
  const std::string head = "-a always,exit -F arch=b64 -S execve -F path=";
  const std::string tail = fmt::format(" -F key={}", kAuditRuleKey);
  std::vector<std::string> out;
  for (auto line : Lines(listing)) {
    if (!line.starts_with(head) || !line.ends_with(tail)) continue;
    // What is left between head and tail is the path, such as /usr/bin/php8.2.
    out.emplace_back(line.substr(head.size(), line.size() - head.size() - tail.size()));
  }
  return out;
}

}  // namespace

// With three watched files, two of them listed, and the third added successfully, missing is 1 and
// rulesInPlace_ becomes 3; if the addition fails it stays at 2.
void AuditControl::ApplyRules() {
  const auto listing = ListRules();
  size_t missing = 0, inPlace = 0;
  for (const auto& w : watched_) {
    if (listing && listing->find(ListedRule(w.path)) != std::string::npos) {
      ++inPlace;
      continue;
    }
    ++missing;
    if (RunRuleCommands("-a", w.path, true)) {
      LOG(INFO) << "Auditd rule added: " << w.path;
      ++inPlace;
    }
  }
  rulesInPlace_ = inPlace;
  if (missing > 0) LOG(INFO) << "Adding auditd rules for " << missing << " paths (PHP/Python + config process_names)";
}

// rulesMu_ is held while find and auditctl run, so ProcessPaths and GetRulesStatus wait until the
// pass is over.
void AuditControl::LoadProcessPaths() {
  MutexLock lock(rulesMu_);
  SearchInterpreters();
  ApplyRules();
}

void AuditControl::RestoreRules() {
  MutexLock lock(rulesMu_);
  ApplyRules();
}

Status AuditControl::InstallPlugin() {
  const std::string conf = AudispConf();
  if (!FileExists(conf)) return Fail("audisp conf file not found: {}", conf);
  auto content = GetContent(conf);
  if (!content) return Fail(content.error());
  // A file without this text is left unwritten, but the daemon is restarted all the same.
  if (const size_t pos = content->find("active = no"); pos != std::string::npos) {
    content->replace(pos, std::string_view("active = no").size(), "active = yes");
    if (auto st = ReplaceFileContent(conf, *content); !st) return st;
  }
  LOG(INFO) << "Auditd plugin installed";
  return Restart();
}

Status AuditControl::RemovePlugin() {
  {
    MutexLock lock(rulesMu_);
    // Every rule of our key the kernel holds: the watched files', and any a
    // daemon that did not stop cleanly left behind.
    if (const auto listing = ListRules()) {
      std::set<std::string, std::less<>> paths;
      for (const auto& w : watched_) paths.insert(w.path);
      for (auto& p : ListedPaths(*listing)) paths.insert(std::move(p));
      for (const auto& p : paths) {
        // Watched files without a listed rule are skipped, so no delete command is run for them.
        if (listing->find(ListedRule(p)) == std::string::npos) continue;
        if (RunRuleCommands("-d", p, false)) LOG(INFO) << "Auditd rule removed: " << p;
      }
    }
    rulesInPlace_ = 0;
  }
  const std::string conf = AudispConf();
  // Without a plugin file there is nothing to switch off, and the daemon is not restarted.
  if (!FileExists(conf)) return Ok();
  auto content = GetContent(conf);
  if (!content) return Fail(content.error());
  if (const size_t pos = content->find("active = yes"); pos != std::string::npos) {
    content->replace(pos, std::string_view("active = yes").size(), "active = no");
    if (auto st = ReplaceFileContent(conf, *content); !st) return st;
  }
  LOG(INFO) << "Auditd plugin removed";
  return Restart();
}

// Four commands per file: path= and exe= for arch=b64, then both for arch=b32. The first of them
// is the rule ListedRule looks for, standing for the whole set.
std::vector<std::vector<std::string>> AuditControl::RuleCommands(const char* op, const std::string& path) const {
  std::vector<std::vector<std::string>> out;
  for (const char* arch : {"arch=b64", "arch=b32"}) {
    for (const char* field : {"path=", "exe="}) {
      out.push_back(
          {options_.auditctl, op, "always,exit", "-F", arch, "-F", field + path, "-S", "execve", "-k", kAuditRuleKey});
    }
  }
  return out;
}

// A failed command does not stop the rest. With logFailures the command line that failed is
// logged, not its output.
bool AuditControl::RunRuleCommands(const char* op, const std::string& path, bool logFailures) {
  bool any = false;
  for (const auto& argv : RuleCommands(op, path)) {
    if (runner_.Run(argv, CombinedOutput()).ok()) {
      any = true;
    } else if (logFailures) {
      LOG(INFO) << JoinArgs(argv);
    }
  }
  return any;
}

bool AuditControl::ExistRule(const std::string& path) {
  const auto listing = ListRules();
  return listing && listing->find(ListedRule(path)) != std::string::npos;
}

// A missing file gets no rule and is no error. Failed commands show only in the log, since the
// answer is Ok on each path; ExistRule tells whether the rule is there.
Status AuditControl::AddRule(const std::string& path) {
  if (!PathMayExist(path)) return Ok();
  if (ExistRule(path)) return Ok();
  if (RunRuleCommands("-a", path, true)) LOG(INFO) << "Auditd rule added: " << path;
  return Ok();
}

// Decides by the kernel's listing and not by watched_, so it also works for a path that was never
// watched.
Status AuditControl::RemoveRule(const std::string& path) {
  if (!ExistRule(path)) return Ok();
  if (RunRuleCommands("-d", path, false)) LOG(INFO) << "Auditd rule removed: " << path;
  return Ok();
}

}  // namespace vx::processanalysis
