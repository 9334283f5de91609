#pragma once
// The one way this system runs external programs: no shell, each argument one
// word, the program looked up in PATH unless the path is given, a time limit,
// output captured, the exit status kept.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "pkg/util/error.h"

namespace vx {

struct ExecOptions {
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
  // Captures stderr together with stdout in `out` (like a combined output).
  bool combine_output = false;
  // Written to the program's standard input, which is closed afterwards.
  std::optional<std::string> input{};
  // Caps each captured stream; the rest is read and dropped so the child never blocks.
  size_t max_output_bytes = size_t{16} * 1024 * 1024;
  // When set, standard output and error are appended to this existing regular
  // file (anything else there, or nothing, means /dev/null) instead of being
  // captured: for programs that leave something running with their output.
  std::optional<std::string> output_file{};
};

// Standard output and standard error captured together.
[[nodiscard]] inline ExecOptions CombinedOutput() { return ExecOptions{.combine_output = true}; }

struct ExecResult {
  std::string out;
  std::string err;
  // Exit status, or -1 when the program did not exit normally or did not start.
  int exit_status = -1;
  // Empty on exit status 0. Otherwise "exit status N", "signal: killed",
  // "timed out after ...", or why the program could not start.
  std::optional<Error> error;

  [[nodiscard]] bool ok() const { return !error.has_value(); }
};

// Lower-case name of a signal in Go's wording ("killed", "terminated",
// "interrupt", "quit", "hangup", ...).
[[nodiscard]] std::string SignalText(int sig);

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  [[nodiscard]] virtual ExecResult Run(const std::vector<std::string>& argv, const ExecOptions& options = {}) = 0;
};

// Runs programs for real: posix_spawn in a process group of its own. The
// time limit counts until the program itself has ended and been reaped,
// whatever happens to its output; when it passes, the whole group is killed.
// A program that ends in time is never signalled, nor is what it left running.
class ProcessRunner final : public CommandRunner {
 public:
  [[nodiscard]] ExecResult Run(const std::vector<std::string>& argv, const ExecOptions& options = {}) override;
};

// The process-wide real runner (it keeps no state).
CommandRunner& DefaultRunner();

}  // namespace vx
