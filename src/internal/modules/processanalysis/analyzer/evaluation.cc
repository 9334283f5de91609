#include "internal/modules/processanalysis/analyzer/evaluation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cctype>
#include <charconv>
#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>

#include <glog/logging.h>
#include <re2/re2.h>

#include "pkg/common/files.h"

namespace vx::processanalysis {
namespace {

namespace fs = std::filesystem;

constexpr char kReasonBinaryCode[] = "Running code contains binary code";
constexpr char kReasonNotFound[] = "Script and directory match not found. Skipping.";
constexpr char kReasonFileMissing[] = "File is missing, but directory matched";
constexpr char kReasonClean[] = "Process is clean. Skipping.";
constexpr char kReasonWhitelisted[] = "Process is whitelisted. Skipping.";
constexpr char kReasonUnknown[] = "Process is unknown. Skipping.";
constexpr char kReasonMalware[] = "Malware detected";
constexpr char kReasonCodeFileMissing[] = "Running code file is missing";
constexpr char kReasonCodeFileOld[] = "Running code file is older than 3 hours";

// Standard output and standard error together.
ExecOptions CombinedOutput() {
  ExecOptions o;
  o.combine_output = true;
  return o;
}

// Deeper than anything the module writes; bounds a hostile tree.
constexpr int kMaxWalkDepth = 64;

bool IsValidating(const GroupProcessInfo& group) {
  return !group.ProcessInfos.empty() && group.ProcessInfos.front().RuleType == kRuleTypeValidating;
}

std::string OsError(std::string_view op, const std::string& path, int err) {
  return fmt::format("{} {}: {}", op, path, ErrnoText(err));
}

// Words of a command line as `ps` shows it and as /proc holds it. Bytes that
// `ps` may print differently (control characters, non-ASCII, its own '?'
// replacement) separate words, so both forms give the same list.
std::vector<std::string> CommandWords(std::string_view text) {
  std::vector<std::string> words;
  std::string cur;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7f || c >= 0x80 || c == '?') {
      if (!cur.empty()) words.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(ch);
    }
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  return words;
}

// The listed command (possibly led by a column value that spilled into it)
// ends with the process's current arguments.
bool SameCommand(const std::string& cmdline, const std::string& listed) {
  if (listed.empty()) return true;
  const auto have = CommandWords(cmdline);
  const auto want = CommandWords(listed);
  if (have.empty() || have.size() > want.size()) return false;
  return std::equal(have.rbegin(), have.rend(), want.rbegin());
}

// "YYYY-MM-DD HH:MM:SS" as local time.
std::optional<std::chrono::system_clock::time_point> ParseLocalDateTime(const std::string& text) {
  static constexpr std::string_view kShape = "dddd-dd-dd dd:dd:dd";
  if (text.size() != kShape.size()) return std::nullopt;
  for (size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
    if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) return std::nullopt;
  }
  std::tm tm{};
  if (::strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm) == nullptr) return std::nullopt;
  tm.tm_isdst = -1;
  const time_t t = std::mktime(&tm);
  if (t == static_cast<time_t>(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(t);
}

std::chrono::system_clock::time_point MTimeOf(const struct stat& st) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                      std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

Status DatabaseScanResultStore::BulkInsertProcessInfos(const std::vector<std::shared_ptr<GroupProcessInfo>>& groups) {
  auto inserted = db_.BulkInsertProcessInfos(groups);
  if (!inserted) return Fail(inserted.error());
  return Ok();
}

Result<int64_t> DatabaseScanResultStore::GetScanResult(const std::string& userName, const std::string& md5,
                                                       int64_t size) {
  auto row = db_.GetProcessInfo(userName, md5, size);
  if (!row) return Fail(row.error());
  return row->ScanResult;
}

ResultEvaluation::ResultEvaluation(ScanResultStore& store, CommunicationHandler& handler, std::string runningCodesDir,
                                   EvaluationOptions options)
    : store_(store),
      handler_(handler),
      runningCodesDir_(std::move(runningCodesDir)),
      options_(std::move(options)),
      runner_(options_.runner != nullptr ? *options_.runner : DefaultRunner()) {}

ResultEvaluation::~ResultEvaluation() {
  std::vector<std::shared_ptr<Task>> tasks;
  {
    std::lock_guard lock(tasksMu_);
    stopping_ = true;
    tasks = std::move(delayedTouches_);
    if (checkTask_) tasks.push_back(std::move(checkTask_));
    if (cleanTask_) tasks.push_back(std::move(cleanTask_));
  }
  for (auto& t : tasks) t->Stop();
}

void ResultEvaluation::StartBackgroundLoops() {
  // A loop must survive anything one round throws: the task would end for good.
  auto guarded = [](const char* name, std::function<void()> round) {
    return [name, round = std::move(round)](Task&) -> Status {
      try {
        round();
      } catch (const std::exception& e) {
        LOG(INFO) << "Error: " << name << ": " << e.what();
      }
      return Ok();
    };
  };
  std::lock_guard lock(tasksMu_);
  if (stopping_ || checkTask_) return;
  checkTask_ = runTimer(kCheckRunningCodesInterval, true,
                        guarded("CheckRunningCodes", [this] { CheckRunningCodes(); }), options_.tickers);
  cleanTask_ = runTimer(kCleanRunningCodesInterval, true,
                        guarded("CleanRunningCodesDir", [this] { CleanRunningCodesDir(); }), options_.tickers);
}

std::shared_ptr<ResultEvaluation> NewResultEvaluation(ScanResultStore& store, CommunicationHandler& handler,
                                                     EvaluationOptions options) {
  const RunningCodesDir dir = GetRunningCodesDir(options.runningCodesDir);
  if (dir.error) LOG(INFO) << "Error: while getting running codes directory: " << *dir.error;
  auto evaluation = std::make_shared<ResultEvaluation>(store, handler, dir.path, std::move(options));
  evaluation->StartBackgroundLoops();
  return evaluation;
}

// ---------------------------------------------------------------------------
// Decision

void ResultEvaluation::EvaluateResult(const GroupedMap& groups) {
  // Stamps first, as close to the listing as possible: a kill later on must
  // hit the process that was listed, not one that took over its id.
  std::map<const GroupProcessInfo*, ProcessStamps> stamps;
  for (const auto& [user, scripts] : groups) {
    for (const auto& [script, group] : scripts) {
      if (group && !IsValidating(*group)) stamps[group.get()] = TakeStamps(*group);
    }
  }

  SaveInCache(groups);

  for (const auto& [user, scripts] : groups) {
    for (const auto& [script, group] : scripts) {
      if (!group) continue;
      if (IsValidating(*group)) {
        const int64_t pid = group->ProcessInfos.front().Pid;
        std::lock_guard lock(mu_);
        if (!sentValidatingPids_.insert(pid).second) continue;
      }
      EvaluateGroup(*group, stamps[group.get()]);
    }
  }
}

void ResultEvaluation::SaveInCache(const GroupedMap& groups) {
  std::vector<std::shared_ptr<GroupProcessInfo>> all;
  for (const auto& [user, scripts] : groups) {
    for (const auto& [script, group] : scripts) {
      if (group) all.push_back(group);
    }
  }
  if (all.empty()) return;
  if (auto saved = store_.BulkInsertProcessInfos(all); !saved) {
    LOG(INFO) << "Error: while bulk insert process infos: " << saved.error();
  }
}

void ResultEvaluation::EvaluateGroup(GroupProcessInfo& group, const ProcessStamps& stamps) {
  if (!group.RunningCode.empty()) {
    EvaluateRunningCode(group, stamps);
    return;
  }
  if (group.FullPath == kFullPathNotFound) {
    group.Reason = kReasonNotFound;
    return;
  }
  if (group.FileMissing) {
    const std::string line = group.ProcessInfos.empty() ? "" : group.ProcessInfos.front().ProcessLine;
    LOG(INFO) << fmt::format(
        "\nIN-MEMORY PHP hack detected! Path from process title: {}. \nFile is missing, but directory matched. "
        "\nFull process line was: [{}]",
        group.Script, line);
    group.Reason = kReasonFileMissing;
    KillProc(group, stamps);
    return;
  }
  const auto verdict = store_.GetScanResult(group.UserName, group.Md5, group.Size);
  if (!verdict) {
    InspectingProc(group);
    return;
  }
  switch (*verdict) {
    case kScanResultClean:
      group.Reason = kReasonClean;
      LOG(INFO) << fmt::format("Process is clean. Skipping. UserName: [{}] Path: [{}]", group.UserName,
                               group.FullPath);
      return;
    case kScanResultWhitelisted:
      group.Reason = kReasonWhitelisted;
      LOG(INFO) << fmt::format("Process is whitelisted. Skipping. UserName: [{}] Path: [{}]", group.UserName,
                               group.FullPath);
      return;
    case kScanResultUnknown:
      group.Reason = kReasonUnknown;
      LOG(INFO) << fmt::format("Process is unknown. Skipping. UserName: [{}] Path: [{}] Size: [{}]",
                               group.UserName, group.FullPath, group.Size);
      return;
    case kScanResultMalware:
      group.Reason = kReasonMalware;
      LOG(INFO) << fmt::format("Malware detected. UserName: [{}] Path: [{}]", group.UserName, group.FullPath);
      hardTouch(group.FullPath);
      KillProc(group, stamps);
      return;
    default:
      InspectingProc(group);
      return;
  }
}

void ResultEvaluation::EvaluateRunningCode(GroupProcessInfo& group, const ProcessStamps& stamps) {
  const std::string fileName = runningCodesDir_ + "/" + Md5HashFromByte(group.RunningCode) + ".php";
  const std::string content = "<?php\n" + group.RunningCode + "\n";

  auto [found, program] = CheckRegexContent(content);
  uid_t owner = 0;
  if (found) {
    // The path comes from code the user handed to the interpreter. Only a
    // regular file of that same user is acted on: anything else (a system
    // program, a directory such as "/") would have root publish a signature of
    // it and kill every process that uses it.
    struct stat st{};
    const bool known = !group.ProcessInfos.empty();
    // System accounts (uid 1000 and below, root among them) never qualify,
    // as for kills.
    const bool usable = known && ::stat(program.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid > 1000 &&
                        static_cast<int64_t>(st.st_uid) == group.ProcessInfos.front().Uid;
    if (!usable) {
      LOG(INFO) << fmt::format(
          "Error: started program [{}] is not a regular file of the process's user; it is left alone", program);
      found = false;
    } else {
      owner = st.st_uid;
    }
  }

  if (found) {
    LOG(INFO) << fmt::format(
        "PHP hack detected! Path from process title: {}. \nRunning code contains binary code. \nMatched path: {}",
        group.Script, program);
    group.Reason = kReasonBinaryCode;
    auto output = handler_.signature().CreatePublishedSignature(program);
    if (!output) {
      LOG(INFO) << "Error: while creating signature: " << output.error();
      return;
    }
    LOG(INFO) << "Signature created successfully: " << *output;
    struct stat st{};
    if (::stat(program.c_str(), &st) == 0) group.EmbeddedBinary = program;
    KillProc(group, stamps);
    if (!IsValidating(group)) {
      (void)killProcessUsingFile(program);
      TouchStartedProgramLater(program, owner);
    }
    return;
  }

  struct stat existing{};
  if (::lstat(fileName.c_str(), &existing) == 0) return;
  if (!IsPrivateDirectory(runningCodesDir_)) {
    LOG(INFO) << "Error: while writing running code to file: " << runningCodesDir_
              << " is not a private directory of the daemon; it is not used";
    return;
  }
  // Exclusive and never through a link: the directory sits under /tmp.
  const int fd = ::open(fileName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0777);
  if (fd < 0) {
    if (errno == EEXIST) return;
    LOG(INFO) << "Error: while writing running code to file: " << OsError("open", fileName, errno);
    return;
  }
  const bool written = WriteAll(fd, content);
  const int writeErr = errno;
  const bool closed = ::close(fd) == 0;
  if (!written || !closed) {
    // A partial file would pass for an observed one next time.
    ::unlink(fileName.c_str());
    LOG(INFO) << "Error: while writing running code to file: "
              << OsError(written ? "close" : "write", fileName, written ? errno : writeErr);
    return;
  }
  LOG(INFO) << "Created running code file: " << fileName;
  group.RunningCodeFilePath = fileName;
  // The observation loop gets a copy of its own, so it never shares a group
  // with the pipeline call that built it.
  auto observed = std::make_shared<GroupProcessInfo>(group);
  std::lock_guard lock(mu_);
  runningCodesCache_.push_back(Observed{std::move(observed), stamps});
}

std::pair<bool, std::string> ResultEvaluation::CheckRegexContent(const std::string& content) {
  static const RE2 re("%3C%3Fphp%20%20%20run%28%22(.*?)%20%26%20%3E%20");
  re2::StringPiece match[2];
  if (!re.Match(content, 0, content.size(), RE2::UNANCHORED, match, 2)) return {false, ""};
  for (const auto& candidate : match) {
    const std::string text(candidate.data(), candidate.size());
    struct stat st{};
    if (!text.empty() && ::stat(text.c_str(), &st) == 0) return {true, text};
  }
  return {false, ""};
}

// ---------------------------------------------------------------------------
// Response

void ResultEvaluation::KillProc(const GroupProcessInfo& group, const ProcessStamps& stamps) {
  for (const auto& p : group.ProcessInfos) {
    if (p.RuleType == kRuleTypeValidating) {
      LOG(INFO) << fmt::format("Skipping process [{}] because it is a validating process", p.Pid);
      break;
    }
    if (p.Pid <= 1000 && p.Uid <= 1000) continue;
    if (p.Pid <= 1 || !StillListedProcess(p.Pid, stamps)) {
      LOG(INFO) << fmt::format("Process [{}] is gone or is no longer the listed process; it is not killed", p.Pid);
      continue;
    }
    LOG(INFO) << fmt::format("Killing process [{}]", p.Pid);
    std::vector<std::string> argv = options_.killCommand;
    argv.push_back(std::to_string(p.Pid));
    const ExecResult res = runner_.Run(argv, CombinedOutput());
    if (!res.out.empty()) LOG(INFO) << res.out;
    if (!res.ok()) {
      LOG(INFO) << "Error: Failed to kill process: " << *res.error;
    } else {
      LOG(INFO) << "Process killed successfully";
    }
  }
  handler_.SendIncidentKilled(group);
}

bool ResultEvaluation::killProcessUsingFile(const std::string& path) {
  // A relative name must never read as an option.
  const std::string arg = path.starts_with('/') ? path : "./" + path;
  const ExecResult res = runner_.Run({options_.fuserProgram, "-k", arg}, CombinedOutput());
  if (!res.ok()) {
    LOG(INFO) << "Error: Could not kill process using file: " << *res.error;
    return false;
  }
  LOG(INFO) << "Killed processes using file: " << path;
  return true;
}

void ResultEvaluation::InspectingProc(const GroupProcessInfo& group) {
  if (group.ProcessInfos.empty()) return;
  if (handler_.CreateSignature(group.ProcessInfos.front().Path)) handler_.SendIncidentInspecting(group);
}

void ResultEvaluation::TouchStartedProgramLater(const std::string& path, uid_t owner) {
  std::lock_guard lock(tasksMu_);
  if (stopping_) return;
  std::erase_if(delayedTouches_, [](const std::shared_ptr<Task>& t) { return !t->isRunning; });
  delayedTouches_.push_back(runTimer(
      kStartedProgramTouchDelay, false,
      [path, owner](Task&) -> Status {
        Touch(path, TouchRules{.noFollow = false, .owner = owner});
        return Ok();
      },
      options_.tickers));
}

// Never through a link: the path is a user's file.
void ResultEvaluation::hardTouch(const std::string& path) { Touch(path, TouchRules{.noFollow = true}); }

void ResultEvaluation::Touch(const std::string& path, const TouchRules& rules) {
  struct stat before{};
  if (::stat(path.c_str(), &before) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
    LOG(INFO) << "Error: File not found: " << path;
    return;
  }
  // O_NONBLOCK: opening a FIFO that slipped in must not hang the caller.
  const int flags = O_RDWR | O_CLOEXEC | O_NONBLOCK | (rules.noFollow ? O_NOFOLLOW : 0);
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd.valid()) {
    LOG(INFO) << "Error: while opening file: " << OsError("open", path, errno);
    return;
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) {
    LOG(INFO) << "Error: while getting file info: " << OsError("stat", path, errno);
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    LOG(INFO) << "Error: while getting file info: " << path << ": not a regular file";
    return;
  }
  if (rules.owner && st.st_uid != *rules.owner) {
    LOG(INFO) << "Error: while getting file info: " << path << ": owner changed";
    return;
  }
  std::string content;
  content.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      LOG(INFO) << "Error: while reading file: " << OsError("read", path, errno);
      return;
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  if (::lseek(fd.get(), 0, SEEK_SET) < 0) {
    LOG(INFO) << "Error: while seeking file: " << OsError("seek", path, errno);
    return;
  }
  if (!WriteAll(fd.get(), content)) {
    LOG(INFO) << "Error: while writing file: " << OsError("write", path, errno);
  }
}

// ---------------------------------------------------------------------------
// Process identity

std::optional<uint64_t> ResultEvaluation::ReadStartTicks(int64_t pid) const {
  std::ifstream in(fmt::format("{}/{}/stat", options_.procRoot, pid), std::ios::binary);
  if (!in) return std::nullopt;
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name (field 2) may hold blanks and parentheses; the fields
  // after its last ')' start with field 3.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  for (int i = 3; i <= 22; ++i) {
    if (!(fields >> field)) return std::nullopt;
  }
  uint64_t ticks = 0;
  const auto [ptr, ec] = std::from_chars(field.data(), field.data() + field.size(), ticks);
  if (ec != std::errc() || ptr != field.data() + field.size()) return std::nullopt;
  return ticks;
}

