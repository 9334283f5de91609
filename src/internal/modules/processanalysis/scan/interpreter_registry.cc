/*
 * Holds the constant table of interpreter families, PHP and Python, and the lookups over it: from
 * an executable's name to an interpreter, from an interpreter to its family or entry, and from a
 * base name to whether it is audited or reported. Each entry carries its name forms and the
 * functions that classify its options, so that a command line can be read the way that interpreter
 * reads it. Lookups scan in table order and return the first match, as pointers or views into
 * static data. Names are recognised whether or not Python is enabled; that switch matters only to
 * the audit and exec lookups.
 */
#include "internal/modules/processanalysis/scan/interpreter_registry.h"

namespace vx::processanalysis {
namespace {

using K = OptionKind;

// Sorts a letter by what it does to the search for the script: whether it takes a value, names the
// file, carries code or means that no script runs. In "php -d a=1 -f x.php", 'd' claims "a=1" and
// 'f' claims "x.php".
K PhpCliShort(char c) {
  switch (c) {
    case 'c': return K::IniPath;
    case 'd': return K::Define;
    case 't':
    case 'z': return K::Value;
    case 'f':
    case 'F': return K::File;
    case 'r':
    case 'B':
    case 'R':
    case 'E': return K::Code;
    case 'S': return K::Server;
    case 'a':
    case 'i':
    case 'm':
    case 'v':
    case 'h':
    case '?':
    case 'l':
    case 's':
    case 'w': return K::NoRun;
    default: return K::Flag;  // C e H n q; an unknown letter makes php stop at once
  }
}

// Every option of php 8's CLI (php_cli.c). Options not listed (no-chdir,
// profile-info, no-php-ini, no-header, hide-args) take no value.
K PhpCliLong(std::string_view n) {
  if (n == "php-ini") return K::IniPath;
  if (n == "define") return K::Define;
  // "repeat" runs the program that many times (a testing option of php 8).
  if (n == "docroot" || n == "zend-extension" || n == "repeat") return K::Value;
  if (n == "file" || n == "process-file") return K::File;
  if (n == "run" || n == "process-begin" || n == "process-code" || n == "process-end") return K::Code;
  if (n == "server") return K::Server;
  if (n == "rf" || n == "rfunction" || n == "rc" || n == "rclass" || n == "re" || n == "rextension" || n == "rz" ||
      n == "rzendextension" || n == "ri" || n == "rextinfo") {
    // Kept apart from NoRun because a value follows: in "php --rf strlen" the word "strlen" is a
    // function name, not a script.
    return K::NoRunValue;
  }
  if (n == "interactive" || n == "info" || n == "modules" || n == "version" || n == "help" || n == "usage" ||
      n == "syntax-check" || n == "syntax-highlight" || n == "syntax-highlighting" || n == "strip" || n == "ini") {
    return K::NoRun;
  }
  return K::Flag;
}

// The CGI binary reads some letters differently from the CLI, so the two must not share a
// function: 'T' takes a value here, while 'r', 'R', 'B' and 'E' carry no code and fall to Flag.
K PhpCgiShort(char c) {
  switch (c) {
    case 'c': return K::IniPath;
    case 'd': return K::Define;
    case 'z':
    case 'T': return K::Value;
    case 'f': return K::File;
    case 'b': return K::NoRunValue;  // a FastCGI server: its scripts come with the requests
    case 'a':
    case 'i':
    case 'm':
    case 'v':
    case 'h':
    case '?':
    case 'l':
    case 's':
    case 'w': return K::NoRun;
    default: return K::Flag;
  }
}

// Every option of php 8's CGI binary (cgi_main.c), the same way.
K PhpCgiLong(std::string_view n) {
  if (n == "php-ini") return K::IniPath;
  if (n == "define") return K::Define;
  if (n == "zend-extension" || n == "timing") return K::Value;
  if (n == "file") return K::File;
  if (n == "bindpath") return K::NoRunValue;
  if (n == "interactive" || n == "info" || n == "modules" || n == "version" || n == "help" || n == "usage" ||
      n == "syntax-check" || n == "syntax-highlight" || n == "syntax-highlighting" || n == "strip") {
    return K::NoRun;
  }
  return K::Flag;
}

// A wrong kind shifts the script by one argument: in "python3 -W ignore app.py" the word "ignore"
// belongs to -W, and only then comes the script.
K PythonShort(char c) {
  switch (c) {
    case 'W':
    case 'X': return K::Value;
    case 'c':
    // Both take a value and end Python's own options; what follows belongs to the code or module,
    // so a later "x.py" there is not the script.
    case 'm': return K::StopNoRun;
    case 'h':
    case '?':
    case 'V': return K::NoRun;
    default: return K::Flag;  // b B d E i I O P q R s S u v x
  }
}

K PythonLong(std::string_view n) {
  if (n == "check-hash-based-pycs") return K::Value;
  // The prefix covers the longer help options, such as --help-env and --help-xoptions.
  if (n == "help" || n == "version" || n.starts_with("help-")) return K::NoRun;
  return K::Flag;
}

// ---- php ---------------------------------------------------------------------

// php8.2, php-cli, php8.2-cli, ea-php82, ea-php82-cli.
constexpr NameForm kPhpCliNames[] = {{"php", ""},         {"php", "-cli"}, {"php-cli", ""},
                                     {"php-cli", "-cli"}, {"ea-php", ""},  {"ea-php", "-cli"}};
// lsphp82, php-cgi8.1, php8.1-cgi.
constexpr NameForm kPhpCgiNames[] = {{"lsphp", ""}, {"php-cgi", ""}, {"php", "-cgi"}};
// The name specific to the binary comes first, as PHP prefers that file to php.ini.
constexpr std::string_view kPhpCliIni[] = {"php-cli.ini", "php.ini"};
constexpr std::string_view kPhpCgiIni[] = {"php-cgi-fcgi.ini", "php.ini"};

// Two entries in one family, because the same argument can mean different things: in "-T 5 x.php"
// the CGI entry gives "5" to -T, while the CLI entry treats -T as a plain flag. A lone "-" is
// standard input for the CGI entry only.
constexpr InterpreterEntry kPhpMembers[] = {
    {.interpreter = Interpreter::PhpCli,
     .name = "php-cli",
     .names = kPhpCliNames,
     .options = {.shortOption = PhpCliShort,
                 .longOption = PhpCliLong,
                 .dashDashMeansStdin = true,
                 .dashIsStdin = false,
                 .shortValueEquals = true},
     .iniFiles = kPhpCliIni,
     .titleScriptPrefix = ""},
    {.interpreter = Interpreter::PhpCgi,
     .name = "php-cgi",
     .names = kPhpCgiNames,
     .options = {.shortOption = PhpCgiShort,
                 .longOption = PhpCgiLong,
                 .dashDashMeansStdin = true,
                 .dashIsStdin = true,
                 .shortValueEquals = true},
     .iniFiles = kPhpCgiIni,
     .titleScriptPrefix = "lsphp"},
};

constexpr std::string_view kPhpAuditFind[] = {"php*"};
constexpr std::string_view kPhpAuditPrefixes[] = {"php", "lsphp"};
constexpr std::string_view kPhpExecGlobs[] = {"/usr/bin/php*",
                                              "/usr/local/bin/php*",
                                              "/usr/bin/lsphp*",
                                              "/usr/local/bin/lsphp*",
                                              "/usr/local/lsws/lsphp*/bin/lsphp",
                                              "/opt/cpanel/ea-php*/root/usr/bin/php*",
                                              "/opt/plesk/php/*/bin/php*",
                                              "/opt/alt/php*/usr/bin/php*"};
constexpr std::string_view kPhpExecPrefixes[] = {"php", "lsphp", "ea-php"};

// Order matters: the first rule that decides wins. Code given on the command
// line (php -r CODE, -R, -B, -E, options before it) is taken from the exact
// argument; LiteSpeed workers name their script in the title
// ("lsphp:/home/u/x.php", sometimes cut at the front), the open .php files
// complete a cut path; any other PHP CLI or CGI binary of any name and
// version runs the script read from its arguments (php -f FILE, options with
// values before it, a file of any name, a shebang script, standard input).
constexpr std::string_view kPhpRules = R"json(    {
      "name": "php-inline-code",
      "description": "PHP code passed on the command line with -r, -R, -B or -E",
      "regex": "^(?:\\S*/)?(?:php|php-cli|ea-php)[0-9.]*(?:-cli)?(?:\\s+(?:-[cdzt]\\s*\\S+|--\\S+|-[a-zA-Z]+))*?\\s+-[a-zA-Z]*[rRBE](?:\\s|$)",
      "action": "skip",
      "type": "inline_code"
    },
    {
      "name": "lsphp-script",
      "description": "LiteSpeed PHP worker serving a script",
      "regex": "^(?:\\S*/)?lsphp[0-9]*:(\\S+\\.(?:php[0-9]?|phtml|phar|inc))",
      "action": "extract_path",
      "path_capture_group": 1,
      "validate_path_exists": true,
      "type": "lsphp"
    },
    {
      "name": "php-script",
      "description": "PHP CLI or CGI binary; the script is the one PHP runs, read from its arguments",
      "regex": "^(?:\\S*/)?(?:php|php-cli|php-cgi|lsphp|ea-php)[0-9.]*(?:-cli|-cgi)?(?:\\s|$)",
      "action": "skip",
      "type": "php"
    })json";

