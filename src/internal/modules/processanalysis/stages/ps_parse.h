#pragma once
// The pure half of the process listing: `ps` output cut into lines and named
// columns. Nothing here touches /proc, so tests, benchmarks and fuzzers feed
// bytes (what a process is comes through the Host, scan/host.h).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/modules/processanalysis/scan/process_table.h"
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

// The columns a printed line names, its numbers read ("converting cpu",
// "converting mem", ... name the one that is no number). `User` and
// `Command` are taken as they stand.
[[nodiscard]] Result<PsColumns> ColumnsOf(const PsFields& fields);

// The COMMAND text as a reader of the line takes it: its blank-separated
// words joined with one blank (what ParsePsLine gives for the column).
[[nodiscard]] std::string CommandWords(std::string_view command);

// Splits at every "\n"; the text after the final newline is the last element.
[[nodiscard]] std::vector<std::string> SplitOutputLines(std::string_view output);

// Decimal integer as strconv would read it (optional sign, digits only).
[[nodiscard]] Result<int64_t> ParseDecimal(std::string_view text);
[[nodiscard]] Result<double> ParseFloat(std::string_view text);

}  // namespace vx::processanalysis
