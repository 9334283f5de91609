/*
 * Checks how a process start becomes a row for analysis, how arguments cut short are completed,
 * and which starts count as the same one. Event supplies a start with fixed identity, and each
 * test varies the arguments, the directory or one identity field. ExecRow resolves a script
 * against the working directory, StartArguments picks between the two argument lists, and
 * ExecStartKey tells starts apart.
 */
#include "internal/modules/processanalysis/exec/exec_row.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vx::processanalysis {
namespace {

// The id holds the pid and the start ticks; the key test below changes the ticks from 1000 to 1001
// to get another process with the same pid.
ExecEvent Event(std::vector<std::string> argv, std::string cwd) {
  ExecEvent e;
  e.id = {4242, 1000};
  e.uid = 1500;
  e.euid = 1500;
  e.exeIno = 99;
  e.argv = std::move(argv);
  e.cwd = std::move(cwd);
  return e;
}

// The row says what the start runs, built as an audit record's row is.
TEST(ExecRow, AsTheAuditRecordsRow) {
  struct Case {
    const char* what;
    Interpreter interpreter;
    std::vector<std::string> argv;
    std::string cwd;
    std::optional<std::string> path;  // nullopt: no row
    std::string code;
  };
  // An empty path and nullopt differ: php -r yields a row with code and no path, while python3 -c,
  // an unknown interpreter or a relative script without a directory yields no row. The inline code
  // is built with its length, 9, because it contains a NUL, which the row shows as a space.
  const std::vector<Case> cases = {
      {"relative script", Interpreter::PhpCli, {"php", "x.php"}, "/home/u/a b", "/home/u/a b/x.php", ""},
      {"./ script", Interpreter::PhpCli, {"php", "./x.ico"}, "/home/u", "/home/u/x.ico", ""},
      {"absolute script, directory unknown", Interpreter::PhpCli, {"php", "-n", "/srv/x.php"}, "", "/srv/x.php", ""},
      {"relative script, directory unknown", Interpreter::PhpCli, {"php", "x.php"}, "", std::nullopt, ""},
      {"inline code", Interpreter::PhpCli, {"php", "-r", std::string("echo 1;\0x", 9)}, "/", "", "echo 1; x"},
      {"lsphp script", Interpreter::PhpCgi, {"lsphp", "/home/u/y.php"}, "/", "/home/u/y.php", ""},
      {"python script", Interpreter::Python, {"python3", "-u", "s.py"}, "/opt", "/opt/s.py", ""},
      {"python -c runs no file", Interpreter::Python, {"python3", "-c", "print(1)"}, "/", std::nullopt, ""},
      {"no interpreter", Interpreter::None, {"bash", "x.php"}, "/", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    const ExecEvent e = Event(c.argv, c.cwd);
    const auto row = ExecRow(e, c.interpreter, e.argv);
    // Stops here on a mismatch, because the checks below dereference c.path.
    ASSERT_EQ(row.has_value(), c.path.has_value()) << c.what;
    if (!row) continue;
    EXPECT_EQ(row->pid, 4242) << c.what;
    EXPECT_EQ(row->path, *c.path) << c.what;
    EXPECT_EQ(row->runningCode, c.code) << c.what;
    EXPECT_FALSE(row->time) << c.what;
  }
}

// Arguments the source cut short are completed from /proc only when /proc
// still holds what the source read.
TEST(ExecRow, CutArgumentsAreCompletedFromProcWhenTheyAgree) {
  ExecEvent e = Event({"php", "-r", "echo str_repeat('x"}, "/");
  e.argvComplete = false;
  // Begins with the same words, and its last one extends the cut text, so it is accepted as the
  // whole. The lists tried after it differ in the code, the number of words or the program, and
  // the event's own arguments stay.
  const std::vector<std::string> whole = {"php", "-r", "echo str_repeat('x', 9);"};
  EXPECT_EQ(StartArguments(e, whole), whole);
  EXPECT_EQ(StartArguments(e, {"php", "-r", "echo 2;"}), e.argv);  // rewritten since
  EXPECT_EQ(StartArguments(e, {"php"}), e.argv);                   // shorter
  EXPECT_EQ(StartArguments(e, {"sh", "-r", "echo str_repeat('x'"}), e.argv);
  e.argvComplete = true;
  EXPECT_EQ(StartArguments(e, whole), e.argv);
}

TEST(ExecRow, StartKeysTellStartsApart) {
  const ExecEvent a = Event({"php", "a.php"}, "/");
  ExecEvent b = a;
  EXPECT_EQ(ExecStartKey(a), ExecStartKey(b));
  b.cwd = "/elsewhere";  // where it was read from does not make another start
  EXPECT_EQ(ExecStartKey(a), ExecStartKey(b));
  // Each change alone must give another key. Splitting a.php into a.p and hp leaves the joined
  // text the same, and a trailing empty argument adds no text, so the key has to reflect where
  // arguments begin and end.
  for (auto change : std::vector<void (*)(ExecEvent&)>{
           [](ExecEvent& e) { e.argv[1] = "b.php"; },
           [](ExecEvent& e) { e.argv = {"php", "a.php", ""}; },
           [](ExecEvent& e) { e.argv = {"php", "a.p", "hp"}; },
           [](ExecEvent& e) { e.uid = 0; },
           [](ExecEvent& e) { e.euid = 0; },
           [](ExecEvent& e) { e.exeIno = 100; },
           [](ExecEvent& e) { e.id.startTicks = 1001; },
       }) {
    ExecEvent c = a;
    change(c);
    EXPECT_NE(ExecStartKey(a), ExecStartKey(c));
  }
}

}  // namespace
}  // namespace vx::processanalysis
