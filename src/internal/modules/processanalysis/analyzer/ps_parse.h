#pragma once
// The pure half of the process listing: `ps` output cut into lines and named
// columns, and the small interface through which the analysis asks the outside
// world about a process. Nothing here touches /proc, so tests, benchmarks and
// fuzzers feed bytes and an in-memory process table.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/paths.h"
#include "pkg/util/error.h"

namespace vx::processanalysis {

// The first eleven columns of a `ps` line. Both listings print the same
// positions; in the audit listing the tenth column is the start time, which
// lands in Time all the same.
struct PsFields {
  std::string User;     // "USER"
  std::string Pid;      // "PID"
  std::string Cpu;      // "%CPU"
  std::string Mem;      // "%MEM"
  std::string Vsz;      // "VSZ"
  std::string Rss;      // "RSS"
  std::string Tty;      // "TTY"
  std::string Stat;     // "STAT"
  std::string Start;    // "START"
  std::string Time;     // "TIME"
  std::string Command;  // "COMMAND": field 11 and every later field, one blank between them
};

// nullopt for the header line (a plain "USER" prefix test, so a user name
// printed as "USERx..." is taken for one) and for lines of fewer than eleven
// white-space separated fields.
[[nodiscard]] std::optional<PsFields> ParsePsLine(std::string_view line);

// Splits at every "\n"; the text after the final newline is the last element.
[[nodiscard]] std::vector<std::string> SplitOutputLines(std::string_view output);

// Decimal integer as strconv would read it (optional sign, digits only).
[[nodiscard]] Result<int64_t> ParseDecimal(std::string_view text);
[[nodiscard]] Result<double> ParseFloat(std::string_view text);

// What the analysis needs to know about a live process.
class ProcessFacts {
 public:
  virtual ~ProcessFacts() = default;
  // Path of the process's status file, for messages.
  [[nodiscard]] virtual std::string StatusPath(int64_t pid) const = 0;
  [[nodiscard]] virtual Result<std::string> ReadStatus(int64_t pid) const = 0;
  // Name of a user id in the system's user database.
  [[nodiscard]] virtual Result<std::string> UserName(int64_t uid) const = 0;
  // Targets of the process's descriptor links that are not directories; an
  // entry whose link cannot be read is left out. Fails when the descriptor
  // directory cannot be listed (typically: the process has exited).
  [[nodiscard]] virtual Result<std::vector<std::string>> DescriptorTargets(int64_t pid) const = 0;
  // Target of the working-directory link.
  [[nodiscard]] virtual Result<std::string> Cwd(int64_t pid) const = 0;
  // Whether the process still exists (its descriptors could be listed).
  [[nodiscard]] virtual bool Alive(int64_t pid) const { return DescriptorTargets(pid).has_value(); }
};

// The real process table under a /proc root.
class ProcFacts final : public ProcessFacts {
 public:
  explicit ProcFacts(std::string procRoot = kDefaultProcRoot) : procRoot_(std::move(procRoot)) {}
  [[nodiscard]] std::string StatusPath(int64_t pid) const override;
  [[nodiscard]] Result<std::string> ReadStatus(int64_t pid) const override;
  [[nodiscard]] Result<std::string> UserName(int64_t uid) const override;
  [[nodiscard]] Result<std::vector<std::string>> DescriptorTargets(int64_t pid) const override;
  [[nodiscard]] Result<std::string> Cwd(int64_t pid) const override;
  [[nodiscard]] bool Alive(int64_t pid) const override;

 private:
  [[nodiscard]] std::string PidDir(int64_t pid) const;
  const std::string procRoot_;
};

}  // namespace vx::processanalysis
