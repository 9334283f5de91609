// The pure half of the process table. The expected texts are what procps ps
// 4.0.2 printed for the same bytes on this machine (see the differential test
// for the live comparison).

#include "internal/modules/processanalysis/scan/ps_format.h"

#include <cstdlib>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "scoped_env.h"

namespace vx::processanalysis {
namespace {

// Checks the functions that turn the raw contents of proc files into the columns and lines of the
// process table, with literal inputs and exact expected text. The order follows the data: stat,
// status and cmdline are parsed, the command is escaped, the number, time, user and terminal
// columns are formatted, and at the end whole lines are laid out. Escaping and user names depend
// on the locale, so those tests pass one of two shared locale objects. Tests keep no state between
// them; the one that formats start times pins the time zone for its own scope.
std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// Built at the first call and kept until the program ends, so the table in UserColumnTest may hold
// its address.
const PsLocale& Utf8() {
  static const PsLocale loc = PsLocale::Named("C.UTF-8");
  return loc;
}
// In this locale a byte above 0x7f is no character, so a two-byte letter comes out as two question
// marks.
const PsLocale& CLoc() {
  static const PsLocale loc = PsLocale::Named("C");
  return loc;
}

// The name itself holds ") (", a tab and numbers, so it has to run from the first "(" to the last
// ")". Ending it at the first ")" would give "x" and shift the fields that follow.
TEST(ProcStatTest, ParsesFieldsAroundAHostileCommandName) {
  const std::string text =
      "4242 (x) (y\tz 1 2) S 1 4242 4242 34816 4242 4194560 100 0 0 0 "
      "150 25 0 0 20 -5 3 0 987654 14282752 2053 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0\n";
  auto st = ParseProcStat(text);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->pid, 4242);
  EXPECT_EQ(st->comm, "x) (y\tz 1 2");
  EXPECT_EQ(st->state, 'S');
  EXPECT_EQ(st->ppid, 1);
  EXPECT_EQ(st->pgrp, 4242);
  EXPECT_EQ(st->session, 4242);
  // 34816 is 136 * 256 + 0; TtyTest takes the same number apart into major and minor.
  EXPECT_EQ(st->ttyNr, 34816);
  EXPECT_EQ(st->tpgid, 4242);
  EXPECT_EQ(st->utime, 150u);
  EXPECT_EQ(st->stime, 25u);
  EXPECT_EQ(st->nice, -5);
  EXPECT_EQ(st->numThreads, 3);
  EXPECT_EQ(st->startTicks, 987654u);
}

// Each text fails in its own way: empty, no parentheses, nothing after the name, too few fields, a
// pid that is no number, and a utime that is no number. The last two have their fields up to the
// start time, so only the bad number can reject them.
TEST(ProcStatTest, RejectsWhatIsNotAStatLine) {
  for (const char* text :
       {"", "12 noparen S 1", "12 (x)", "12 (x) S 1 2 3", "x (a) S 1 1 1 0 -1 0 0 0 0 0 1 1 0 0 20 0 1 0 5",
        "12 (a) S 1 1 1 0 -1 0 0 0 0 0 one 1 0 0 20 0 1 0 5"}) {
    EXPECT_FALSE(ParseProcStat(text)) << text;
  }
}

// Tgid and Pid differ, as do the first two Uid numbers, so a mix-up of the process and its thread,
// or of real and effective user, shows. The values checked stand before "broken line", which has
// no colon.
TEST(ProcStatusTest, TakesIdsThreadsAndMemoryAndStopsWhereTheLibraryStops) {
  const ProcStatus s = ParseProcStatus(
      "Name:\tphp\nState:\tS (sleeping)\nTgid:\t77\nPid:\t78\nUid:\t1000\t1001\t1001\t1001\n"
      "VmLck:\t       8 kB\nVmSize:\t  235196 kB\nVmRSS:\t    8940 kB\nThreads:\t4\nbroken line\nVmHWM:\t1 kB\n");
  EXPECT_TRUE(s.hasUid);
  EXPECT_EQ(s.ruid, 1000);
  EXPECT_EQ(s.euid, 1001);
  EXPECT_EQ(s.tgid, 77);
  EXPECT_EQ(s.pid, 78);
  EXPECT_EQ(s.threads, 4);
  EXPECT_EQ(s.vmSizeKb, 235196u);
  EXPECT_EQ(s.vmRssKb, 8940u);
  EXPECT_EQ(s.vmLckKb, 8u);

  // A zombie: no memory lines; without "Threads:" the process is its own group.
  const ProcStatus z = ParseProcStatus("Name:\tphp\nPid:\t90\nUid:\t0\t0\t0\t0\n");
  EXPECT_EQ(z.vmRssKb, 0u);
  // There is no Tgid line here either, so the group comes from Pid.
  EXPECT_EQ(z.tgid, 90);
  // hasUid is what tells a missing Uid line from uid 0, which is a real user.
  EXPECT_FALSE(ParseProcStatus("Pid: 5\n").hasUid);
}

TEST(CmdlineTest, SplitsAtNulAndKeepsEverythingElse) {
  using V = std::vector<std::string>;
  // The length is given because a plain literal would end at its first NUL. The 17 bytes include
  // the last NUL, which closes the third argument and does not open an empty fourth.
  EXPECT_EQ(SplitCmdline(std::string("php\0-r\0a \"b\"\tc\nd\0", 17)), (V{"php", "-r", "a \"b\"\tc\nd"}));
  // Two NULs in a row enclose an empty argument, which is kept so that later ones hold their
  // position.
  EXPECT_EQ(SplitCmdline(std::string("a\0\0b\0", 5)), (V{"a", "", "b"}));
  EXPECT_EQ(SplitCmdline("rewritten title"), (V{"rewritten title"}));
  // Empty contents give no argument at all, not one empty argument.
  EXPECT_EQ(SplitCmdline(""), V{});
}

// Runs each input through both forms: a control becomes "?" in the UTF-8 form and "." in the
// other. The C1 control c2 85 is valid UTF-8 and passes through here; OutputEscape is what
// replaces it. A character cut off at the end gives one "?" for each byte left.
TEST(EscapeTest, LibraryEscapeAsProcps) {
  // Literals are split before "F" because it is a hex digit and would be read as part of the
  // escape in front of it.
  struct Case {
    std::string in;
    std::string utf8;
    std::string c;
  } cases[] = {
      {"t1\tA" + B({1}) + "B" + B({0x7f}) + "C", "t1?A?B?C", "t1.A.B.C"},
      // Valid characters stay; an invalid lead byte turns the rest into the
      // untrusted form (controls ".", high bytes "?").
      {"caf\xc3\xa9", "caf\xc3\xa9", "caf??"},
      {B({0xff}) + "abc\tdef\xc3\xa9", "?abc.def??", "?abc.def??"},
      {"ok\xc2\x85"
       "F",
       "ok\xc2\x85"
       "F",
       "ok??F"},
      {"end\xe4\xb8", "end??", "end??"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LibraryEscape(c.in, 1000, true), c.utf8) << c.in;
    EXPECT_EQ(LibraryEscape(c.in, 1000, false), c.c) << c.in;
  }
  // The size counts the terminating byte: 4 leaves room for three characters.
  EXPECT_EQ(LibraryEscape("abcdef", 4, true), "abc");
  // A NUL ends the text even though the string goes on for two more bytes.
  EXPECT_EQ(LibraryEscape(std::string("ab\0cd", 5), 100, true), "ab");
}

// Cells are screen columns, not bytes: two wide characters take 6 bytes and 4 cells, and a
// zero-width space takes none. With 5 cells, a third wide character would need a sixth, so the
// text stops at 4.
TEST(EscapeTest, OutputEscapeCountsCellsAndReplacesWhatCannotBePrinted) {
  struct Case {
    std::string in;
    std::string out;
    int cells;
  } cases[] = {
      {"ok\xc2\x85"
       "F",
       "ok?F", 4},                                                  // C1 control: one "?"
      {"sur\xed\xa0\x80", "sur???", 6},                             // a surrogate is invalid byte by byte
      {"\xe4\xb8\xad\xe6\x96\x87", "\xe4\xb8\xad\xe6\x96\x87", 4},  // wide characters
      {"z\xe2\x80\x8bw", "z\xe2\x80\x8bw", 2},                      // zero width
      {"tab\there", "tab?here", 8},
  };
  for (const Case& c : cases) {
    const PsText t = OutputEscape(c.in, 1000, 1000, Utf8());
    EXPECT_EQ(t.text, c.out) << c.in;
    EXPECT_EQ(t.cells, c.cells) << c.in;
  }
  // A wide character that does not fit is left out whole.
  EXPECT_EQ(OutputEscape("\xe4\xb8\xad\xe6\x96\x87\xe4\xb8\xad", 5, 1000, Utf8()).text, "\xe4\xb8\xad\xe6\x96\x87");
  EXPECT_EQ(OutputEscape("abcdef", 3, 1000, Utf8()).text, "abc");
  EXPECT_EQ(OutputEscape("abcdef", 10, 4, Utf8()).text, "abc");
  EXPECT_EQ(OutputEscape("caf\xc3\xa9\x7f", 100, 100, CLoc()).text, "caf??.");
}

// Arguments are joined with blanks, and the NULs at the end are dropped however many there are.
// The command name is used only if cmdline is empty: in brackets, escaped, and with "<defunct>"
// added for state Z.
TEST(CommandSourceTest, BuildsTheCommandTheLibraryBuilds) {
  EXPECT_EQ(PsCommandSource(std::string("php\0x.php\0", 10), "php", 'S', true), "php x.php");
  EXPECT_EQ(PsCommandSource(std::string("a\nb\0c\0\0\0", 8), "x", 'S', true), "a b c");
  // One trailing blank of a rewritten title goes; a blank argument stays.
  EXPECT_EQ(PsCommandSource("title  ", "x", 'S', true), "title ");
  // The NUL is what gets removed at the end here, so the blank before it belongs to the argument
  // and stays.
  EXPECT_EQ(PsCommandSource(std::string("a \0", 3), "x", 'S', true), "a ");
  EXPECT_EQ(PsCommandSource("", "kthreadd", 'S', true), "[kthreadd]");
  EXPECT_EQ(PsCommandSource("", "php", 'Z', true), "[php] <defunct>");
  EXPECT_EQ(PsCommandSource("", "a\tb", 'S', true), "[a?b]");
  // A single NUL is not an empty cmdline, so the name "x" is not used and a dash stands for the
  // command.
  EXPECT_EQ(PsCommandSource(std::string("\0", 1), "x", 'S', true), "-");
  // Only the first 131071 bytes are read.
  const std::string huge(200000, 'X');
  EXPECT_EQ(PsCommandSource(huge, "x", 'S', true).size(), 131071u);
}

// The arguments are ticks used, start in ticks, uptime in seconds and ticks per second: 50 ticks
// are 0.5 s, which is 5.0 percent of 10 s. In the last case the lifetime is 20000000 - 3222783 =
// 16777217 ticks, exactly the time used, so only the float rounding keeps the result below 100.
TEST(ColumnTest, CpuShareIsCutToTenthsWithTheLibraryArithmetic) {
  EXPECT_EQ(FormatPcpu(50, 0, 10.0, 100), "5.0");
  EXPECT_EQ(FormatPcpu(0, 0, 10.0, 100), "0.0");
  EXPECT_EQ(FormatPcpu(1, 0, 3.0, 100), "0.3");
  EXPECT_EQ(FormatPcpu(3000, 0, 20.0, 100), "150");  // above 99.9: whole percents
  EXPECT_EQ(FormatPcpu(5, 2000, 10.0, 100), "0.0");  // started after the clock was read
  // The product is a float: 16777217 ticks become 16777216, so this cuts to 99.9, not 100.
  EXPECT_EQ(FormatPcpu(16777217, 20000000 - 16777217, 200000.0, 100), "99.9");
}

TEST(ColumnTest, MemoryTimeAndStat) {
  EXPECT_EQ(FormatPmem(131132, 24000000), "0.5");
  EXPECT_EQ(FormatPmem(0, 24000000), "0.0");
  EXPECT_EQ(FormatPmem(3000, 1000), "99.9");
  EXPECT_EQ(FormatPmem(5, 0), "0.0");
  // The record carries the number; a reader of the printed text gets that
  // very double, whole percents above 99.9 included.
  for (unsigned tenths = 0; tenths < 20'000; ++tenths) {
    const std::string text = PercentText(tenths);
    // Compared exactly, without a tolerance, since a value computed in another way could differ
    // from the parsed text in its last bit.
    ASSERT_EQ(PercentValue(tenths), std::strtod(text.c_str(), nullptr)) << text;
  }
  EXPECT_EQ(FormatBsdTime(0, 100), "0:00");
  // 12399 ticks are 123.99 s, cut to 123 s, that is 2 minutes and 3 seconds. Minutes are not
  // carried into hours, as the next case shows.
  EXPECT_EQ(FormatBsdTime(12399, 100), "2:03");
  EXPECT_EQ(FormatBsdTime(6000000, 100), "1000:00");

  // The same two records are changed step by step below, so a flag set for one case must be undone
  // for the next. In the first, session equals tgid, which gives "s", and tpgid differs from pgrp,
  // so there is no "+".
  ProcStat st;
  ProcStatus status;
  st.state = 'S';
  st.pgrp = 10;
  st.tpgid = -1;
  st.session = 10;
  status.tgid = 10;
  status.threads = 1;
  EXPECT_EQ(FormatStat(st, status), "Ss");
  // Negative nice adds "<", locked memory "L", more than one thread "l", and a tpgid equal to pgrp
  // "+". The letters come in a fixed order, with "s" between "L" and "l".
  st.nice = -5;
  status.vmLckKb = 4;
  status.threads = 3;
  st.tpgid = 10;
  EXPECT_EQ(FormatStat(st, status), "S<Lsl+");
  st.nice = 19;
  st.session = 1;
  status.vmLckKb = 0;
  status.threads = 1;
  st.tpgid = -1;
  st.state = 'R';
  EXPECT_EQ(FormatStat(st, status), "RN");
}

TEST(StartTimeTest, StartColumnsInTheirThreeAndTwoForms) {
  // Has to stand before the first formatting call, as the expected clock times and dates hold only
  // in UTC.
  ScopedUtc utc;
  const time_t now = 1718000000;  // 2024-06-10 06:13:20 UTC
  EXPECT_EQ(FormatStartTime(now - 3600, now, CLoc()), "05:13");
  EXPECT_EQ(FormatStartTime(now - 4L * 86400, now, CLoc()), "Jun06");
  EXPECT_EQ(FormatStartTime(now - 200L * 86400, now, CLoc()), "2023");
  EXPECT_EQ(FormatStarted(now - 3600, now), "05:13:20");
  // One second short of a day still shows a clock time, though it is yesterday's.
  EXPECT_EQ(FormatStarted(now - 86399, now), "06:13:21");
  EXPECT_EQ(FormatStarted(now - 4L * 86400, now), "Jun 06");
}

// The width is 8 cells, and a name that is cut keeps seven and a "+". The name of nine characters
// with seven accented letters becomes the number in UTF-8 but is cut in the C locale, where its
// bytes turn into question marks first. A number is cut the same way: 1000000000 becomes
// "1000000+".
TEST(UserColumnTest, NamesAreCutOrShownAsNumbersAsPsDoes) {
  struct Case {
    std::optional<std::string> name;
    uint32_t uid;
    const PsLocale* loc;
    std::string text;
    int cells;
  } cases[] = {
      {"root", 0, &Utf8(), "root", 4},
      {"aaaaaaaaaabbbbbbbbbbccccccccccdd", 1, &Utf8(), "aaaaaaa+", 8},    // 32 bytes: cut
      {"aaaaaaaaaabbbbbbbbbbccccccccccddd", 47102, &Utf8(), "47102", 5},  // 33 bytes: the number
      {"vx\xc3\xa9"
       "ab",
       2, &Utf8(),
       "vx\xc3\xa9"
       "ab",
       5},
      {"vx\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 47103, &Utf8(), "47103", 5},
      {"vx\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 47103, &CLoc(), "vx?????+", 8},
      {"vx1234567\xc3\xa9", 47105, &Utf8(), "vx12345+", 8},
      {std::nullopt, 47099, &Utf8(), "47099", 5},
      {std::nullopt, 1000000000, &Utf8(), "1000000+", 8},
  };
  for (const Case& c : cases) {
    const PsText t = FormatUser(c.name, c.uid, 8, *c.loc);
    EXPECT_EQ(t.text, c.text) << c.name.value_or("(none)");
    EXPECT_EQ(t.cells, c.cells) << c.name.value_or("(none)");
  }
}

TEST(TtyTest, DriversGuessesAndAbbreviations) {
  const std::string drivers =
      "/dev/tty             /dev/tty        5       0 system:/dev/tty\n"
      "/dev/console         /dev/console    5       1 system:console\n"
      "/dev/ptmx            /dev/ptmx       5       2 system\n"
      "/dev/vc/0            /dev/vc/0       4       0 system:vtmaster\n"
      "serial               /dev/ttyS       4      64-95 serial\n"
      "pty_slave            /dev/pts      136 0-1048575 pty:slave\n"
      "pty_master           /dev/ptm      128 0-1048575 pty:master\n"
      "unknown              /dev/tty        4 1-63 console\n";
  const auto d = ParseTtyDrivers(drivers);
  // Ends the test on a wrong count, because the checks below index up to d[7].
  ASSERT_EQ(d.size(), 8u);
  EXPECT_EQ(d[0].name, "tty");  // the last line is searched first
  EXPECT_EQ(d[0].major, 4u);
  EXPECT_EQ(d[0].minorFirst, 1u);
  EXPECT_EQ(d[0].minorLast, 63u);
  EXPECT_EQ(d[2].name, "pts");
  EXPECT_EQ(d[2].minorLast, 1048575u);
  EXPECT_EQ(d[3].name, "ttyS");
  EXPECT_EQ(d[3].minorFirst, 64u);
  EXPECT_EQ(d[7].name, "tty");
  // A single minor in the file is a range of one, so first and last are both 0.
  EXPECT_EQ(d[7].minorLast, 0u);

  EXPECT_EQ(GuessTtyPath(136, 3), "/dev/pts/3");
  // Majors above 136 continue the numbering in steps of 256: (137 - 136) * 256 + 1 = 257.
  EXPECT_EQ(GuessTtyPath(137, 1), "/dev/pts/257");
  EXPECT_EQ(GuessTtyPath(4, 1), "/dev/tty1");
  // Serial lines begin at minor 64 of major 4, so 65 is ttyS1.
  EXPECT_EQ(GuessTtyPath(4, 65), "/dev/ttyS1");
  // 0x1f splits into 1 and 15: the second letter of the series that starts at "p", then the hex
  // digit f.
  EXPECT_EQ(GuessTtyPath(3, 0x1f), "/dev/ttyqf");
  EXPECT_EQ(GuessTtyPath(1, 3), "");
  EXPECT_EQ(DevMajor(34816), 136u);
  EXPECT_EQ(DevMinor(34816), 0u);
  // The minor number lies in two pieces around the major: the low byte gives 5, and bit 20 counts
  // as 256.
  EXPECT_EQ(DevMinor((1u << 20) | (136u << 8) | 5u), 256u + 5u);

  EXPECT_EQ(AbbrevTtyPath("/dev/pts/3"), "pts/3");
  // Removing the prefix would leave nothing, so the path stays whole.
  EXPECT_EQ(AbbrevTtyPath("/dev/"), "/dev/");
  EXPECT_EQ(AbbrevTtyPath("/dev/odd name\xc3\xa9"), "odd?name??");
}

TEST(LayoutTest, PidWidthFollowsPidMax) {
  EXPECT_EQ(PidColumnWidth(std::string_view("32768\n")), 5);
  EXPECT_EQ(PidColumnWidth(std::string_view("4194304\n")), 7);
  // Two digits still get a column of 3, so the width has a lower bound.
  EXPECT_EQ(PidColumnWidth(std::string_view("99\n")), 3);
  EXPECT_EQ(PidColumnWidth(std::nullopt), 5);
}

// Fills in an ordinary line; tests overwrite only what they are about. The PID width and the
// screen width keep their defaults.
PsLineInput Input(PsForm form) {
  PsLineInput in;
  in.form = form;
  in.user = PsText{"vxpt01", 6};
  in.pid = "31116";
  in.cpu = "0.0";
  in.mem = "0.0";
  in.vsz = "67164";
  in.rss = "18096";
  in.tty = "?";
  in.stat = "S";
  in.start = "14:24";
  in.time = "0:00";
  return in;
}

// The command is escaped by a callback because its room is known only once the columns before it
// are laid out.
PsLine Layout(const PsLineInput& in, const std::string& command) {
  return LayoutPsLine(in, [&](int maxCells, int bufSize) { return OutputEscape(command, maxCells, bufSize, Utf8()); });
}

TEST(LayoutTest, LinesAsPsLaysThemOut) {
  // Lines ps printed, column for column.
  EXPECT_EQ(Layout(Input(PsForm::Aux), "php /tmp/app.php").line,
            "vxpt01   31116  0.0  0.0  67164 18096 ?        S    14:24   0:00 php /tmp/app.php");
  // VSZ and RSS wider than their columns push the rest right and the gaps
  // after them take it back.
  PsLineInput big = Input(PsForm::Aux);
  big.user = PsText{"47006", 5};
  big.pid = "31131";
  big.cpu = "7.3";
  big.mem = "0.5";
  // This VSZ and RSS are one cell too wide each, so the gap after "?" shrinks from eight blanks to
  // six and "S" is back in its column.
  big.vsz = "3282500";
  big.rss = "131132";
  EXPECT_EQ(Layout(big, "python3").line, "47006    31131  7.3  0.5 3282500 131132 ?      S    14:24   0:00 python3");
  // A user name of 8 cells in more bytes, a terminal, the audit form's start.
  PsLineInput audit = Input(PsForm::Audit);
  // Padding goes by cells: this name is 6 bytes but 5 cells, so three blanks fill its column of 8.
  audit.user = PsText{
      "vx\xc3\xa9"
      "ab",
      5};
  audit.tty = "pts/1";
  audit.stat = "Ss+";
  audit.start = "Jun 06";
  audit.time = "Jun06";
  EXPECT_EQ(Layout(audit, "x").line,
            "vx\xc3\xa9"
            "ab    31116  0.0  0.0  67164 18096 pts/1    Ss+    Jun 06 Jun06 x");
  // The PID column of a pid_max of seven digits.
  PsLineInput wide = Input(PsForm::Aux);
  wide.pidWidth = 7;
  wide.user = PsText{"root", 4};
  wide.pid = "1";
  EXPECT_EQ(Layout(wide, "init").line, "root           1  0.0  0.0  67164 18096 ?        S    14:24   0:00 init");
}

TEST(LayoutTest, TheCommandGetsWhatIsLeftOfTheScreen) {
  PsLineInput in = Input(PsForm::Aux);
  const std::string huge(200000, 'X');
  const PsLine full = Layout(in, huge);
  EXPECT_EQ(full.line.size(), static_cast<size_t>(kPsOutputColumns));
  // The columns before the command take 65 cells, counting the blank in front of it. With 80
  // columns it is left with 15.
  EXPECT_EQ(full.command.size(), static_cast<size_t>(kPsOutputColumns) - 65);
  in.activeCols = 80;  // as under COLUMNS=80
  EXPECT_EQ(Layout(in, huge).line.size(), 80u);
}

}  // namespace
}  // namespace vx::processanalysis
