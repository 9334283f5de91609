#pragma once
// The options an administrator runs by hand next to the daemon: they print
// and exit without starting it, and change nothing on the host.

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

namespace vx::app {

// The configuration files the one-shot commands read: the daemon's own by
// default, or others given on the command line (a staged copy, a test).
struct ConfigFiles {
  std::string mainJson = "/var/lib/vantrixo/main.json";
  std::string moduleJson{};  // empty: config/ProcessAnalysis.json in main.json's varDir
  std::string rulesJson{};   // empty: ProcessAnalysis/rules.json in main.json's varDir
};

// -check-config: every unknown key (with the nearest known one), every value
// of the wrong type (with its key path) and every rule that cannot work, in
// main.json, the module configuration and the rules file. Returns 0, or 1
// when any of them holds an error.
int CheckConfigCommand(const ConfigFiles& files, std::ostream& out);

// -test-rules FILE [TITLE...]: decides each title with the rules of FILE and
// the exclusions of the current module configuration and prints the result;
// without titles on the command line they are read from `in`, one per line,
// unless `in` is a terminal (`readInput` false). A title may also be a line of
// `ps aux`. Returns 0 when FILE is a valid rules file, 1 otherwise.
int TestRulesCommand(const std::string& file, std::vector<std::string> titles, std::istream& in, bool readInput,
                     std::ostream& out, const ConfigFiles& config = {});

// -replay FILE ("-": standard input): raw audit records or process lines
// decided with the current configuration, touching nothing. Returns 0, or 1
// when the input cannot be read.
int ReplayCommand(const std::string& file, std::istream& in, std::ostream& out, const ConfigFiles& config = {});

// -status: prints the status file the running daemon rewrites every minute,
// then whether it can be trusted. Returns 0; 1 when there is no readable
// status file; 3 when no daemon runs (no process holds the PID file's lock);
// 4 when the status is older than two status periods.
struct StatusCheck {
  std::string statusFile{};
  std::string pidFile = "/var/run/vantrixo-process-analysis.pid";
  std::string procLocks = "/proc/locks";
  int64_t nowUnix = 0;  // 0: now
  int64_t periodSeconds = 60;
};
inline constexpr int kStatusNoFile = 1;
inline constexpr int kStatusNotRunning = 3;
inline constexpr int kStatusStale = 4;
int PrintStatusCommand(const StatusCheck& check, std::ostream& out);

}  // namespace vx::app