// ---- python ------------------------------------------------------------------

constexpr NameForm kPythonNames[] = {{"python", ""}};
// "--" merely ends the options here: "python3 -- app.py" still runs app.py, whereas PHP takes its
// program from standard input after it. A lone "-" does mean standard input.
constexpr InterpreterEntry kPythonMembers[] = {
    {.interpreter = Interpreter::Python,
     .name = "python",
     .names = kPythonNames,
     .options = {.shortOption = PythonShort,
                 .longOption = PythonLong,
                 .dashDashMeansStdin = false,
                 .dashIsStdin = true,
                 .shortValueEquals = false},
     .iniFiles = {},
     .titleScriptPrefix = ""},
};
constexpr std::string_view kPythonAuditFind[] = {"python*"};
constexpr std::string_view kPythonPrefixes[] = {"python"};
constexpr std::string_view kPythonExecGlobs[] = {"/usr/bin/python*", "/usr/local/bin/python*"};
// Where /bin is a link to /usr/bin, one binary is found under two paths; InterpreterPaths removes
// equal texts only, so both stay listed.
constexpr std::string_view kPythonCopyGlobs[] = {"/usr/bin/python*", "/usr/local/bin/python*", "/bin/python*"};

// A blank or the end must follow the version, so "python3.11 app.py" matches and "python3-config"
// does not. The text is a bare JSON object with no enclosing array and no trailing comma; the PHP
// rules are several such objects with commas between them.
constexpr std::string_view kPythonRules = R"json(    {
      "name": "python-script",
      "description": "Python interpreter; the script is the one Python runs, read from its arguments",
      "regex": "^(?:\\S*/)?python[0-9.]*(?:\\s|$)",
      "action": "skip",
      "type": "python"
    })json";

