/*
 * Sorts a command line into the program's own options, the logger's options and leftover words.
 * Options must be declared before Parse runs, because a name missing from the two maps is looked
 * up in gflags' registry and refused if it is not a logger flag there. Own values stay in this
 * object, while logger values go straight into gflags' process-wide state. The getters then read
 * the maps, and the usage text merges both sources.
 */
#include "pkg/util/flags.h"

#include <algorithm>

#include <fmt/format.h>
#include <gflags/gflags.h>

namespace vx {
namespace {

// Only the logger's options are exposed from gflags' registry, not gflags' own
// (--flagfile, --fromenv, ...), which would let a command line read files.
bool IsLoggerFlag(const gflags::CommandLineFlagInfo& info) { return info.filename.find("gflags") == std::string::npos; }

// The logger's options that change anything here. The others (its own log
// files, their size and names, the line's prefix) are still accepted, so old
// command lines keep working, but not shown: the daemon writes its own file.
bool IsShownLoggerFlag(const std::string& name) {
  static const char* const kShown[] = {"alsologtostderr", "logtostderr", "minloglevel", "v", "vmodule"};
  return std::find(std::begin(kShown), std::end(kShown), name) != std::end(kShown);
}

// Only these exact spellings count, so "yes" or "tRUE" is refused. On failure *out is left
// untouched.
bool ParseBoolText(const std::string& s, bool* out) {
  static const char* kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto* t : kTrue)
    if (s == t) return (*out = true), true;
  for (auto* f : kFalse)
    if (s == f) return (*out = false), true;
  return false;
}

}  // namespace

void FlagSet::Bool(const std::string& name, bool default_value, const std::string& usage) {
  bools_[name] = BoolFlag{default_value, default_value, usage};
}

bool FlagSet::GetBool(const std::string& name) const {
  auto it = bools_.find(name);
  // An undeclared name reads as false instead of failing.
  return it != bools_.end() && it->second.value;
}

void FlagSet::String(const std::string& name, std::string default_value, const std::string& usage) {
  // Braced initializers run left to right, so the copy is taken before the move empties the
  // parameter.
  strings_[name] = StringFlag{default_value, std::move(default_value), usage};
}

std::string FlagSet::GetString(const std::string& name) const {
  auto it = strings_.find(name);
  return it != strings_.end() ? it->second.value : std::string();
}

// Names are recorded without dashes, and only for options declared here.
bool FlagSet::IsSet(const std::string& name) const { return std::find(set_.begin(), set_.end(), name) != set_.end(); }

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args, std::ostream& err) {
  // Option values are not reset, so they keep what an earlier call stored.
  rest_.clear();
  set_.clear();
  size_t i = 0;
  // Options handled before the bad word keep their new values, and the leftover words stay empty.
  auto fail = [&](const std::string& msg) {
    err << msg << "\n";
    PrintUsage(err);
    return Outcome::kError;
  };
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" is an ordinary word and ends the options like any other.
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) {  // "--" ends the options
      ++i;
      break;
    }
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + a);
    std::string value;
    bool has_value = false;
    // Only the first '=' splits: "--name=a=b" gives the name "name" and the value "a=b".
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    if (name == "help" || name == "h") {
      PrintUsage(err);
      return Outcome::kHelp;
    }
    if (auto it = bools_.find(name); it != bools_.end()) {
      // A boolean never takes the next word: in "-name false" the option becomes true and "false"
      // starts the leftovers.
      bool b = true;
      if (has_value && !ParseBoolText(value, &b)) {
        return fail(fmt::format("invalid boolean value \"{}\" for -{}: parse error", value, name));
      }
      it->second.value = b;
      set_.push_back(name);
      continue;
    }
    if (auto it = strings_.find(name); it != strings_.end()) {
      if (!has_value) {
        if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
        // The next word is taken whatever it looks like, even one that starts with a dash.
        value = args[++i];
      }
      it->second.value = value;
      set_.push_back(name);
      continue;
    }
    gflags::CommandLineFlagInfo info;
    if (!gflags::GetCommandLineFlagInfo(name.c_str(), &info) || !IsLoggerFlag(info)) {
      return fail("flag provided but not defined: -" + name);
    }
    if (info.type == "bool") {
      bool b = true;
      if (has_value && !ParseBoolText(value, &b)) {
        return fail(fmt::format("invalid boolean value \"{}\" for -{}: parse error", value, name));
      }
      // Normalised to the two words, so gflags gets the same spelling whichever form was typed.
      value = b ? "true" : "false";
    } else if (!has_value) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      value = args[++i];
    }
    // gflags returns an empty string when it rejects the value.
    if (gflags::SetCommandLineOption(name.c_str(), value.c_str()).empty()) {
      return fail(fmt::format("invalid value \"{}\" for flag -{}: parse error", value, name));
    }
  }
  // Here i is the first unconsumed word: for {"-a", "--", "x"}, with -a a boolean, it is 2 and
  // only "x" is left.
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size())), args.end());
  return Outcome::kOk;
}

void FlagSet::PrintUsage(std::ostream& out) const {
  struct Line {
    std::string name, type, usage, def;
  };
  auto print = [&out](std::vector<Line> lines) {
    std::sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) { return a.name < b.name; });
    for (auto& l : lines) {
      out << "  -" << l.name;
      if (!l.type.empty()) out << " " << l.type;
      out << "\n    \t" << l.usage;
      if (!l.def.empty()) out << " (default " << l.def << ")";
      out << "\n";
    }
  };
  std::vector<Line> own;
  own.reserve(bools_.size() + strings_.size());
  // An empty default prints no "(default ...)" part, so a boolean that starts as false shows none.
  for (auto& [name, f] : bools_) own.push_back({name, "", f.usage, f.default_value ? "true" : ""});
  for (auto& [name, f] : strings_) own.push_back({name, "string", f.usage, f.default_value});
  std::vector<Line> logger;
  std::vector<gflags::CommandLineFlagInfo> all;
  gflags::GetAllFlags(&all);
  for (auto& info : all) {
    // An own option hides a logger option of the same name, matching the lookup order in Parse.
    if (!IsLoggerFlag(info) || !IsShownLoggerFlag(info.name) || bools_.count(info.name) || strings_.count(info.name)) {
      continue;
    }
    std::string def = info.default_value;
    if (info.type == "bool") def = def == "true" ? "true" : "";
    else if (def == "0" || def.empty()) def.clear();
    logger.push_back({info.name, info.type == "bool" ? "" : info.type, info.description, def});
  }
  out << "Usage of " << program_ << ":\n";
  print(std::move(own));
  if (!logger.empty()) {
    out << "Logging options:\n";
    print(std::move(logger));
  }
}

}  // namespace vx
