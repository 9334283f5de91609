// What a php or python command line runs, as the interpreter reads it. The
// php cases were checked against php 8.2 itself (php -- x.php reads its
// program from standard input; -nq is -n and -q).

#include "internal/modules/processanalysis/scan/invocation.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vx::processanalysis {
namespace {

using R = Invocation::Runs;

TEST(Interpret, EveryWayAScriptOrCodeIsGiven) {
  struct Case {
    Interpreter interpreter;
    std::vector<std::string> argv;
    R runs;
    std::string what;  // the script argument, or the code
    size_t argIndex = 0;
  };
  const auto php = Interpreter::PhpCli;
  const auto cgi = Interpreter::PhpCgi;
  const auto py = Interpreter::Python;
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
      {php, {"php", "-"}, R::Stdin, ""},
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
      {py, {"python3", "-V"}, R::Nothing, ""},
      {Interpreter::None, {"sleep", "x.php"}, R::Nothing, ""},
  };
  for (const auto& c : cases) {
    std::string argv;
    for (const auto& a : c.argv) argv += "[" + a + "]";
    SCOPED_TRACE(argv);
    const Invocation inv = Interpret(c.interpreter, c.argv);
    EXPECT_EQ(inv.runs, c.runs);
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

TEST(Interpret, InterpretersAreKnownByTheNameOfTheirProgram) {
  struct Case {
    std::string path;
    Interpreter want;
  };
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
  const auto t = MakeCommandTitle(Interpreter::PhpCli, "/usr/bin/php8.2", {"other", "my file.php", "-x"});
  EXPECT_EQ(t.text, "/usr/bin/php8.2 my file.php -x");
  EXPECT_THAT(t.starts, ::testing::ElementsAre(0u, 16u, 28u));
  // A LiteSpeed worker names its script in its title, which stays.
  EXPECT_EQ(MakeCommandTitle(Interpreter::PhpCgi, "/usr/local/bin/lsphp", {"lsphp:/home/u/x.php"}).text,
            "lsphp:/home/u/x.php");
  EXPECT_TRUE(IsLiteSpeedTitle(Interpreter::PhpCgi, {"lsphp:/home/u/x.php"}));
  EXPECT_FALSE(IsLiteSpeedTitle(Interpreter::PhpCli, {"lsphp:/home/u/x.php"}));
  EXPECT_EQ(MakeCommandTitle(Interpreter::None, "", {"bash", "-c", "x"}).text, "bash -c x");
}

}  // namespace
}  // namespace vx::processanalysis