// Callers tell families apart by address (InterpreterPaths compares FamilyOf's result with
// &family), so lookups must hand out these very elements and not copies. The PHP family has no
// copy globs, so InterpreterPaths adds no PHP binary beyond the names it was given.
constexpr InterpreterFamily kFamilies[] = {
    {.name = "php",
     .watched = WatchedWhen::Always,
     .members = kPhpMembers,
     .holdsScriptOpen = true,
     .runsAroundProgram = true,
     .auditFindNames = kPhpAuditFind,
     .auditNamePrefixes = kPhpAuditPrefixes,
     .execGlobs = kPhpExecGlobs,
     .execNamePrefixes = kPhpExecPrefixes,
     .copyGlobs = {},  // copies of the configured process names only
     .defaultRules = kPhpRules},
    {.name = "python",
     .watched = WatchedWhen::PythonEnabled,
     .members = kPythonMembers,
     .holdsScriptOpen = false,
     .runsAroundProgram = false,
     .auditFindNames = kPythonAuditFind,
     .auditNamePrefixes = kPythonPrefixes,
     .execGlobs = kPythonExecGlobs,
     .execNamePrefixes = kPythonPrefixes,
     .copyGlobs = kPythonCopyGlobs,
     .defaultRules = kPythonRules},
};

// `name` is `form.stem`, a version (digits and dots only, maybe none), `form.suffix`.
bool NamedAs(std::string_view name, const NameForm& form) {
  // The length test keeps stem and suffix from sharing characters. "php-cli" both starts with
  // "php-cli" and ends with "-cli", but its 7 characters are fewer than the 11 that form needs;
  // without the test, remove_suffix would cut more than is left.
  if (name.size() < form.stem.size() + form.suffix.size() || !name.starts_with(form.stem) ||
      !name.ends_with(form.suffix)) {
    return false;
  }
  name.remove_prefix(form.stem.size());
  name.remove_suffix(form.suffix.size());
  // "ea-php82-cli" with stem "ea-php" and suffix "-cli" leaves "82", which passes. An empty rest
  // passes too, so plain "php" is accepted, while "8.1-cgi" left from "php8.1-cgi" is refused.
  return name.find_first_not_of("0123456789.") == std::string_view::npos;
}

