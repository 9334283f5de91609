#include "internal/modules/processanalysis/scan/invocation.h"

namespace vx::processanalysis {
namespace {

std::string_view BaseName(std::string_view path) {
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
  Unknown,
};

struct OptionSet {
  // Short options by letter; long options by name.
  Opt (*shortOpt)(char c);
  Opt (*longOpt)(std::string_view name);
  // php: an argument right after "--" is not the script (the script comes on stdin).
  bool dashDashMeansStdin;
};

Opt PhpCliShort(char c) {
  switch (c) {
    case 'c':
    case 'd':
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

Opt PhpCliLong(std::string_view n) {
  if (n == "php-ini" || n == "define" || n == "docroot" || n == "zend-extension") return Opt::Value;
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
    case 'c':
    case 'd':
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

Opt PhpCgiLong(std::string_view n) {
  if (n == "php-ini" || n == "define" || n == "zend-extension" || n == "timing") return Opt::Value;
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

constexpr OptionSet kPhpCli{PhpCliShort, PhpCliLong, true};
constexpr OptionSet kPhpCgi{PhpCgiShort, PhpCgiLong, true};
constexpr OptionSet kPython{PythonShort, PythonLong, false};

bool TakesValue(Opt o) {
  return o == Opt::Value || o == Opt::NoRunValue || o == Opt::File || o == Opt::Code || o == Opt::Server ||
         o == Opt::StopNoRun;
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
  std::string_view name = BaseName(path);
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
        if (++i >= argv.size()) break;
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
        apply(o, i, arg.substr(k + 1));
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
    return c;
  }
  if (fileGiven) {
    inv.runs = Invocation::Runs::Script;
    return inv;
  }
  const bool haveArg = i < argv.size();
  if (server) {
    // php -S: an optional router script; without one, scripts come with the requests.
    if (!haveArg || afterDashDash) return Invocation{};
  } else if (!haveArg || (afterDashDash && set->dashDashMeansStdin) || argv[i] == "-") {
    inv.runs = Invocation::Runs::Stdin;
    return inv;
  }
  inv.runs = Invocation::Runs::Script;
  inv.argIndex = i;
  inv.script = argv[i];
  return inv;
}

bool IsLiteSpeedTitle(Interpreter interpreter, const std::vector<std::string>& argv) {
  if (interpreter != Interpreter::PhpCgi || argv.empty()) return false;
  const std::string_view first = argv[0];
  const size_t colon = first.find(':');
  return colon != std::string_view::npos && BaseName(first.substr(0, colon)).starts_with("lsphp");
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
      t.text.append(interpreterPath);
    } else {
      t.text.append(argv[k]);
    }
  }
  return t;
}

}  // namespace vx::processanalysis
