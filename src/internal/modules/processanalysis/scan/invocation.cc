#include "internal/modules/processanalysis/scan/invocation.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

namespace vx::processanalysis {
namespace {

// The program name of an exe link target (" (deleted)" dropped).
std::string_view ExeBaseName(std::string_view path) {
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.remove_suffix(kDeleted.size());
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// How one option of an interpreter is read.
enum class Opt {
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
  Unknown,
};

struct OptionSet {
  // Short options by letter; long options by name.
  Opt (*shortOpt)(char c);
  Opt (*longOpt)(std::string_view name);
  // php: an argument right after "--" is not the script (the script comes on stdin).
  bool dashDashMeansStdin;
  // A lone "-" names standard input (python, php-cgi); php 8's CLI opens a
  // file of that name.
  bool dashIsStdin;
  // php's option reader takes "-f=x.php" as "-f x.php": a "=" right after a
  // short option's letter is dropped from its value.
  bool shortValueEquals;
};

Opt PhpCliShort(char c) {
  switch (c) {
    case 'c': return Opt::IniPath;
    case 'd': return Opt::Define;
    case 't':
    case 'z': return Opt::Value;
    case 'f':
    case 'F': return Opt::File;
    case 'r':
    case 'B':
    case 'R':
    case 'E': return Opt::Code;
    case 'S': return Opt::Server;
    case 'a':
    case 'i':
    case 'm':
    case 'v':
    case 'h':
    case '?':
    case 'l':
    case 's':
    case 'w': return Opt::NoRun;
    default: return Opt::Flag;  // C e H n q; an unknown letter makes php stop at once
  }
}

// Every option of php 8's CLI (php_cli.c); names are matched whole. Options
// not listed (no-chdir, profile-info, no-php-ini, no-header, hide-args) take
// no value.
Opt PhpCliLong(std::string_view n) {
  if (n == "php-ini") return Opt::IniPath;
  if (n == "define") return Opt::Define;
  // "repeat" runs the program that many times (a testing option of php 8).
  if (n == "docroot" || n == "zend-extension" || n == "repeat") return Opt::Value;
  if (n == "file" || n == "process-file") return Opt::File;
  if (n == "run" || n == "process-begin" || n == "process-code" || n == "process-end") return Opt::Code;
  if (n == "server") return Opt::Server;
  if (n == "rf" || n == "rfunction" || n == "rc" || n == "rclass" || n == "re" || n == "rextension" || n == "rz" ||
      n == "rzendextension" || n == "ri" || n == "rextinfo") {
    return Opt::NoRunValue;
  }
  if (n == "interactive" || n == "info" || n == "modules" || n == "version" || n == "help" || n == "usage" ||
      n == "syntax-check" || n == "syntax-highlight" || n == "syntax-highlighting" || n == "strip" || n == "ini") {
    return Opt::NoRun;
  }
  return Opt::Flag;
}

Opt PhpCgiShort(char c) {
  switch (c) {
    case 'c': return Opt::IniPath;
    case 'd': return Opt::Define;
    case 'z':
    case 'T': return Opt::Value;
    case 'f': return Opt::File;
    case 'b': return Opt::NoRunValue;  // a FastCGI server: its scripts come with the requests
    case 'a':
    case 'i':
    case 'm':
    case 'v':
    case 'h':
    case '?':
    case 'l':
    case 's':
    case 'w': return Opt::NoRun;
    default: return Opt::Flag;
  }
}

// Every option of php 8's CGI binary (cgi_main.c), the same way.
Opt PhpCgiLong(std::string_view n) {
  if (n == "php-ini") return Opt::IniPath;
  if (n == "define") return Opt::Define;
  if (n == "zend-extension" || n == "timing") return Opt::Value;
  if (n == "file") return Opt::File;
  if (n == "bindpath") return Opt::NoRunValue;
  if (n == "interactive" || n == "info" || n == "modules" || n == "version" || n == "help" || n == "usage" ||
      n == "syntax-check" || n == "syntax-highlight" || n == "syntax-highlighting" || n == "strip") {
    return Opt::NoRun;
  }
  return Opt::Flag;
}

Opt PythonShort(char c) {
  switch (c) {
    case 'W':
    case 'X': return Opt::Value;
    case 'c':
    case 'm': return Opt::StopNoRun;
    case 'h':
    case '?':
    case 'V': return Opt::NoRun;
    default: return Opt::Flag;  // b B d E i I O P q R s S u v x
  }
}

Opt PythonLong(std::string_view n) {
  if (n == "check-hash-based-pycs") return Opt::Value;
  if (n == "help" || n == "version" || n.starts_with("help-")) return Opt::NoRun;
  return Opt::Flag;
}

constexpr OptionSet kPhpCli{PhpCliShort, PhpCliLong, true, false, true};
constexpr OptionSet kPhpCgi{PhpCgiShort, PhpCgiLong, true, true, true};
constexpr OptionSet kPython{PythonShort, PythonLong, false, true, false};

bool TakesValue(Opt o) {
  return o == Opt::Value || o == Opt::NoRunValue || o == Opt::File || o == Opt::Code || o == Opt::Server ||
         o == Opt::StopNoRun || o == Opt::Define || o == Opt::IniPath;
}

// The ini text php makes of one -d value: "KEY" alone sets it to 1, a value
// that does not begin with a letter, a digit or a quote is put in double
// quotes, anything else is handed to the ini reader as written (so a line feed
// in it starts another entry).
std::string DefineEntry(std::string_view d) {
  const size_t eq = d.find('=');
  if (eq == std::string_view::npos) return std::string(d) + "=1\n";
  const std::string_view val = d.substr(eq + 1);
  const unsigned char first = val.empty() ? 0 : static_cast<unsigned char>(val.front());
  if (first != 0 && std::isalnum(first) == 0 && first != '"' && first != '\'') {
    return fmt::format("{}\"{}\"\n", d.substr(0, eq + 1), val);
  }
  return std::string(d) + "\n";
}

}  // namespace

namespace {

// `name` is `stem` followed by a version (digits and dots only, maybe none).
bool StemAndVersion(std::string_view name, std::string_view stem) {
  if (!name.starts_with(stem)) return false;
  name.remove_prefix(stem.size());
  return name.find_first_not_of("0123456789.") == std::string_view::npos;
}

}  // namespace

// Versions are written as digits and dots: php8.2, python3.11, lsphp82,
// ea-php74, php-cgi8.1 (or php8.1-cgi), php-cli, php8.2-cli. Called for every
// process of a scan, so no regular expression.
Interpreter InterpreterOfName(std::string_view path) {
  std::string_view name = ExeBaseName(path);
  if (StemAndVersion(name, "python")) return Interpreter::Python;
  if (StemAndVersion(name, "lsphp") || StemAndVersion(name, "php-cgi")) return Interpreter::PhpCgi;
  if (name.ends_with("-cgi"))
    return StemAndVersion(name.substr(0, name.size() - 4), "php") ? Interpreter::PhpCgi : Interpreter::None;
  if (name.ends_with("-cli")) name.remove_suffix(4);
  if (StemAndVersion(name, "php") || StemAndVersion(name, "php-cli") || StemAndVersion(name, "ea-php")) {
    return Interpreter::PhpCli;
  }
  return Interpreter::None;
}

Invocation Interpret(Interpreter interpreter, const std::vector<std::string>& argv) {
  Invocation inv;
  const OptionSet* set = interpreter == Interpreter::PhpCli   ? &kPhpCli
                         : interpreter == Interpreter::PhpCgi ? &kPhpCgi
                         : interpreter == Interpreter::Python ? &kPython
                                                              : nullptr;
  if (set == nullptr || argv.empty()) return inv;

  bool noRun = false;
  bool server = false;
  bool fileGiven = false;
  bool afterDashDash = false;
  std::vector<std::string_view> code;
  size_t codeIndex = 0;
  size_t i = 1;
  Invocation::Setting prepend;
  Invocation::Setting append;
  bool prependSet = false;
  bool appendSet = false;
  // One option: its kind and, for options with a value, that value.
  auto apply = [&](Opt o, size_t valueIndex, std::string_view value) {
    switch (o) {
      case Opt::NoRun:
      case Opt::NoRunValue:
      case Opt::StopNoRun: noRun = true; break;
      case Opt::File:
        if (!fileGiven) {
          fileGiven = true;
          inv.argIndex = valueIndex;
          inv.script = std::string(value);
        }
        break;
      case Opt::Code:
        if (code.empty()) codeIndex = valueIndex;
        code.push_back(value);
        break;
      case Opt::Server: server = true; break;
      case Opt::IniPath: inv.iniPath = Invocation::Setting{std::string(value), valueIndex}; break;
      case Opt::Define: {
        const IniRunFiles defined = ParseIniRunFiles(DefineEntry(value));
        if (defined.prepend) {
          prepend = {*defined.prepend, valueIndex};
          prependSet = true;
        }
        if (defined.append) {
          append = {*defined.append, valueIndex};
          appendSet = true;
        }
        break;
      }
      default: break;
    }
  };
  bool stop = false;
  while (i < argv.size() && !stop) {
    const std::string_view arg = argv[i];
    if (arg == "--") {
      afterDashDash = true;
      ++i;
      break;
    }
    if (arg.size() < 2 || arg[0] != '-') break;  // the first non-option argument ("-" included)
    if (arg[1] == '-') {
      std::string_view name = arg.substr(2);
      std::string_view value;
      const size_t eq = name.find('=');
      const bool inlineValue = eq != std::string_view::npos;
      if (inlineValue) {
        value = name.substr(eq + 1);
        name = name.substr(0, eq);
      }
      const Opt o = set->longOpt(name);
      size_t valueIndex = i;
      if (TakesValue(o) && !inlineValue) {
        if (++i >= argv.size()) {
          noRun = true;  // a missing value: the interpreter refuses to start
          break;
        }
        value = argv[i];
        valueIndex = i;
      }
      apply(o, valueIndex, value);
      stop = o == Opt::StopNoRun;
      ++i;
      continue;
    }
    // Short options, several letters may share one argument; an option with a
    // value takes the rest of the argument, or the next argument.
    for (size_t k = 1; k < arg.size(); ++k) {
      const Opt o = set->shortOpt(arg[k]);
      if (!TakesValue(o)) {
        apply(o, i, {});
        continue;
      }
      if (k + 1 < arg.size()) {
        std::string_view attached = arg.substr(k + 1);
        if (set->shortValueEquals && attached.front() == '=') attached.remove_prefix(1);
        apply(o, i, attached);
      } else if (i + 1 < argv.size()) {
        ++i;
        apply(o, i, argv[i]);
      } else {
        noRun = true;  // a missing value: the interpreter refuses to start
      }
      stop = o == Opt::StopNoRun;
      break;
    }
    ++i;
  }

  if (noRun) return Invocation{};
  if (!code.empty()) {
    Invocation c;
    c.runs = Invocation::Runs::InlineCode;
    c.argIndex = codeIndex;
    for (size_t k = 0; k < code.size(); ++k) {
      if (k > 0) c.code.push_back('\n');
      c.code.append(code[k]);
    }
    c.programArgs = std::min(i, argv.size());
    return c;
  }
  const bool php = interpreter == Interpreter::PhpCli || interpreter == Interpreter::PhpCgi;
  if (php) {
    if (prependSet) inv.prepend = prepend;
    if (appendSet) inv.append = append;
  } else {
    inv.iniPath.reset();
  }
  inv.runsAroundProgram = php;
  if (fileGiven) {
    inv.runs = Invocation::Runs::Script;
    inv.programArgs = std::min(i, argv.size());
    return inv;
  }
  const bool haveArg = i < argv.size();
  if (server) {
    // php -S: an optional router script; without one, scripts come with the requests.
    if (!haveArg || afterDashDash) {
      inv.runs = Invocation::Runs::Nothing;
      inv.programArgs = std::min(i, argv.size());
      return inv;
    }
  } else if (!haveArg || (afterDashDash && set->dashDashMeansStdin) || (argv[i] == "-" && set->dashIsStdin)) {
    inv.runs = Invocation::Runs::Stdin;
    // "-" itself says where the program comes from; what follows is the program's.
    inv.programArgs = haveArg && !afterDashDash && argv[i] == "-" ? i + 1 : std::min(i, argv.size());
    return inv;
  }
  inv.runs = Invocation::Runs::Script;
  inv.argIndex = i;
  inv.script = argv[i];
  inv.programArgs = i + 1;
  return inv;
}

bool IsLiteSpeedTitle(Interpreter interpreter, const std::vector<std::string>& argv) {
  if (interpreter != Interpreter::PhpCgi || argv.empty()) return false;
  const std::string_view first = argv[0];
  const size_t colon = first.find(':');
  return colon != std::string_view::npos && ExeBaseName(first.substr(0, colon)).starts_with("lsphp");
}

CommandTitle MakeCommandTitle(Interpreter interpreter, std::string_view interpreterPath,
                              const std::vector<std::string>& argv) {
  CommandTitle t;
  const bool keepFirst =
      interpreter == Interpreter::None || interpreterPath.empty() || IsLiteSpeedTitle(interpreter, argv);
  for (size_t k = 0; k < argv.size(); ++k) {
    if (k > 0) t.text.push_back(' ');
    t.starts.push_back(t.text.size());
    if (k == 0 && !keepFirst) {
      // One word: a blank in the interpreter's path would cut its name off.
      std::string path = TitleText(interpreterPath);
      std::replace(path.begin(), path.end(), ' ', '?');
      t.text.append(path);
    } else {
      t.text.append(TitleText(argv[k]));
    }
  }
  return t;
}

namespace {

// Length of the well-formed UTF-8 character at the start of `s` (no overlong
// forms, no surrogates, nothing above U+10FFFF), or 0.
size_t Utf8Char(std::string_view s) {
  const auto b = [&s](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  size_t n = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  if (s.size() < n || b(1) < lo || b(1) > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if (b(k) < 0x80 || b(k) > 0xbf) return 0;
  }
  return n;
}

}  // namespace

std::string TitleText(std::string_view arg) {
  std::string out;
  out.reserve(arg.size());
  while (!arg.empty()) {
    const auto c = static_cast<unsigned char>(arg.front());
    const size_t n = Utf8Char(arg);
    if (n == 0) {
      out.push_back('?');
      arg.remove_prefix(1);
    } else if (n == 1) {
      out.push_back(c == '\n' ? ' ' : (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c));
      arg.remove_prefix(1);
    } else {
      out.append(arg.substr(0, n));
      arg.remove_prefix(n);
    }
  }
  return out;
}

bool IsLoaderName(std::string_view path) {
  const std::string_view name = ExeBaseName(path);
  return (name.starts_with("ld-") || name.starts_with("ld64")) && name.find(".so") != std::string_view::npos;
}

// glibc's loader reads its own options up to the first argument that is none
// of them: that is the program, whatever it looks like.
std::optional<size_t> LoaderProgram(const std::vector<std::string>& argv) {
  size_t i = 1;
  while (i < argv.size()) {
    const std::string_view a = argv[i];
    if (a == "--list" || a == "--verify" || a == "--help" || a == "--version" || a == "--list-tunables" ||
        a == "--list-diagnostics") {
      return std::nullopt;
    }
    if (a == "--inhibit-cache") {
      ++i;
    } else if (a == "--library-path" || a == "--inhibit-rpath" || a == "--audit" || a == "--preload" ||
               a == "--argv0" || a == "--glibc-hwcaps-prefer" || a == "--glibc-hwcaps-mask") {
      i += 2;
    } else {
      break;
    }
  }
  if (i >= argv.size()) return std::nullopt;
  return i;
}

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool IsWord(std::string_view v, std::string_view word) {
  return v.size() == word.size() && std::equal(v.begin(), v.end(), word.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

}  // namespace

IniRunFiles ParseIniRunFiles(std::string_view text) {
  IniRunFiles out;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    line = Trim(line);
    const size_t eq = line.find('=');
    if (line.empty() || line.front() == ';' || line.front() == '[' || eq == std::string_view::npos) continue;
    const std::string_view key = Trim(line.substr(0, eq));
    std::optional<std::string>* slot = key == "auto_prepend_file"  ? &out.prepend
                                       : key == "auto_append_file" ? &out.append
                                                                   : nullptr;
    if (slot == nullptr) continue;
    // Quoted and unquoted pieces are joined ("/srv/" x.php is /srv/x.php);
    // a ";" outside quotes starts a comment.
    std::string_view rest = line.substr(eq + 1);
    std::string value;
    bool quoted = false;
    size_t pieces = 0;
    while (true) {
      rest = Trim(rest);
      if (rest.empty() || rest.front() == ';') break;
      ++pieces;
      if (rest.front() == '"' || rest.front() == '\'') {
        quoted = true;
        const size_t close = rest.find(rest.front(), 1);
        value.append(rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
        rest = close == std::string_view::npos ? std::string_view() : rest.substr(close + 1);
        continue;
      }
      const size_t end = rest.find_first_of("\"';");
      value.append(Trim(rest.substr(0, end)));
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    if (!quoted && pieces == 1 &&
        (IsWord(value, "none") || IsWord(value, "null") || IsWord(value, "off") || IsWord(value, "no") ||
         IsWord(value, "false"))) {
      value.clear();
    }
    *slot = std::move(value);
  }
  return out;
}

std::vector<std::string> IniFileNames(Interpreter interpreter) {
  if (interpreter == Interpreter::PhpCgi) return {"php-cgi-fcgi.ini", "php.ini"};
  return {"php-cli.ini", "php.ini"};
}

}  // namespace vx::processanalysis
