/*
 * Reads an argument vector the way the interpreter would and says which program text it leads to,
 * if any. Interpret walks the options with the table from EntryOf, gathers script, code and ini
 * settings, and only then decides, in a fixed order: no run, inline code, a given file, the
 * server, standard input, the first plain argument. Values of -d pass through DefineEntry into
 * ParseIniRunFiles, which reads ini text line by line. LoaderProgram finds the program among a
 * loader's arguments, and MakeCommandTitle builds the printable line with TitleText. No state is
 * kept between calls.
 */
#include "internal/modules/processanalysis/scan/invocation.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

namespace vx::processanalysis {
namespace {

// The ini text php makes of one -d value: "KEY" alone sets it to 1, a value
// that does not begin with a letter, a digit or a quote is put in double
// quotes, anything else is handed to the ini reader as written (so a line feed
// in it starts another entry).
std::string DefineEntry(std::string_view d) {
  const size_t eq = d.find('=');
  if (eq == std::string_view::npos) return std::string(d) + "=1\n";
  const std::string_view val = d.substr(eq + 1);
  // An empty value gives 0 here and stays unquoted. "auto_prepend_file=/x.php" begins with a slash
  // and becomes auto_prepend_file="/x.php", while "auto_prepend_file=x.php" is passed on as it is.
  const unsigned char first = val.empty() ? 0 : static_cast<unsigned char>(val.front());
  if (first != 0 && std::isalnum(first) == 0 && first != '"' && first != '\'') {
    return fmt::format("{}\"{}\"\n", d.substr(0, eq + 1), val);
  }
  return std::string(d) + "\n";
}

}  // namespace

Invocation Interpret(Interpreter interpreter, const std::vector<std::string>& argv) {
  Invocation inv;
  const InterpreterEntry* entry = EntryOf(interpreter);
  if (entry == nullptr || argv.empty()) return inv;
  const OptionTable* set = &entry->options;

  // These only record what was seen; nothing is decided before the walk ends, because a later
  // option that prevents a run cancels a script found earlier.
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
  auto apply = [&](OptionKind o, size_t valueIndex, std::string_view value) {
    switch (o) {
      case OptionKind::NoRun:
      case OptionKind::NoRunValue:
      case OptionKind::StopNoRun: noRun = true; break;
      case OptionKind::File:
        if (!fileGiven) {
          fileGiven = true;
          inv.argIndex = valueIndex;
          inv.script = std::string(value);
        }
        break;
      case OptionKind::Code:
        if (code.empty()) codeIndex = valueIndex;
        code.push_back(value);
        break;
      case OptionKind::Server: server = true; break;
      case OptionKind::IniPath: inv.iniPath = Invocation::Setting{std::string(value), valueIndex}; break;
      case OptionKind::Define: {
        // One value can set both files, since a line feed inside it starts another entry.
        const IniRunFiles defined = ParseIniRunFiles(DefineEntry(value));
        if (defined.prepend) {
          prepend = {*defined.prepend, valueIndex};
          // Kept apart from the value, because an empty value is a setting too: it turns the file
          // off.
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
  // When the walk ends without a stop or a missing value, i is the first argument that is no
  // option, or the one after "--".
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
      const OptionKind o = set->longOption(name);
      // Points at the argument that holds the value: this one for "--name=value", the next one for
      // "--name value".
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
      stop = o == OptionKind::StopNoRun;
      ++i;
      continue;
    }
    // Short options, several letters may share one argument; an option with a
    // value takes the rest of the argument, or the next argument.
    for (size_t k = 1; k < arg.size(); ++k) {
      const OptionKind o = set->shortOption(arg[k]);
      if (!TakesValue(o)) {
        // A letter without a value does not end the argument, so the letters after it are read as
        // options too.
        apply(o, i, {});
        continue;
      }
      // For a File option f, "-fx.php" yields x.php from this argument and "-f x.php" yields it
      // from the next. Where the table allows "=", "-f=x.php" yields x.php as well; only one "="
      // is dropped.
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
      stop = o == OptionKind::StopNoRun;
      break;
    }
    ++i;
  }

  // A fresh result, so that no script or ini setting gathered on the way leaks out.
  if (noRun) return Invocation{};
  if (!code.empty()) {
    // Inline code wins over a file given as well. Starting from a new Invocation leaves the
    // prepend, append and ini settings out, as they do not apply to inline code.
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
  const bool php = RunsAroundProgram(interpreter);
  if (php) {
    // Left unset when no option named it, so callers can tell "not set" from "set to nothing".
    if (prependSet) inv.prepend = prepend;
    if (appendSet) inv.append = append;
  } else {
    inv.iniPath.reset();
  }
  inv.runsAroundProgram = php;
  if (fileGiven) {
    inv.runs = Invocation::Runs::Script;
    // All that is left belongs to the program: for `php -f x.php a b`, argIndex is 2 and
    // programArgs is 3.
    inv.programArgs = std::min(i, argv.size());
    return inv;
  }
  const bool haveArg = i < argv.size();
  // With a router argument control falls through to the end, where it is reported as a script: for
  // `php -S ADDR router.php`, argIndex is 3 and programArgs is 4.
  if (server) {
    // php -S: an optional router script; without one, scripts come with the requests.
    if (!haveArg || afterDashDash) {
      inv.runs = Invocation::Runs::Nothing;
      inv.programArgs = std::min(i, argv.size());
      return inv;
    }
  } else if (!haveArg || (afterDashDash && set->dashDashMeansStdin) || (argv[i] == "-" && set->dashIsStdin)) {
    // The absence of an argument is tested first, which keeps argv[i] in range. For `python3 - a`
    // programArgs is 2, past the "-"; for `php -- a` it is also 2, as the walk has already stepped
    // over "--".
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
  const InterpreterEntry* entry = EntryOf(interpreter);
  // An empty prefix has to be ruled out here, since every name starts with the empty string.
  if (entry == nullptr || entry->titleScriptPrefix.empty() || argv.empty()) return false;
  const std::string_view first = argv[0];
  // The title is cut at the colon before the base name is taken: "lsphp:/home/u/x.php" gives
  // lsphp, whereas the base name of the whole would be x.php.
  const size_t colon = first.find(':');
  return colon != std::string_view::npos &&
         ExecutableBaseName(first.substr(0, colon)).starts_with(entry->titleScriptPrefix);
}

CommandTitle MakeCommandTitle(Interpreter interpreter, std::string_view interpreterPath,
                              const std::vector<std::string>& argv) {
  CommandTitle t;
  const bool keepFirst =
      interpreter == Interpreter::None || interpreterPath.empty() || IsLiteSpeedTitle(interpreter, argv);
  for (size_t k = 0; k < argv.size(); ++k) {
    if (k > 0) t.text.push_back(' ');
    // Taken after the blank, one entry for each argument, empty ones included. "/usr/bin/php -f
    // x.php" has the starts 0, 13 and 16.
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
  // s must not be empty: the first byte is read without a check.
  const auto b = [&s](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  size_t n = 0;
  // lo and hi bound the second byte only, where the first byte alone cannot exclude a bad form. E0
  // 80 80 would be an overlong zero; after E0 the second byte must be at least A0, so it is
  // refused.
  unsigned char lo = 0x80;
  unsigned char hi = 0xbf;
  // C0 and C1 are left out because they could only begin overlong forms.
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
  // The length is tested first, so a character cut off at the end of the text is refused before
  // its missing bytes are touched.
  if (s.size() < n || b(1) < lo || b(1) > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if (b(k) < 0x80 || b(k) > 0xbf) return 0;
  }
  return n;
}

}  // namespace

// The result has as many bytes as the argument, since each replaced byte becomes exactly one
// character.
std::string TitleText(std::string_view arg) {
  std::string out;
  out.reserve(arg.size());
  while (!arg.empty()) {
    const auto c = static_cast<unsigned char>(arg.front());
    const size_t n = Utf8Char(arg);
    if (n == 0) {
      out.push_back('?');
      // Only the bad byte is dropped and reading resumes right after it: the bytes C3 41 become
      // "?A".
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
  const std::string_view name = ExecutableBaseName(path);
  // Both parts are needed: "ld-linux-x86-64.so.2" passes, a tool called "ld-wrapper" does not.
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
      // Skips the option and its value: in `ld.so --argv0 php /usr/bin/php8.2 x.php`, i goes from
      // 1 to 3, the program.
      i += 2;
    } else {
      break;
    }
  }
  // i can lie one past the end when the last option lacks its value, so equality would not be
  // enough here.
  if (i >= argv.size()) return std::nullopt;
  return i;
}

namespace {

// Removing the carriage return lets files with CRLF line ends read the same.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool IsWord(std::string_view v, std::string_view word) {
  // Only v is lowered, so word must be given in lower case. The sizes are compared first because
  // std::equal reads as many characters from word as v has.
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
    // Other keys are passed over. A later line with the same key overwrites the slot, which is how
    // the last assignment wins.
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
        // A quote is closed only by its own kind, and one left open takes the rest of the line. In
        // "ab" with its quotes, close is 3 and the piece is the 2 characters from position 1.
        const size_t close = rest.find(rest.front(), 1);
        value.append(rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
        rest = close == std::string_view::npos ? std::string_view() : rest.substr(close + 1);
        continue;
      }
      // rest does not begin with a quote or ";" here, so at least one character is consumed and
      // the loop comes to an end.
      const size_t end = rest.find_first_of("\"';");
      value.append(Trim(rest.substr(0, end)));
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    // Only a lone unquoted word means no file: none clears the value, while "none" in quotes stays
    // a file name. The cleared value is still stored, so it overrides an earlier assignment.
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
  const InterpreterEntry* entry = EntryOf(interpreter);
  if (entry == nullptr) return {};
  // Copies the names in the registry's order, which callers must keep because the first file found
  // is the one that counts.
  return {entry->iniFiles.begin(), entry->iniFiles.end()};
}

}  // namespace vx::processanalysis
