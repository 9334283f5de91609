/*
 * Holds the interpreter registry to a hand-written table with one row per entry. The first test
 * ties the table to the registry by count and order, and the second looks up each row's entry and
 * family and checks names, options, sample command lines and traits against them. The last test
 * takes the accepted names on to the exec sources, the audit names and the built-in rules, so that
 * a name known to the scan but missed by one of those fails here.
 */
#include "internal/modules/processanalysis/scan/interpreter_registry.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include "internal/modules/processanalysis/rules/default_rules.h"
#include "internal/modules/processanalysis/scan/invocation.h"

namespace vx::processanalysis {
namespace {

// One row per registry entry: a new interpreter is a new entry and a new row.
struct Row {
  // The key for looking up both the entry and its family. Rows must stand in registry order,
  // because they are compared with the entries index by index.
  Interpreter interpreter;
  std::vector<std::string> accepted;  // executable paths it is known by
  std::vector<std::string> refused;   // near names that are not it
  // One character per option, written without the dash.
  std::string valueOptions;           // short options that take a value
  std::string flagOptions;            // short options that do not
  std::vector<std::string> valueLongOptions;
  std::vector<std::string> flagLongOptions;
  struct Run {
    std::vector<std::string> argv;
    Invocation::Runs runs;
    // Compared only when `runs` is Script; the other rows leave it empty.
    std::string script;  // Runs::Script
  };
  std::vector<Run> runs;
  bool holdsScriptOpen;
  bool runsAroundProgram;
  // The expected IsWatched answer with python switched off. With it on, each row's family must be
  // watched, so that case needs no field.
  bool watchedWithoutPython;
  // Empty means the interpreter has no such title, and IsLiteSpeedTitle must then answer false.
  std::string titleScriptPrefix;
};

using R = Invocation::Runs;

// Built on the first call and kept, so the tests can hold references into it.
const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = {
      {Interpreter::PhpCli,
       {"/usr/bin/php", "/usr/bin/php8.2", "/usr/bin/php8.2-cli", "/usr/bin/php-cli", "/usr/bin/php-cli-cli",
        "/opt/cpanel/ea-php82/root/usr/bin/ea-php82", "/usr/local/bin/ea-php74-cli", "/usr/bin/php7.4 (deleted)"},
       {"/usr/sbin/php-fpm8.2", "/usr/bin/phpize", "/usr/bin/php-config8.2", "/usr/bin/xphp", "/usr/bin/php8.2-cgi",
        "/usr/bin/php8.2-cli-x", "/usr/bin/ea-phpx"},
       "cdtzfFrBRES",
       "aChilmnqsvw",
       {"php-ini", "define", "docroot", "zend-extension", "repeat", "file", "process-file", "run", "process-begin",
        "process-code", "process-end", "server", "rf", "rclass"},
       {"no-chdir", "info", "version", "no-php-ini"},
       {{{"php", "-d", "memory_limit=1", "-f", "/a.php", "x"}, R::Script, "/a.php"},
        {{"php", "-n", "/a.php", "-f", "x"}, R::Script, "/a.php"},
        {{"php", "-f=/a.php"}, R::Script, "/a.php"},
        {{"php", "-"}, R::Script, "-"},
        {{"php", "--", "/a.php"}, R::Stdin, ""},
        {{"php", "-r", "echo 1;"}, R::InlineCode, ""},
        {{"php", "-S", "0:80"}, R::Nothing, ""},
        {{"php", "-v", "/a.php"}, R::Nothing, ""}},
       true,
       true,
       true,
       ""},
      {Interpreter::PhpCgi,
       {"/usr/bin/php-cgi", "/usr/bin/php-cgi8.1", "/usr/bin/php8.1-cgi", "/usr/local/bin/lsphp",
        "/usr/local/lsws/lsphp82/bin/lsphp", "/usr/bin/lsphp8.3"},
       {"/usr/bin/lsphp-cgi", "/usr/bin/php-cgi-cli", "/usr/bin/php-cgi8.1-cgi", "/usr/bin/lsphpx",
        "/usr/bin/php-cgix"},
       "cdzTfb",
       "aCilmnqsvwe",
       {"php-ini", "define", "zend-extension", "timing", "file", "bindpath"},
       {"no-header", "info", "version"},
       {{{"php-cgi", "-c", "/etc/php.ini", "/a.php"}, R::Script, "/a.php"},
        {{"lsphp", "-f", "/a.php"}, R::Script, "/a.php"},
        {{"lsphp", "-"}, R::Stdin, ""},
        {{"lsphp"}, R::Stdin, ""},
        {{"php-cgi", "-b", "127.0.0.1:9000"}, R::Nothing, ""},
        {{"php-cgi", "-r", "/a.php"}, R::Script, "/a.php"}},  // no -r here: a flag
       true,
       true,
       true,
       "lsphp"},
      {Interpreter::Python,
       {"/usr/bin/python", "/usr/bin/python3", "/usr/bin/python3.11", "/usr/local/bin/python2.7 (deleted)"},
       {"/usr/bin/python3-config", "/usr/bin/pythonw", "/usr/bin/ipython3", "/usr/bin/python3.11m"},
       "WXcm",
       "bBdEiIOPqRsSuvx",
       {"check-hash-based-pycs"},
       {"version", "help", "help-env", "unknown"},
       {{{"python3", "-W", "ignore", "-u", "/a.py", "-c", "x"}, R::Script, "/a.py"},
        {{"python3", "-"}, R::Stdin, ""},
        {{"python3"}, R::Stdin, ""},
        {{"python3", "-c", "print(1)", "/a.py"}, R::Nothing, ""},
        {{"python3", "-m", "http.server"}, R::Nothing, ""},
        {{"python3", "--", "/a.py"}, R::Script, "/a.py"},
        {{"python3", "-d", "/etc/php.ini", "/a.py"}, R::Script, "/etc/php.ini"}},  // -d is a flag
       false,
       false,
       false,
       ""},
  };
  return rows;
}

// Flattens the families into one list, in family order and then member order, which is the order
// the rows follow.
std::vector<const InterpreterEntry*> AllEntries() {
  std::vector<const InterpreterEntry*> out;
  // Both loops must bind by reference: the list keeps the addresses of the members, and a copy
  // would leave them dangling.
  for (const auto& f : InterpreterFamilies()) {
    for (const auto& m : f.members) out.push_back(&m);
  }
  return out;
}

TEST(InterpreterRegistry, EveryEntryHasItsRow) {
  const auto entries = AllEntries();
  // Fatal, because the loop below indexes the rows by the position of the entry.
  ASSERT_EQ(entries.size(), Rows().size());
  for (size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entries[i]->interpreter, Rows()[i].interpreter) << i;
  // None has neither an entry nor a family, so a caller must check for null before using the
  // result.
  EXPECT_EQ(EntryOf(Interpreter::None), nullptr);
  EXPECT_EQ(FamilyOf(Interpreter::None), nullptr);
}

TEST(InterpreterRegistry, EachEntryAsItsRowSays) {
  for (const auto& row : Rows()) {
    const InterpreterEntry* entry = EntryOf(row.interpreter);
    // Fatal, as the checks below read through both pointers.
    ASSERT_NE(entry, nullptr);
    const InterpreterFamily* family = FamilyOf(row.interpreter);
    ASSERT_NE(family, nullptr);
    SCOPED_TRACE(std::string(entry->name));

    for (const auto& path : row.accepted) EXPECT_EQ(InterpreterOfName(path), row.interpreter) << path;
    // Refused means only "not this interpreter". /usr/bin/php8.2-cgi is refused in the PhpCli row
    // and accepted in the PhpCgi row.
    for (const auto& path : row.refused) EXPECT_NE(InterpreterOfName(path), row.interpreter) << path;

    // Whether an option takes a value decides where the script is found. For php, -d takes the
    // next argument, so "-d memory_limit=1 -f /a.php" runs /a.php. For python -d is a flag, so in
    // "-d /etc/php.ini /a.py" the script is /etc/php.ini.
    for (const char c : row.valueOptions) EXPECT_TRUE(TakesValue(entry->options.shortOption(c))) << "-" << c;
    for (const char c : row.flagOptions) EXPECT_FALSE(TakesValue(entry->options.shortOption(c))) << "-" << c;
    for (const auto& o : row.valueLongOptions) EXPECT_TRUE(TakesValue(entry->options.longOption(o))) << "--" << o;
    for (const auto& o : row.flagLongOptions) EXPECT_FALSE(TakesValue(entry->options.longOption(o))) << "--" << o;

    for (const auto& run : row.runs) {
      const Invocation inv = Interpret(row.interpreter, run.argv);
      EXPECT_EQ(inv.runs, run.runs) << testing::PrintToString(run.argv);
      if (run.runs == R::Script) {
        EXPECT_EQ(inv.script, run.script) << testing::PrintToString(run.argv);
      }
    }

    EXPECT_EQ(HoldsScriptOpen(row.interpreter), row.holdsScriptOpen);
    EXPECT_EQ(RunsAroundProgram(row.interpreter), row.runsAroundProgram);
    EXPECT_EQ(IsWatched(*family, false), row.watchedWithoutPython);
    EXPECT_TRUE(IsWatched(*family, true));
    EXPECT_EQ(entry->titleScriptPrefix, row.titleScriptPrefix);
    // With the prefix "lsphp" the title tried is "lsphp82:/home/u/x.php", so a version may follow
    // the prefix. With an empty prefix it is "82:/home/u/x.php", which must not pass.
    EXPECT_EQ(IsLiteSpeedTitle(row.interpreter, {row.titleScriptPrefix + "82:/home/u/x.php"}),
              !row.titleScriptPrefix.empty());
    // An entry lists ini files exactly when its interpreter runs files around the program.
    EXPECT_EQ(entry->iniFiles.empty(), !row.runsAroundProgram);
  }
}

// What the scan recognises by name, the exec sources report and the built-in
// rules analyse; the kernel filter holds every prefix.
TEST(InterpreterRegistry, TheSourcesAndTheRulesCoverEveryNameTheScanKnows) {
  const auto rules = nlohmann::json::parse(DefaultRulesJson());
  // RE2 objects can be neither copied nor moved, hence the pointers. They are compiled once for
  // all rows.
  std::vector<std::unique_ptr<RE2>> regexes;
  for (const auto& r : rules.at("rules")) regexes.push_back(std::make_unique<RE2>(r.at("regex").get<std::string>()));
  for (const auto& row : Rows()) {
    const InterpreterFamily* family = FamilyOf(row.interpreter);
    for (const auto& path : row.accepted) {
      std::string base(ExecutableBaseName(path));
      EXPECT_TRUE(IsExecReportedName(base, true)) << base;
      // With python off, reporting must agree with watching: an unwatched family that was still
      // reported, or a watched one that was not, fails here.
      EXPECT_EQ(IsExecReportedName(base, false), IsWatched(*family, false)) << base;
      // The script has no extension, so a rule has to match on the interpreter's name and cannot
      // lean on ".php" or ".py".
      const std::string title = "/usr/bin/" + base + " /home/u/x";
      // One matching rule is enough; the others may be about something else.
      bool matched = false;
      for (const auto& re : regexes) matched = matched || RE2::PartialMatch(title, *re);
      EXPECT_TRUE(matched) << title;
    }
  }
  // The prefix list depends on the python switch, so the kernel limits are checked for both
  // settings.
  for (const bool python : {false, true}) {
    const auto prefixes = ExecNamePrefixes(python);
    EXPECT_LE(prefixes.size(), kMaxKernelPrefixes);
    for (const auto p : prefixes) {
      // An empty prefix would match the name of any program.
      EXPECT_FALSE(p.empty());
      EXPECT_LE(p.size(), kMaxKernelPrefixBytes) << p;
    }
  }
  EXPECT_FALSE(IsExecReportedName("bash", true));
  EXPECT_TRUE(IsAuditedName("php-fpm8.2", false));  // the audit rules watch every php... binary
  EXPECT_FALSE(IsAuditedName("python3", false));
  EXPECT_TRUE(IsAuditedName("python3", true));
}

}  // namespace
}  // namespace vx::processanalysis
