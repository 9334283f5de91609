#pragma once
// Every interpreter the daemon knows, in one table: how its executables are
// named, how its command line is read, how the script it runs is found, and
// what the audit rules, the exec sources' kernel filters and the built-in
// rules watch of it. The scan, the audit control, the exec sources and the
// default rules all read it, so they agree on what an interpreter is.
//
// Families are switched on together (php always, python when its setting
// says so); each member of a family has its own names and option table.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vx::processanalysis {

enum class Interpreter {
  None,
  PhpCli,  // php, php8.2, php-cli, ea-php82, ...
  PhpCgi,  // php-cgi, php-cgi8.2, lsphp, lsphp82: the CGI/LiteSpeed option set
  Python,  // python, python3, python3.11, ...
};

// How one option of an interpreter's command line is read.
enum class OptionKind {
  Flag,        // takes no value
  Value,       // takes a value that changes nothing here (-d, -c, -W, ...)
  NoRun,       // the interpreter prints something and runs no program text
  NoRunValue,  // the same, with a value (--rf NAME, -b ADDRESS)
  File,        // php -f/-F FILE: the script
  Code,        // php -r/-B/-R/-E CODE
  Server,      // php -S ADDR: a router script may follow
  StopNoRun,   // python -c/-m: what follows belongs to the program, which is no file here
  Define,      // php -d KEY[=VALUE]: an ini entry
  IniPath,     // php -c PATH: the ini file, or the directory to find it in
};

[[nodiscard]] bool TakesValue(OptionKind o);

struct OptionTable {
  // Short options by letter; long options by name (matched whole).
  OptionKind (*shortOption)(char c);
  OptionKind (*longOption)(std::string_view name);
  // php: an argument right after "--" is not the script (the script comes on stdin).
  bool dashDashMeansStdin;
  // A lone "-" names standard input (python, php-cgi); php 8's CLI opens a
  // file of that name.
  bool dashIsStdin;
  // php's option reader takes "-f=x.php" as "-f x.php": a "=" right after a
  // short option's letter is dropped from its value.
  bool shortValueEquals;
};

// One way an executable is named: `stem`, then a version of digits and dots
// (maybe none), then `suffix` (php8.1-cgi is {"php", "-cgi"}).
struct NameForm {
  std::string_view stem;
  std::string_view suffix;
};

struct InterpreterEntry {
  Interpreter interpreter;
  std::string_view name;  // as tests and messages call it
  std::span<const NameForm> names;
  OptionTable options;
  // `-c DIRECTORY`: the ini files looked for there, first found first.
  std::span<const std::string_view> iniFiles;
  // A worker whose title is "PREFIX...:/path/x.php" names the script it
  // serves there ("" for none).
  std::string_view titleScriptPrefix;
};

enum class WatchedWhen {
  Always,
  PythonEnabled,  // system tools start python all the time: only when switched on
};

struct InterpreterFamily {
  std::string_view name;
  WatchedWhen watched;
  std::span<const InterpreterEntry> members;
  // How its script is found. The interpreter holds its script open while it
  // runs it: a file it does not hold is not what it runs.
  bool holdsScriptOpen;
  // Files run before and after the program, named by ini settings
  // (auto_prepend_file, auto_append_file) on the command line or in -c FILE.
  bool runsAroundProgram;

  // Audit rules: `find PATH -name PATTERN` for each pattern, and running
  // executables whose base name starts with one of the prefixes.
  std::span<const std::string_view> auditFindNames;
  std::span<const std::string_view> auditNamePrefixes;
  // Exec sources: installed binaries (glob patterns) whose starts are
  // reported, and base-name prefixes the kernel filters report besides
  // those files (at most kMaxKernelPrefixBytes each).
  std::span<const std::string_view> execGlobs;
  std::span<const std::string_view> execNamePrefixes;
  // Scan: installed binaries, besides the configured ones, whose renamed
  // copies are recognised (only those named like a member are kept).
  std::span<const std::string_view> copyGlobs;

  // Its rules in the built-in rule set, JSON objects in the order they are tried.
  std::string_view defaultRules;
};

// What the kernel filter holds: prefixes of at most this many bytes, this
// many of them for all families together.
inline constexpr size_t kMaxKernelPrefixBytes = 7;
inline constexpr size_t kMaxKernelPrefixes = 8;

// Every family, in the order they are tried.
[[nodiscard]] std::span<const InterpreterFamily> InterpreterFamilies();

// The entry and family of `interpreter`; null for None.
[[nodiscard]] const InterpreterEntry* EntryOf(Interpreter interpreter);
[[nodiscard]] const InterpreterFamily* FamilyOf(Interpreter interpreter);

[[nodiscard]] bool IsWatched(const InterpreterFamily& family, bool pythonEnabled);

// The interpreter an executable is by its base name (a " (deleted)" suffix of
// a /proc exe link is ignored); None for any other program.
[[nodiscard]] Interpreter InterpreterOfName(std::string_view path);

// The base name of a path (of an exe link target: " (deleted)" dropped).
[[nodiscard]] std::string_view ExecutableBaseName(std::string_view path);

[[nodiscard]] bool HoldsScriptOpen(Interpreter interpreter);
[[nodiscard]] bool RunsAroundProgram(Interpreter interpreter);

// Executable base names the audit control looks for among running processes.
[[nodiscard]] bool IsAuditedName(std::string_view baseName, bool pythonEnabled);
// Executable base names the exec sources report besides their files.
[[nodiscard]] bool IsExecReportedName(std::string_view baseName, bool pythonEnabled);
// The same prefixes, for the kernel filters.
[[nodiscard]] std::vector<std::string_view> ExecNamePrefixes(bool pythonEnabled);

}  // namespace vx::processanalysis
