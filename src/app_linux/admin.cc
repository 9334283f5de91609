/*
 * Carries out the administrator's one-shot commands: checking the configuration, trying rules on
 * titles, replaying recorded input and printing the daemon's status. The first three call Resolve
 * to settle which files apply. The check then reads each file's raw text and adds up the errors,
 * while the rule test and the replay take their exclusions from CurrentSettings, which layers the
 * configuration as the running module does. The status command uses none of this and relies on the
 * status file and the kernel's lock table. Each command writes to the stream it is given and
 * returns the exit status.
 */
#include "app_linux/admin.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app_common/config_loader.h"
#include "internal/modules/processanalysis/module_settings.h"
#include "internal/modules/processanalysis/replay/replay.h"
#include "internal/modules/processanalysis/rules/default_rules.h"
#include "internal/modules/processanalysis/rules/rule_tester.h"
#include "internal/modules/processanalysis/status/status_report.h"
#include "internal/modules/processanalysis/worker.h"
#include "internal/wiring/paths.h"
#include "pkg/agent/main_config.h"
#include "pkg/common/files.h"
#include "pkg/util/config_check.h"
#include "pkg/util/json_file.h"

namespace vx::app {
namespace {

using processanalysis::kModuleName;

// The files as the daemon would find them, and main.json as read.
struct Resolved {
  std::string mainJson;
  std::string moduleJson;
  std::string rulesJson;
  // Stays default-constructed when main.json is missing or does not parse; mainNote then says why.
  MainConfig main;
  std::string mainNote;  // why main.json's values are not used, or ""
};

// main.json has to come first, because its VarDir decides where the other two files are looked
// for. A path given by the caller wins over the derived one: with VarDir "/srv/vx" and no
// moduleJson the module file is /srv/vx/config/ProcessAnalysis.json, and with moduleJson set
// VarDir plays no part in it.
Resolved Resolve(const ConfigFiles& files) {
  Resolved r{.mainJson = files.mainJson};
  if (!FileExists(files.mainJson)) {
    r.mainNote = "does not exist (the daemon writes one with the defaults at its first start)";
  } else if (auto config = ParseJsonFile<MainConfig>(files.mainJson)) {
    r.main = *config;
  } else {
    r.mainNote = config.error().message();
  }
  const std::string varDir = r.main.VarDir.empty() ? kDefaultVarDir : r.main.VarDir;
  r.moduleJson = files.moduleJson.empty() ? UserConfigPath(varDir, kModuleName) : files.moduleJson;
  r.rulesJson = files.rulesJson.empty() ? GetRulesPath(varDir) : files.rulesJson;
  return r;
}

// One file's problems, printed; the number of errors.
size_t PrintProblems(const std::string& title, const std::string& path, const std::vector<ConfigProblem>& problems,
                     const std::string& consequence, std::ostream& out) {
  size_t errors = 0;
  for (const auto& p : problems) errors += p.error() ? 1 : 0;
  const size_t warnings = problems.size() - errors;
  if (problems.empty()) {
    out << fmt::format("{} {}: ok\n", title, path);
    return 0;
  }
  out << fmt::format("{} {}: {} error(s), {} warning(s)\n", title, path, errors, warnings);
  for (const auto& p : problems) out << fmt::format("  {} {}\n", p.error() ? "Error:" : "Warning:", p.Text());
  // The consequence describes what errors lead to, so a file with warnings alone is printed
  // without it.
  if (errors > 0 && !consequence.empty()) out << "  " << consequence << "\n";
  return errors;
}

// Returns nothing in two cases that count differently: a missing file is only mentioned, with
// `missing` saying what happens then, while a file that exists but cannot be read adds one to
// `errors`.
std::optional<std::string> ReadIfThere(const std::string& path, const std::string& title, const std::string& missing,
                                       size_t& errors, std::ostream& out) {
  if (!FileExists(path)) {
    out << fmt::format("{} {}: does not exist; {}\n", title, path, missing);
    return std::nullopt;
  }
  auto text = GetContent(path);
  if (!text) {
    out << fmt::format("{} {}: 1 error(s)\n  Error: {}\n", title, path, text.error().message());
    ++errors;
    return std::nullopt;
  }
  return *text;
}

// The exclusions and settings as the running module would have them.
processanalysis::ModuleSettings CurrentSettings(const Resolved& r, std::vector<std::string>& notes) {
  // A fresh store for each call, filled from the defaults upwards, so nothing carries over between
  // commands. `notes` collects which layers were used, for the caller to print.
  ConfigStore store;
  const auto defaults = GetEmbeddedConfigs();
  (void)ReadModuleConfigAsRunning(store, kModuleName, r.moduleJson, defaults.at(kModuleName), notes);
  return processanalysis::ModuleSettings::Read(store);
}

std::string Joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : ", ") + i;
  return out.empty() ? "(none)" : out;
}

