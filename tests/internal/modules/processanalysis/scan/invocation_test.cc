// What a php or python command line runs, as the interpreter reads it. The
// php cases were checked against php 8.2 itself (php -- x.php reads its
// program from standard input; -nq is -n and -q; -f=x.php is -f x.php;
// --repeat takes a count; php - opens a file named "-"; -c and -d set the
// files run around the program).

#include "internal/modules/processanalysis/scan/invocation.h"

#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vx::processanalysis {
namespace {

using R = Invocation::Runs;

// Each row is one command line with what Interpret must make of it: the kind of run, the script or
// code, and the argument that holds it.
TEST(Interpret, EveryWayAScriptOrCodeIsGiven) {
  struct Case {
    Interpreter interpreter;
    std::vector<std::string> argv;
    R runs;
    std::string what;  // the script argument, or the code
    // Counted from argv[0], and checked only for Script and InlineCode. It points at the argument
    // that contains the value: "-f x.php" gives 2, while "-fx.php" gives 1 because the name shares
    // the argument with its option.
    size_t argIndex = 0;
  };
  const auto php = Interpreter::PhpCli;
  const auto cgi = Interpreter::PhpCgi;
  const auto py = Interpreter::Python;
  // In "php -dmemory_limit=1G -nq x.php" the first option carries its value, -nq is two flags, and
  // so the script is argument 3. Arguments after the script are its own, which is why
  // "uploads/a.ico -r arg" is still a script run. The code of -B, -R and -E is joined with line
  // feeds in that order, and the index is that of the first piece. An option that lacks its value
  // yields Nothing.
  const std::vector<Case> cases = {
      {php, {"php", "x.php"}, R::Script, "x.php", 1},
      {php, {"php", "/home/u/my site/cron.php"}, R::Script, "/home/u/my site/cron.php", 1},
      {php, {"php", "uploads/a.ico", "-r", "arg"}, R::Script, "uploads/a.ico", 1},
      {php, {"/usr/bin/php", "./backdoor"}, R::Script, "./backdoor", 1},
      {php, {"php", "-f", "x.php", "y.php"}, R::Script, "x.php", 2},
      {php, {"php", "-fx.php"}, R::Script, "x.php", 1},
      {php, {"php", "--file=x.php"}, R::Script, "x.php", 1},
      {php, {"php", "-d", "memory_limit=256M", "-c", "/etc/php.ini", "-n", "-q", "x.php"}, R::Script, "x.php", 7},
      {php, {"php", "-dmemory_limit=1G", "-nq", "x.php"}, R::Script, "x.php", 3},
      {php, {"php", "--define", "a=b", "-z", "ext.so", "-e", "-H", "x.php"}, R::Script, "x.php", 7},
      {php, {"php", "-F", "lines.php"}, R::Script, "lines.php", 2},
      {php, {"php", "-S", "0.0.0.0:80", "router.php"}, R::Script, "router.php", 3},
      {php, {"php", "-S", "0.0.0.0:80", "-t", "/srv"}, R::Nothing, ""},
      {php, {"php", "-r", "echo 1;"}, R::InlineCode, "echo 1;", 2},
      {php, {"php8.2", "-recho 1;"}, R::InlineCode, "echo 1;", 1},
      {php, {"php", "--run", "echo 1;"}, R::InlineCode, "echo 1;", 2},
      {php, {"php", "-n", "-r", "usleep(1);", "x.php"}, R::InlineCode, "usleep(1);", 3},
      {php, {"php", "-d", "k=v", "-r", "a(); b();"}, R::InlineCode, "a(); b();", 4},
      {php, {"php", "-B", "b;", "-R", "r;", "-E", "e;"}, R::InlineCode, "b;\nr;\ne;", 2},
      {php, {"php"}, R::Stdin, ""},
      {php, {"php", "-n"}, R::Stdin, ""},
      {php, {"php", "-"}, R::Script, "-", 1},
      {php, {"php", "-f=x.php"}, R::Script, "x.php", 1},
      {php, {"php", "-nqf=x.php"}, R::Script, "x.php", 1},
      {php, {"php", "-r=echo 1;"}, R::InlineCode, "echo 1;", 1},
      {php, {"php", "-d=x=1", "-c=u.ini", "x.php"}, R::Script, "x.php", 3},
      {php, {"php", "--repeat", "1", "x.php"}, R::Script, "x.php", 3},
      {php, {"php", "--repeat=2", "x.php"}, R::Script, "x.php", 2},
      {php,
       {"php", "--no-php-ini", "--hide-args", "--no-header", "--profile-info", "--no-chdir", "x.php"},
       R::Script,
       "x.php",
       6},
      {php,
       {"php", "--php-ini", "u.ini", "--docroot", "/srv", "--zend-extension", "x.so", "x.php"},
       R::Script,
       "x.php",
       7},
      {php, {"php", "--define", "a=b", "--run", "a\nb"}, R::InlineCode, "a\nb", 4},
      {php, {"php", "--process-begin", "b;", "--process-code", "r;"}, R::InlineCode, "b;\nr;", 2},
      {php, {"php", "--process-file", "lines.php"}, R::Script, "lines.php", 2},
      {php, {"php", "x.php", "\n"}, R::Script, "x.php", 1},
      {php, {"php", "--run"}, R::Nothing, ""},
      {php, {"php", "--repeat"}, R::Nothing, ""},
      {php, {"php", "--", "x.php"}, R::Stdin, ""},
      {php, {"php", "-l", "x.php"}, R::Nothing, ""},
      {php, {"php", "-s", "x.php"}, R::Nothing, ""},
      {php, {"php", "-v"}, R::Nothing, ""},
      {php, {"php", "-a"}, R::Nothing, ""},
      {php, {"php", "--ini"}, R::Nothing, ""},
      {php, {"php", "--rf", "strlen"}, R::Nothing, ""},
      {php, {"php", "-d"}, R::Nothing, ""},  // a missing value: php refuses to start
      {cgi, {"php-cgi", "-d", "x=y", "index.php", "arg"}, R::Script, "index.php", 3},
      {cgi, {"php-cgi", "-T", "10", "-q", "bench.php"}, R::Script, "bench.php", 4},
      {cgi, {"php-cgi", "-b", "127.0.0.1:9000"}, R::Nothing, ""},
      {cgi, {"lsphp"}, R::Stdin, ""},
      {cgi, {"php-cgi", "-d=x=1", "-T=3", "-f=b.php"}, R::Script, "b.php", 3},
      {cgi, {"php-cgi", "--timing", "3", "--bindpath", "127.0.0.1:9000"}, R::Nothing, ""},
      {py, {"python3", "bot.py", "-W", "x"}, R::Script, "bot.py", 1},
      {py, {"python3", "-W", "ignore", "bot.py"}, R::Script, "bot.py", 3},
      {py, {"python3", "-Wignore", "-X", "dev", "bot.py"}, R::Script, "bot.py", 4},
      {py, {"python3", "-u", "-O", "-B", "-E", "-s", "-I", "bot.py"}, R::Script, "bot.py", 7},
      {py, {"python3", "-uOO", "bot.py"}, R::Script, "bot.py", 2},
      {py, {"python3", "--check-hash-based-pycs", "always", "bot.py"}, R::Script, "bot.py", 3},
      {py, {"python3", "--", "-odd.py"}, R::Script, "-odd.py", 2},
      {py, {"python3", "-c", "print(1)", "x.py"}, R::Nothing, ""},
      {py, {"python3", "-m", "http.server"}, R::Nothing, ""},
      {py, {"python3", "-"}, R::Stdin, ""},
      {py, {"python3", "-W=x", "bot.py"}, R::Script, "bot.py", 2},
      {py, {"python3", "bot.py", "\n"}, R::Script, "bot.py", 1},
      {py, {"python3", "-V"}, R::Nothing, ""},
      {Interpreter::None, {"sleep", "x.php"}, R::Nothing, ""},
  };
  for (const auto& c : cases) {
    // The brackets show in a failure message where one argument ends and the next begins, which
    // matters for values with spaces such as "my site".
    std::string argv;
    for (const auto& a : c.argv) argv += "[" + a + "]";
    SCOPED_TRACE(argv);
    const Invocation inv = Interpret(c.interpreter, c.argv);
    EXPECT_EQ(inv.runs, c.runs);
    // `what` is held against the script or the code, depending on the kind of run; for Stdin and
    // Nothing there is no text to compare.
    if (c.runs == R::Script) {
      EXPECT_EQ(inv.script, c.what);
    } else if (c.runs == R::InlineCode) {
      EXPECT_EQ(inv.code, c.what);
    }
    if (c.runs == R::Script || c.runs == R::InlineCode) {
      EXPECT_EQ(inv.argIndex, c.argIndex);
    }
  }
}

// Where the program's own arguments begin (what an exclusion may not earn
// anything from), and which files php runs around the program.
TEST(Interpret, ProgramArgumentsAndTheFilesRunAroundTheProgram) {
  struct Case {
    Interpreter interpreter;
    std::vector<std::string> argv;
    R runs;
    // Index of the first argument that belongs to the program. It equals the size of argv when
    // there is none, so a bare "php" gives 1, and it is 0 in the row that runs Nothing.
    size_t programArgs;
    // Unset means the command line does not mention the setting, while an empty string means it
    // was turned off there. The two must stay apart, because only the second is a choice made by
    // the command line.
    std::optional<std::string> prepend = std::nullopt;  // with the argument that set it
    size_t prependArg = 0;
    std::optional<std::string> append = std::nullopt;
    std::optional<std::string> ini = std::nullopt;
  };
  const auto php = Interpreter::PhpCli;
  const auto py = Interpreter::Python;
  // A "--" or "-" before the program's arguments is not one of them. In "php -d display_errors=0
  // -- wp-cron.php" the "--" is argument 3, so the program's own begin at 4. In "php -r x(); -- a"
  // the "--" after the code is skipped too, which again gives 4.
  const std::vector<Case> cases = {
      {php, {"php"}, R::Stdin, 1},
      {php, {"php", "-d", "display_errors=0", "--", "wp-cron.php"}, R::Stdin, 4},
      {php, {"php", "--", "wp-cron.php", "x"}, R::Stdin, 2},
      {py, {"python3", "-u", "-", "wp-cron.php"}, R::Stdin, 3},
      {py, {"python3"}, R::Stdin, 1},
      {php, {"php", "x.php", "a", "b"}, R::Script, 2},
      {php, {"php", "-f", "x.php", "a"}, R::Script, 3},
      {php, {"php", "-r", "x();", "--", "a"}, R::InlineCode, 4},
      {php, {"php", "-d", "auto_prepend_file=evil.php", "clean.php"}, R::Script, 4, "evil.php", 2},
      {php, {"php", "-dauto_prepend_file=/h/u/e.php", "clean.php"}, R::Script, 3, "/h/u/e.php", 1},
      {php, {"php", "--define=auto_prepend_file=e.php", "c.php"}, R::Script, 3, "e.php", 1},
      {php, {"php", "--define", "auto_append_file=e.php", "c.php"}, R::Script, 4, {}, 0, "e.php"},
      // The last one wins; an empty value turns it off.
      {php, {"php", "-d", "auto_prepend_file=a.php", "-d", "auto_prepend_file=", "c.php"}, R::Script, 6, "", 4},
      // A line feed in a -d value starts another ini entry.
      {php, {"php", "-d", "x=1\nauto_prepend_file=e.php", "c.php"}, R::Script, 4, "e.php", 2},
      // A value that begins with neither a letter, a digit nor a quote is quoted whole.
      {php, {"php", "-d", "auto_prepend_file=/tmp\"/e\".php", "c.php"}, R::Script, 4, "/tmp/e.php", 2},
      {php, {"php", "-d", "auto_prepend_file", "c.php"}, R::Script, 4, "1", 2},
      {php, {"php", "-c", "u.ini", "-d", "auto_append_file=none", "c.php"}, R::Script, 6, {}, 0, "", "u.ini"},
      {php, {"php", "-c", "u.ini", "-"}, R::Script, 4, {}, 0, {}, "u.ini"},
      {php, {"php", "-d", "auto_prepend_file=e.php"}, R::Stdin, 3, "e.php", 2},
      // php -r runs no prepended file; python has none.
      {php, {"php", "-d", "auto_prepend_file=e.php", "-r", "x();"}, R::InlineCode, 5},
      {py, {"python3", "-c", "x", "-d", "auto_prepend_file=e.php"}, R::Nothing, 0},
  };
  for (const auto& c : cases) {
    std::string argv;
    for (const auto& a : c.argv) argv += "[" + a + "]";
    SCOPED_TRACE(argv);
    const Invocation inv = Interpret(c.interpreter, c.argv);
    EXPECT_EQ(inv.runs, c.runs);
    EXPECT_EQ(inv.programArgs, c.programArgs);
    // Fatal, because the value is read through the optional just below. A mismatch ends the whole
    // test, so later rows are then not tried.
    ASSERT_EQ(inv.prepend.has_value(), c.prepend.has_value());
    if (c.prepend) {
      EXPECT_EQ(inv.prepend->value, *c.prepend);
      // For "-d name=value" this is the argument after -d, and for "-dname=value" the option
      // itself. When the setting is given twice it is the later one, 4 in the row with two -d
      // options.
      EXPECT_EQ(inv.prepend->argIndex, c.prependArg);
    }
    ASSERT_EQ(inv.append.has_value(), c.append.has_value());
    if (c.append) {
      EXPECT_EQ(inv.append->value, *c.append);
    }
    ASSERT_EQ(inv.iniPath.has_value(), c.ini.has_value());
    if (c.ini) {
      EXPECT_EQ(inv.iniPath->value, *c.ini);
    }
  }
}

// The two settings as php's ini reader gives them (checked against php 8.2).
TEST(Interpret, IniFilesNameTheFilesRunAroundTheProgram) {
  // As on the command line, an unset field means the text never sets the name, and an empty one
  // that it sets it to no file.
  struct Case {
    std::string text;
    std::optional<std::string> prepend;
    std::optional<std::string> append;
  };
  // Bare None in any case turns the setting off, but "none" in quotes stays a file name. A quoted
  // part and a bare part next to each other are joined, so "/tmp/" followed by pre.php gives
  // /tmp/pre.php. A semicolon starts a comment, a later line overrides an earlier one, and the
  // whole name must match, so xauto_prepend_file sets nothing.
  const std::vector<Case> cases = {
      {"auto_prepend_file=/tmp/pre.php\n", "/tmp/pre.php", {}},
      {"[PHP]\n; auto_prepend_file=/no.php\nauto_prepend_file = /a.php ; note\n", "/a.php", {}},
      {"auto_prepend_file = \"/my dir/a.php\"\r\nauto_append_file='/b.php'\n", "/my dir/a.php", "/b.php"},
      {"auto_prepend_file = \"/tmp/\" pre.php\n", "/tmp/pre.php", {}},
      {"auto_prepend_file = /a.php\nauto_prepend_file = None\n", "", {}},
      {"auto_prepend_file = \"none\"\n", "none", {}},
      {"auto_append_file =\n", {}, ""},
      {"memory_limit = 1G\nxauto_prepend_file = /a.php\n", {}, {}},
      {"", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const IniRunFiles f = ParseIniRunFiles(c.text);
    // The optionals are compared whole, so unset and empty count as different without a separate
    // check.
    EXPECT_EQ(f.prepend, c.prepend);
    EXPECT_EQ(f.append, c.append);
  }
}

// The dynamic loader runs the program named after its own options.
TEST(Interpret, TheLoaderRunsTheProgramItsArgumentsName) {
  EXPECT_TRUE(IsLoaderName("/lib64/ld-linux-x86-64.so.2"));
  EXPECT_TRUE(IsLoaderName("/lib/ld-linux-aarch64.so.1"));
  EXPECT_TRUE(IsLoaderName("/lib64/ld64.so.2"));
  // The linker and ldd share the first letters of the loader's name but are other programs.
  EXPECT_FALSE(IsLoaderName("/usr/bin/ld"));
  EXPECT_FALSE(IsLoaderName("/usr/bin/ldd"));
  const std::string ld = "/lib64/ld-linux-x86-64.so.2";
  // The result is an index into the loader's argv, at which the command line of the program itself
  // begins.
  EXPECT_EQ(LoaderProgram({ld, "/usr/bin/php8.2", "evil.php"}), 1u);
  // --inhibit-cache stands alone at 1, --library-path takes 2 and 3, --argv0 takes 4 and 5, so the
  // program is at 6. The "php" given to --argv0 is a value and must not be taken for the program.
  EXPECT_EQ(LoaderProgram({ld, "--inhibit-cache", "--library-path", "/x", "--argv0", "php", "php8.2", "e.php"}), 6u);
  // Three options with a value each fill 1 to 6, which leaves the program at 7.
  EXPECT_EQ(LoaderProgram({ld, "--preload", "a.so", "--audit", "b.so", "--inhibit-rpath", "c", "p"}), 7u);
  EXPECT_EQ(LoaderProgram({ld, "--unknown", "x"}), 1u);  // taken for the program, as the loader does
  // With --list and --verify the loader does not run the program it is given, so there is none to
  // report even though a path follows.
  EXPECT_EQ(LoaderProgram({ld, "--list", "/usr/bin/php8.2"}), std::nullopt);
  EXPECT_EQ(LoaderProgram({ld, "--verify", "/usr/bin/php8.2"}), std::nullopt);
  // The option lacks its value, so no program can follow; a loader with no arguments ends the same
  // way.
  EXPECT_EQ(LoaderProgram({ld, "--library-path"}), std::nullopt);
  EXPECT_EQ(LoaderProgram({ld}), std::nullopt);
}

// Only the last part of the path counts, and a trailing " (deleted)" does not hide the name.
TEST(Interpret, InterpretersAreKnownByTheNameOfTheirProgram) {
  struct Case {
    std::string path;
    Interpreter want;
  };
  // Beginning with "php" or "python" is not enough: a version or a known suffix may follow, but
  // phpunit, php.default and python3-config are other programs. The directory does not count
  // either: lsphp is PhpCgi because of its own name, not the lsphp82 above it.
  const std::vector<Case> cases = {
      {"/usr/bin/php", Interpreter::PhpCli},
      {"/usr/bin/php8.2", Interpreter::PhpCli},
      {"/usr/bin/php8.2 (deleted)", Interpreter::PhpCli},
      {"/opt/cpanel/ea-php82/root/usr/bin/php", Interpreter::PhpCli},
      {"/usr/local/bin/ea-php74", Interpreter::PhpCli},
      {"php-cli", Interpreter::PhpCli},
      {"/usr/bin/php-cgi8.1", Interpreter::PhpCgi},
      {"/usr/local/lsws/lsphp82/bin/lsphp", Interpreter::PhpCgi},
      {"/usr/bin/python3.11", Interpreter::Python},
      {"python", Interpreter::Python},
      {"/usr/sbin/php-fpm8.2", Interpreter::None},
      {"/usr/bin/phpunit", Interpreter::None},
      {"/usr/bin/php.default", Interpreter::None},
      {"/usr/bin/python3-config", Interpreter::None},
      {"/bin/sleep", Interpreter::None},
  };
  for (const auto& c : cases) EXPECT_EQ(InterpreterOfName(c.path), c.want) << c.path;
}

TEST(Interpret, TheTitleTheRulesReadNamesTheInterpreter) {
  // argv[0] is whatever the caller chose, here "other", so the title puts the path of the
  // executable in its place.
  const auto t = MakeCommandTitle(Interpreter::PhpCli, "/usr/bin/php8.2", {"other", "my file.php", "-x"});
  EXPECT_EQ(t.text, "/usr/bin/php8.2 my file.php -x");
  // Offsets of the arguments in the text. The path has 15 characters and a space follows, so the
  // next starts at 16; "my file.php" has 11, which puts -x at 28. The space inside the name stays,
  // so only these offsets tell where an argument ends.
  EXPECT_THAT(t.starts, ::testing::ElementsAre(0u, 16u, 28u));
  // A LiteSpeed worker names its script in its title, which stays.
  EXPECT_EQ(MakeCommandTitle(Interpreter::PhpCgi, "/usr/local/bin/lsphp", {"lsphp:/home/u/x.php"}).text,
            "lsphp:/home/u/x.php");
  EXPECT_TRUE(IsLiteSpeedTitle(Interpreter::PhpCgi, {"lsphp:/home/u/x.php"}));
  // The same title under another interpreter does not count: the prefix comes with the
  // interpreter, not with the text alone.
  EXPECT_FALSE(IsLiteSpeedTitle(Interpreter::PhpCli, {"lsphp:/home/u/x.php"}));
  // With no interpreter known there is no path to put first, so argv[0] stays as it is.
  EXPECT_EQ(MakeCommandTitle(Interpreter::None, "", {"bash", "-c", "x"}).text, "bash -c x");
}

// A line feed, a control byte or a byte that is not UTF-8 inside an argument
// shows as ps shows it, so that no argument can cut the title short for a
// rule ("." does not match a line feed; RE2 matches nothing that is not
// UTF-8), and the offsets of the arguments stay right.
TEST(Interpret, TheTitleShowsEveryByteAsPsDoes) {
  // The line feed becomes a space; the tab, 0x7f and 0x01 become a question mark each.
  EXPECT_EQ(TitleText("a\nb\tc\x7f\x01"), "a b?c??");
  // Bytes that are not UTF-8 become one question mark each, so the length does not change: a lone
  // \xc3 gives one, the surrogate \xed\xa0\x80 three and the overlong \xc0\xaf two. Valid
  // sequences pass unchanged, even the line separator \xe2\x80\xa8.
  EXPECT_EQ(TitleText("\xff\xfe x \xc3\xa9 \xc3 \xe2\x80\xa8 \xed\xa0\x80 \xc0\xaf"),
            "?? x \xc3\xa9 ? \xe2\x80\xa8 ??? ??");
  const auto t = MakeCommandTitle(Interpreter::PhpCli, "/home/u/my dir/php8.2", {"php", "evil.php", "\n", "a\nb"});
  // A space in the path of the executable shows as a question mark, so the first space ends the
  // path. The three spaces after evil.php are a separator, the line feed argument and another
  // separator.
  EXPECT_EQ(t.text, "/home/u/my?dir/php8.2 evil.php   a b");
  // The path takes 21 bytes, so evil.php starts at 22. Its 8 bytes and a space put the line feed
  // at 31, and that one byte with its space puts the last argument at 33.
  EXPECT_THAT(t.starts, ::testing::ElementsAre(0u, 22u, 31u, 33u));
}

}  // namespace
}  // namespace vx::processanalysis
