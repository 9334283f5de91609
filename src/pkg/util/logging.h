#pragma once
// The process-wide logger: glog's LOG()/VLOG() macros with our own sink, which
// owns the line layout and the rotating log file. Nothing else formats or
// rotates log lines.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <glog/logging.h>

#include "pkg/util/clock.h"
#include "pkg/util/error.h"
#include "pkg/util/thread_annotations.h"

namespace vx::logging {

struct RotationOptions {
  std::filesystem::path file = "/var/log/vantrixo-process-analysis/process_analysis.log";
  uint64_t max_bytes = 5ull * 1024 * 1024;
  int max_backups = 7;
  std::chrono::hours max_age{24 * 7};
  bool compress = true;
};

// Size-based rotation: a write that would take the file past max_bytes first
// renames it to "<stem>-YYYY-MM-DDTHH-MM-SS.mmm<ext>" (UTC) and starts a new
// one; backups are gzip-compressed and pruned by count and age on a
// background thread so a logging call never waits for compression.
class RotatingFileWriter {
 public:
  explicit RotatingFileWriter(RotationOptions options, SystemClock now = RealSystemClock());
  ~RotatingFileWriter();
  RotatingFileWriter(const RotatingFileWriter&) = delete;
  RotatingFileWriter& operator=(const RotatingFileWriter&) = delete;

  [[nodiscard]] Status Write(std::string_view data);
  void Flush();
  // Blocks until pending compression and pruning are done (tests, shutdown).
  void WaitForMaintenance();

  // Name of a backup taken at `t`, e.g. process_analysis-2024-05-01T10-20-30.123.log
  [[nodiscard]] static std::string BackupName(const std::filesystem::path& file,
                                              std::chrono::system_clock::time_point t);

 private:
  Status OpenLocked() REQUIRES(mu_);
  Status RotateLocked() REQUIRES(mu_) EXCLUDES(maint_mu_);
  void MaintenanceLoop();
  void Maintain();

  const RotationOptions options_;
  const SystemClock now_;
  const std::string name_;  // the file's name in its directory
  std::string dir_error_;   // why the directory could not be opened; set once, before any thread starts
  // The file's directory, opened once; every file operation goes through it.
  const int dir_fd_;
  Mutex mu_;
  FILE* file_ GUARDED_BY(mu_) = nullptr;
  uint64_t size_ GUARDED_BY(mu_) = 0;
  // A replacement file keeps the rotated file's mode. Others never read the
  // log: it holds the titles and paths of every user.
  mode_t mode_ GUARDED_BY(mu_) = 0640;

  Mutex maint_mu_;
  CondVar maint_cv_;
  bool maint_pending_ GUARDED_BY(maint_mu_) = false;
  bool maint_busy_ GUARDED_BY(maint_mu_) = false;
  bool maint_stop_ GUARDED_BY(maint_mu_) = false;
  std::thread maint_thread_;
};

// Escaping. Control characters in a message are written escaped by the sink
// (line feed "\n", carriage return "\r", tab "\t", others "\xHH"), so text
// that users control (titles, paths, code) can never start a line of the log.
// Beyond ASCII, the C1 controls (U+0080 to U+009F), the line and paragraph
// separators U+2028 and U+2029, and every byte that is not part of
// well-formed UTF-8 are escaped byte by byte as "\xHH" too.
// A message whose own layout has line breaks (a heading, indented JSON, a
// stack trace) writes them with kLineBreak or Layout; only those stay line
// breaks.
struct LineBreak {};
inline constexpr LineBreak kLineBreak{};
std::ostream& operator<<(std::ostream& os, LineBreak);
// Text whose line feeds are all layout: the system's own multi-line texts,
// and JSON, whose writer escapes the line feeds of the values in it.
struct Layout {
  std::string_view text;
};
std::ostream& operator<<(std::ostream& os, Layout layout);

// `message` with its control characters escaped, except the line feeds at
// the offsets in `breaks`.
[[nodiscard]] std::string EscapeControl(std::string_view message, const std::vector<size_t>& breaks = {});

// The message a sink was given (in its send()), escaped with the line breaks
// recorded for it on this thread, which are then forgotten. The daemon's sink
// writes every message through it.
[[nodiscard]] std::string TakeEscapedMessage(const char* message, size_t length);

// One log line: "I0501 10:20:30.123456    1234 file.cc:42] message\n".
[[nodiscard]] std::string FormatLine(google::LogSeverity severity, const std::tm& local_time, int32_t usec, int pid,
                                     std::string_view base_file, int line, std::string_view message);

// Initialises glog with our sink in place of glog's own files and stderr output.
// Until UseLogFile succeeds, every line goes to standard error.
void Init(const char* argv0);
// Routes log lines to the rotating file; error lines are also copied to stderr.
[[nodiscard]] Status UseLogFile(const RotationOptions& options);
// Applies the "logtostderr"/"alsologtostderr" settings after the command line
// is parsed.
void ApplyStderrFlags();
void Flush();

// Writes to the log file that failed (a full disk, a removed directory):
// counted, the last error kept, and said once on standard error per outage.
struct WriteFailures {
  uint64_t count = 0;
  std::string lastError;  // empty before the first failure
  int64_t lastAtUnix = 0;
  bool failing = false;  // the last write failed
};
[[nodiscard]] WriteFailures LogWriteFailures();
// Counts a failed write of the log file (the sink calls it; tests may too).
// Answers true when it begins an outage: the one failure to say.
bool CountWriteFailure(const std::string& error, int64_t nowUnix);
void CountWriteSuccess();

// Lines held back because they repeat what was already said (the same group
// at every scan, the same outage every few seconds), counted by what they say.
void CountRepeat(std::string_view line);
[[nodiscard]] std::map<std::string, uint64_t, std::less<>> RepeatsHeldBack();

// Lets a line that recurs while a condition lasts through once per
// `interval`; the same text in between is held back and counted under
// `line`. Another text (another condition) goes through at once.
class Throttle {
 public:
  Throttle(std::string line, std::chrono::steady_clock::duration interval)
      : line_(std::move(line)), interval_(interval) {}
  [[nodiscard]] bool Allow(std::string_view text,
                           std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

 private:
  const std::string line_;
  const std::chrono::steady_clock::duration interval_;
  Mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> last_ GUARDED_BY(mu_);
  std::string lastText_ GUARDED_BY(mu_);
};

}  // namespace vx::logging