std::optional<std::string> ResultEvaluation::ReadCmdline(int64_t pid) const {
  std::ifstream in(fmt::format("{}/{}/cmdline", options_.procRoot, pid), std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

ProcessStamps ResultEvaluation::TakeStamps(const GroupProcessInfo& group) const {
  ProcessStamps stamps;
  for (const auto& p : group.ProcessInfos) {
    if (p.Pid <= 1 || stamps.contains(p.Pid)) continue;
    const auto first = ReadStartTicks(p.Pid);
    if (!first) continue;
    const auto cmdline = ReadCmdline(p.Pid);
    if (!cmdline || !SameCommand(*cmdline, p.Command)) {
      VLOG(2) << fmt::format("Process [{}] no longer runs the listed command", p.Pid);
      continue;
    }
    // The same start time on both sides of the command check: one process.
    if (ReadStartTicks(p.Pid) == first) stamps[p.Pid] = *first;
  }
  return stamps;
}

bool ResultEvaluation::StillListedProcess(int64_t pid, const ProcessStamps& stamps) const {
  const auto it = stamps.find(pid);
  if (it == stamps.end()) return false;
  return ReadStartTicks(pid) == it->second;
}

// ---------------------------------------------------------------------------
// Background loops

void ResultEvaluation::CheckRunningCodes() {
  const auto now = options_.clock();
  std::vector<Observed> taken;
  {
    std::lock_guard lock(mu_);
    taken.swap(runningCodesCache_);
  }
  std::vector<Observed> kept;
  for (auto& observed : taken) {
    GroupProcessInfo& group = *observed.group;
    const std::string& file = group.RunningCodeFilePath;
    struct stat st{};
    if (::lstat(file.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
      group.Reason = kReasonCodeFileMissing;
      KillProc(group, observed.stamps);
      continue;
    }
    const auto created = ParseLocalDateTime(group.CreatedAt);
    if (!created) {
      ::unlink(file.c_str());
      continue;
    }
    if (now - *created <= kObservationLimit) {
      Touch(file, TouchRules{.noFollow = true});
      kept.push_back(std::move(observed));
      continue;
    }
    LOG(INFO) << "Send file to API [" << file << "]";
    if (!group.ProcessInfos.empty()) group.ProcessInfos.front().Path = file;
    group.Reason = kReasonCodeFileOld;
    InspectingProc(group);
    ::unlink(file.c_str());
  }
  std::lock_guard lock(mu_);
  for (auto& o : kept) runningCodesCache_.push_back(std::move(o));
}

void ResultEvaluation::CleanRunningCodesDir() {
  const auto now = options_.clock();
  // Someone else's directory under the fixed name is left alone.
  if (!IsPrivateDirectory(runningCodesDir_)) {
    LOG(INFO) << "Error walking through RunningCodesDir: " << runningCodesDir_ << " is not a private directory";
    return;
  }
  // Entries are examined without following links: a link is removed as an
  // entry of its own and never entered.
  std::function<void(const std::string&, int)> walk = [&](const std::string& dir, int depth) {
    if (depth > kMaxWalkDepth) {
      LOG(INFO) << "Error walking through RunningCodesDir: " << dir << ": too deep";
      return;
    }
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
      LOG(INFO) << fmt::format("Error accessing file {}: {}", dir, ec.message());
      return;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      const std::string path = it->path().string();
      struct stat st{};
      if (::lstat(path.c_str(), &st) != 0) {
        LOG(INFO) << fmt::format("Error accessing file {}: {}", path, ErrnoText(errno));
        continue;
      }
      if (S_ISDIR(st.st_mode)) {
        walk(path, depth + 1);
        continue;
      }
      if (now - MTimeOf(st) > kIdleFileLimit && ::unlink(path.c_str()) != 0 && errno != ENOENT) {
        LOG(INFO) << fmt::format("Failed to remove old file {}: {}", path, OsError("remove", path, errno));
      }
    }
    if (ec) LOG(INFO) << fmt::format("Error accessing file {}: {}", dir, ec.message());
  };
  struct stat root{};
  if (::lstat(runningCodesDir_.c_str(), &root) != 0) {
    LOG(INFO) << fmt::format("Error accessing file {}: {}", runningCodesDir_, ErrnoText(errno));
    return;
  }
  if (!S_ISDIR(root.st_mode)) return;
  walk(runningCodesDir_, 0);
}

std::vector<GroupProcessInfo> ResultEvaluation::ObservedGroups() const {
  std::lock_guard lock(mu_);
  std::vector<GroupProcessInfo> out;
  out.reserve(runningCodesCache_.size());
  for (const auto& o : runningCodesCache_) out.push_back(*o.group);
  return out;
}

}  // namespace vx::processanalysis