// Who holds the flock of `path`, from the kernel's lock table (reading it
// takes no lock, so a daemon starting at this very moment is not disturbed);
// 0 when nobody does, -1 when the table cannot be read.
long long LockHolder(const std::string& path, const std::string& procLocks) {
  struct stat st{};
  // Without the file there is no inode anyone could hold a lock on, so this counts as nobody.
  if (::stat(path.c_str(), &st) != 0) return 0;
  std::ifstream in(procLocks);
  // Kept apart from 0 so that the caller does not report the daemon as stopped just because the
  // table is unreadable.
  if (!in) return -1;
  // Spelled as the kernel prints it, with the device numbers in hex of at least two digits and the
  // inode in decimal: device 253:1 and inode 12345 give "fd:01:12345". Any other format would
  // never match and a running daemon would look stopped.
  const std::string id = fmt::format("{:02x}:{:02x}:{}", major(st.st_dev), minor(st.st_dev), st.st_ino);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::vector<std::string> w{std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
    // "1: FLOCK ADVISORY WRITE 4242 fd:01:12345 0 EOF"; waiters carry "->".
    if (w.size() < 6 || w[1] != "FLOCK") continue;
    // The clamp to at least 1 keeps a found holder distinct from the 0 that means nobody.
    if (w[5] == id) return std::max(std::stoll(w[4]), 1LL);  // 0: a holder in another PID namespace
  }
  return 0;
}

}  // namespace

int CheckConfigCommand(const ConfigFiles& files, std::ostream& out) {
  const Resolved r = Resolve(files);
  size_t errors = 0;

  if (auto text = ReadIfThere(r.mainJson, "main configuration", "the daemon writes one with the defaults at its start",
                              errors, out)) {
    errors +=
        PrintProblems("main configuration", r.mainJson, CheckJsonText(*text, MainConfigSchema()),
                      "Unknown keys are ignored; with any other error the daemon does not start (exit status 2).", out);
  }
  // An existing main.json that could not be used leaves the default directory in force, which
  // changes where the next two files are sought. A missing one was already explained by
  // ReadIfThere.
  if (!r.mainNote.empty() && FileExists(r.mainJson)) {
    out << fmt::format("  (the files below are looked for under {})\n", kDefaultVarDir);
  }

  if (auto text = ReadIfThere(r.moduleJson, "module configuration", "the daemon writes the defaults there at its start",
                              errors, out)) {
    const auto problems = CheckJsonText(*text, processanalysis::ModuleConfigSchema());
    // A syntax error means that nothing in the file loads and the module falls back as a whole,
    // whereas other errors concern single keys or values. Only the first problem is looked at to
    // tell the two apart.
    const bool syntax = !problems.empty() && problems.front().kind == ConfigProblem::Kind::Syntax;
    const std::string lastGood = LastGoodConfigPath(r.moduleJson);
    errors += PrintProblems("module configuration", r.moduleJson, problems,
                            syntax ? fmt::format("The daemon keeps running on {} until this file loads.",
                                                 FileExists(lastGood) ? "the last good copy " + lastGood
                                                                      : std::string("the built-in defaults"))
                                   : "Unknown keys are ignored; values of the wrong type are read as said.",
                            out);
  }

  if (auto text = ReadIfThere(r.rulesJson, "rules", "the built-in rules are written there at the daemon's start",
                              errors, out)) {
    // With no titles to decide, only the rules themselves are tested, and the working directory
    // does not matter.
    const auto test = processanalysis::TestRules(*text, {}, "");
    // Printed into a buffer first, so that the summary line can go above the details and each
    // detail line can be indented.
    std::ostringstream shown;
    processanalysis::PrintRulesTest(test, shown);
    // A file that does not parse counts as one error, and of the problems only the fatal ones are
    // added: two fatal and one not make 2.
    size_t fileErrors = test.parseError ? 1 : 0;
    for (const auto& p : test.problems) fileErrors += p.fatal ? 1 : 0;
    out << fmt::format("rules {}: {}\n", r.rulesJson, test.Valid() ? "ok" : fmt::format("{} error(s)", fileErrors));
    std::istringstream lines(shown.str());
    for (std::string line; std::getline(lines, line);) out << "  " << line << "\n";
    if (test.parseError) out << "  The daemon cannot load this file: no process is analysed until rules load.\n";
    errors += fileErrors;
  }

  out << (errors == 0 ? "Configuration: no errors\n" : fmt::format("Configuration: {} error(s)\n", errors));
  return errors == 0 ? 0 : 1;
}