bool StartsWithAny(std::string_view name, std::span<const std::string_view> prefixes) {
  for (const auto p : prefixes) {
    if (name.starts_with(p)) return true;
  }
  return false;
}

}  // namespace

// Names the kinds whose option claims a value; Flag and NoRun are not among them. A kind added to
// the enum counts as taking no value until it is listed here.
bool TakesValue(OptionKind o) {
  return o == K::Value || o == K::NoRunValue || o == K::File || o == K::Code || o == K::Server || o == K::StopNoRun ||
         o == K::Define || o == K::IniPath;
}

// The span points at a static array, so it and the entries in it stay valid for the life of the
// program.
std::span<const InterpreterFamily> InterpreterFamilies() { return kFamilies; }

// Returns nullptr for an interpreter that no entry lists, Interpreter::None among them, so callers
// check before they use the result.
const InterpreterFamily* FamilyOf(Interpreter interpreter) {
  for (const auto& f : kFamilies) {
    for (const auto& m : f.members) {
      if (m.interpreter == interpreter) return &f;
    }
  }
  return nullptr;
}

const InterpreterEntry* EntryOf(Interpreter interpreter) {
  for (const auto& f : kFamilies) {
    for (const auto& m : f.members) {
      if (m.interpreter == interpreter) return &m;
    }
  }
  return nullptr;
}

// The switch decides for any family not marked Always, so a further family with another condition
// needs its own test here.
bool IsWatched(const InterpreterFamily& family, bool pythonEnabled) {
  return family.watched == WatchedWhen::Always || pythonEnabled;
}

std::string_view ExecutableBaseName(std::string_view path) {
  constexpr std::string_view kDeleted = " (deleted)";
  // Linux appends this mark to the exe link's target once the file is unlinked, as after a package
  // upgrade. "/usr/bin/php8.2 (deleted)" thus still yields "php8.2".
  if (path.ends_with(kDeleted)) path.remove_suffix(kDeleted.size());
  const size_t slash = path.rfind('/');
  // The result is a view into the caller's text, which must outlive it.
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Called for every process of a scan, so no regular expression.
Interpreter InterpreterOfName(std::string_view path) {
  const std::string_view name = ExecutableBaseName(path);
  // "php8.1-cgi" fails the CLI forms, as letters are left beside the version, and then fits the
  // CGI form with suffix "-cgi". A form added to an earlier entry takes precedence over the later
  // ones.
  for (const auto& f : kFamilies) {
    for (const auto& m : f.members) {
      for (const auto& form : m.names) {
        if (NamedAs(name, form)) return m.interpreter;
      }
    }
  }
  return Interpreter::None;
}

bool HoldsScriptOpen(Interpreter interpreter) {
  const auto* f = FamilyOf(interpreter);
  // An unrecognised interpreter has no family, so the null test makes the answer false.
  return f != nullptr && f->holdsScriptOpen;
}

bool RunsAroundProgram(Interpreter interpreter) {
  const auto* f = FamilyOf(interpreter);
  return f != nullptr && f->runsAroundProgram;
}

bool IsAuditedName(std::string_view baseName, bool pythonEnabled) {
  for (const auto& f : kFamilies) {
    // Expects a name already stripped of its directory, as the prefixes are compared from the
    // first character.
    if (IsWatched(f, pythonEnabled) && StartsWithAny(baseName, f.auditNamePrefixes)) return true;
  }
  return false;
}

bool IsExecReportedName(std::string_view baseName, bool pythonEnabled) {
  for (const auto& f : kFamilies) {
    // A prefix is looser than a name form: "php-fpm8.2" is accepted here, although
    // InterpreterOfName returns None for it.
    if (IsWatched(f, pythonEnabled) && StartsWithAny(baseName, f.execNamePrefixes)) return true;
  }
  return false;
}

std::vector<std::string_view> ExecNamePrefixes(bool pythonEnabled) {
  std::vector<std::string_view> out;
  for (const auto& f : kFamilies) {
    // Uses the same test as IsExecReportedName, so the list and that answer agree for the same
    // switch. With Python off the result is "php", "lsphp", "ea-php"; with it on, "python"
    // follows.
    if (!IsWatched(f, pythonEnabled)) continue;
    out.insert(out.end(), f.execNamePrefixes.begin(), f.execNamePrefixes.end());
  }
  return out;
}

}  // namespace vx::processanalysis