int TestRulesCommand(const std::string& file, std::vector<std::string> titles, std::istream& in, bool readInput,
                     std::ostream& out, const ConfigFiles& config) {
  auto bytes = GetContent(file);
  if (!bytes) {
    out << "Cannot read " << file << ": " << bytes.error().message() << "\n";
    return 1;
  }
  // Titles from the command line win; the input is read only when there are none, and not at all
  // when `readInput` is false.
  if (titles.empty() && readInput) {
    for (std::string line; std::getline(in, line);) {
      // Lines from a file with CRLF endings keep their '\r' after getline and would otherwise be
      // matched with it. A line holding nothing else becomes empty and is skipped.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty()) titles.push_back(std::move(line));
    }
  }
  const Resolved r = Resolve(config);
  std::vector<std::string> notes;
  const auto settings = CurrentSettings(r, notes);
  if (!titles.empty()) {
    out << "Exclusions from: " << Joined(notes) << "\n";
  }
  // Relative paths are shown joined to the directory the tester runs in.
  std::error_code ec;
  // The error_code overload does not throw, for example when the current directory has been
  // deleted; "." then stands in for it.
  const std::filesystem::path here = std::filesystem::current_path(ec);
  const std::string cwd = ec ? std::string(1, '.') : here.string();
  const auto test =
      processanalysis::TestRules(*bytes, titles, cwd, {settings.excludedUsers, settings.excludedCommands});
  processanalysis::PrintRulesTest(test, out);
  // The result speaks for the rules file only: how the titles were decided does not change it.
  return test.Valid() ? 0 : 1;
}

int ReplayCommand(const std::string& file, std::istream& in, std::ostream& out, const ConfigFiles& config) {
  std::string input;
  // Standard input is read to its end before anything is decided, so a replay from a pipe prints
  // nothing until the writer closes it.
  if (file == "-") {
    input.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } else if (auto bytes = GetContent(file)) {
    input = std::move(*bytes);
  } else {
    out << "Cannot read " << file << ": " << bytes.error().message() << "\n";
    return 1;
  }
  const Resolved r = Resolve(config);
  std::vector<std::string> notes;
  const auto settings = CurrentSettings(r, notes);

  // The rules as the daemon would load them: the file, or the built-in set it
  // writes when there is none.
  std::string rulesFrom = r.rulesJson;
  std::string rulesText;
  if (auto bytes = GetContent(r.rulesJson)) {
    rulesText = std::move(*bytes);
  } else {
    // Also reached when the file exists but cannot be read; rulesFrom names the built-in set so
    // the heading shows which rules decided.
    rulesText = std::string(processanalysis::DefaultRulesJson());
    rulesFrom = "the built-in rules (" + r.rulesJson + " cannot be read)";
  }
  processanalysis::RulesLoad load = processanalysis::LoadRules(rulesText);
  processanalysis::ProcessAnalyzerValidating validator(settings.excludedUsers, settings.excludedCommands, std::string(),
                                                       nullptr, nullptr);
  // Counted before the rules are moved into the validator, as load.rules can't be relied on
  // afterwards. A file that does not parse yields no rules, so the heading then shows 0 usable and
  // the reason.
  const size_t ruleCount = load.rules.size();
  validator.SetValidationRules(std::move(load.rules));

  out << fmt::format("Replay of {} with\n", file == "-" ? "standard input" : file);
  out << fmt::format("  rules: {} ({} usable{})\n", rulesFrom, ruleCount,
                     load.parseError ? ", the file does not load: " + load.parseError->message() : "");
  out << fmt::format("  module configuration: {}\n", Joined(notes));
  if (!r.mainNote.empty()) out << fmt::format("  main configuration {}: {}\n", r.mainJson, r.mainNote);
  out << fmt::format("  excluded users: {}\n  excluded commands: {}\n", Joined(settings.excludedUsers),
                     Joined(settings.excludedCommands));
  out << fmt::format("  mode: {}\n", r.main.ReportOnly
                                         ? "report-only (\"reportOnly\" in main.json): the daemon would only log "
                                           "\"Would ...\" for what follows"
                                         : "enforcing, unless the daemon runs with -report-only");
  out << "Nothing is killed, written, cached or sent by a replay.\n\n";
  processanalysis::Replay(input, validator, out);
  // Rules or a main.json that do not load are reported in the heading but do not fail the replay;
  // only unreadable input does.
  return 0;
}

int PrintStatusCommand(const StatusCheck& check, std::ostream& out) {
  const int64_t now =
      check.nowUnix != 0
          ? check.nowUnix
          : std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  const long long holder = LockHolder(check.pidFile, check.procLocks);
  const bool running = holder != 0;  // a table that cannot be read says nothing: taken as running
  const std::string notRunning =
      fmt::format("Not running: no process holds the lock of {}, so no daemon runs", check.pidFile);

  auto bytes = GetContent(check.statusFile);
  if (!bytes) {
    out << "No status: cannot read " << check.statusFile << ": " << bytes.error().message()
        << " (the daemon writes it once its module has started, then every minute)\n";
    // A stopped daemon outranks a missing or unusable status file in the exit status, since it is
    // the more basic finding.
    if (!running) out << notRunning << "\n";
    return running ? kStatusNoFile : kStatusNotRunning;
  }
  // Parsing with exceptions off turns broken JSON into a discarded value, which is tested next
  // together with JSON that is not an object.
  const auto status = nlohmann::json::parse(*bytes, nullptr, false);
  if (status.is_discarded() || !status.is_object()) {
    out << "No status: " << check.statusFile << " is not a status file\n";
    if (!running) out << notRunning << "\n";
    return running ? kStatusNoFile : kStatusNotRunning;
  }
  out << processanalysis::StatusForPerson(status);
  // Stays 0 when the file carries no write time. The age is then counted from 1970, so the status
  // of a running daemon comes out as stale.
  int64_t written = 0;
  if (auto w = status.find("written"); w != status.end() && w->is_object()) {
    written = w->value("unix", int64_t{0});
  }
  const int64_t age = now - written;
  // Checked before the age, so an old status left by a stopped daemon is reported as not running,
  // not as stale.
  if (!running) {
    out << notRunning << "; the status above is the last one it wrote, " << age << " s ago\n";
    return kStatusNotRunning;
  }
  // One late or missed write is tolerated: with a period of 60 s a status 120 s old still passes
  // and one 121 s old is stale.
  if (age > 2 * check.periodSeconds) {
    out << fmt::format(
        "Stale: written {} s ago, more than two status periods ({} s): the daemon (PID {}) runs, but its "
        "module has not written its status since\n",
        age, 2 * check.periodSeconds, holder);
    return kStatusStale;
  }
  return 0;
}

}  // namespace vx::app
