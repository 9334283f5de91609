#pragma once
// The pure half of the process table: the /proc/PID files parsed into numbers,
// and numbers turned into the columns and the whole line that procps `ps`
// (4.0.x) prints when its output is not a terminal. Nothing here reads /proc,
// so tests and the fuzzer drive it with bytes.
//
// ps passes every text through two escapes: the procps library's while it
// reads the process (command line, comm), then its own while it prints. Both
// are imitated, each with its own rules, because their results differ for
// invalid UTF-8, control bytes and the C locale.

#include <locale.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/modules/processanalysis/scan/process_table.h"
#include "pkg/util/error.h"

namespace vx::processanalysis {

// Fields of /proc/PID/stat that the table uses.
struct ProcStat {
  int64_t pid = 0;
  std::string comm;  // between the first "(" and the last ")", as the kernel keeps it
  char state = '?';
  int64_t ppid = 0;
  int64_t pgrp = 0;
  int64_t session = 0;
  int64_t ttyNr = 0;
  int64_t tpgid = 0;
  uint64_t utime = 0;
  uint64_t stime = 0;
  int64_t nice = 0;
  int64_t numThreads = 0;
  uint64_t startTicks = 0;
};
[[nodiscard]] Result<ProcStat> ParseProcStat(std::string_view text);

// Fields of /proc/PID/status that the table uses; absent lines stay 0 (a
// zombie or a kernel thread has no memory lines).
struct ProcStatus {
  bool hasUid = false;
  int64_t ruid = -1;
  int64_t euid = -1;
  int64_t pid = 0;
  int64_t tgid = 0;
  int64_t threads = 0;
  uint64_t vmSizeKb = 0;
  uint64_t vmRssKb = 0;
  uint64_t vmLckKb = 0;
};
[[nodiscard]] ProcStatus ParseProcStatus(std::string_view text);

// /proc/PID/cmdline cut at its NUL bytes: the exact arguments. A command line
// rewritten in place (no NUL at its end) is one last argument.
[[nodiscard]] std::vector<std::string> SplitCmdline(std::string_view raw);

// The character type and time names ps uses: those of the locale that
// setlocale(LC_ALL, "") picks from the environment, or "C" when that fails.
class PsLocale {
 public:
  [[nodiscard]] static PsLocale FromEnvironment();
  // A named locale ("C", "C.UTF-8", ...); "C" when it does not exist.
  [[nodiscard]] static PsLocale Named(const std::string& name);

  [[nodiscard]] bool utf8() const { return utf8_; }
  [[nodiscard]] locale_t handle() const { return handle_.get(); }

 private:
  explicit PsLocale(locale_t loc);
  std::shared_ptr<std::remove_pointer_t<locale_t>> handle_;
  bool utf8_ = false;
};

// The procps library's escape of a text it read (command line, comm): at
// most bufSize-1 bytes; in a UTF-8 locale control bytes become "?" and, from
// the first byte that cannot start a character on, control bytes "." and
// bytes above 0x7f "?"; in other locales that second rule applies throughout.
[[nodiscard]] std::string LibraryEscape(std::string_view src, size_t bufSize, bool utf8);

// A text as ps prints it, and the screen cells it takes.
struct PsText {
  std::string text;
  int cells = 0;
};

// ps's own escape while printing: at most maxCells cells and bufSize-1 bytes;
// unprintable characters (and invalid bytes) as "?".
[[nodiscard]] PsText OutputEscape(std::string_view src, int maxCells, int bufSize, const PsLocale& locale);

// The command text the procps library builds: the command line with its NUL
// bytes and newlines as blanks (the first 131071 bytes at most, trailing NULs
// and one trailing blank dropped), escaped; "[comm]" (" <defunct>" for a
// zombie) when the command line is empty; "-" when that leaves nothing.
[[nodiscard]] std::string PsCommandSource(std::string_view rawCmdline, std::string_view comm, char state, bool utf8);

// The texts of single columns, without the blanks that align them.
// %CPU: CPU time over the time since the start, in tenths of a percent cut
// down.
[[nodiscard]] unsigned PcpuTenths(uint64_t cpuTicks, uint64_t startTicks, double uptimeSeconds, long hertz);
// %MEM: resident size over the total memory, in tenths, at most 99.9.
[[nodiscard]] unsigned PmemTenths(uint64_t rssKb, uint64_t memTotalKb);
// A percentage in tenths as ps prints it: "%u.%u" up to 99.9, whole percents
// above.
[[nodiscard]] std::string PercentText(unsigned tenths);
// The number that text stands for, exactly the double a reader of it gets.
[[nodiscard]] double PercentValue(unsigned tenths);
[[nodiscard]] inline std::string FormatPcpu(uint64_t cpuTicks, uint64_t startTicks, double uptimeSeconds, long hertz) {
  return PercentText(PcpuTenths(cpuTicks, startTicks, uptimeSeconds, hertz));
}
[[nodiscard]] inline std::string FormatPmem(uint64_t rssKb, uint64_t memTotalKb) {
  return PercentText(PmemTenths(rssKb, memTotalKb));
}
// TIME of `ps aux`: minutes:seconds of CPU time ("0:04", "1234:56").
[[nodiscard]] std::string FormatBsdTime(uint64_t cpuTicks, long hertz);
// START of `ps aux` and STIME: "HH:MM" when started on the same local day as
// `now`, "MonDD" in the same year, otherwise the year.
[[nodiscard]] std::string FormatStartTime(time_t start, time_t now, const PsLocale& locale);
// STARTED ("start"): "HH:MM:SS" within the last 24 hours, else "Mon DD".
[[nodiscard]] std::string FormatStarted(time_t start, time_t now);
// STAT: the state letter and the flags <, N, L, s, l, +.
[[nodiscard]] std::string FormatStat(const ProcStat& stat, const ProcStatus& status);
// USER: the name (nullopt: no name, or one of 33 bytes or more, which ps
// shows as the number), cut to `width` cells with a "+" when longer, or the
// number when the cut would split a character.
[[nodiscard]] PsText FormatUser(const std::optional<std::string>& name, uint32_t uid, int width,
                                const PsLocale& locale);
// TTY/TT from a device path found for the terminal: without "/dev/", bytes
// outside printable ASCII as "?".
[[nodiscard]] std::string AbbrevTtyPath(std::string_view devPath);

// Device numbers as ps splits the kernel's tty_nr (and st_rdev).
[[nodiscard]] inline unsigned DevMajor(uint64_t dev) { return (static_cast<unsigned>(dev) >> 8u) & 0xfffu; }
[[nodiscard]] inline unsigned DevMinor(uint64_t dev) {
  const auto d = static_cast<unsigned>(dev);
  return (d & 0xffu) | ((d & 0xfff00000u) >> 12u);
}

// One line of /proc/tty/drivers: a device name prefix and its numbers.
struct TtyDriver {
  std::string name;  // after "/dev/", e.g. "ttyS", "pts"
  bool devfsType = false;
  unsigned major = 0;
  unsigned minorFirst = 0;
  unsigned minorLast = 0;
};
// In the order ps searches them (the last line of the file first).
[[nodiscard]] std::vector<TtyDriver> ParseTtyDrivers(std::string_view text);
// The device path ps tries from the numbers alone ("/dev/pts/3", "/dev/tty1",
// "/dev/ttyS0", ...), or "" for numbers it has no name for.
[[nodiscard]] std::string GuessTtyPath(unsigned major, unsigned minor);

// Width of the PID column for the text of /proc/sys/kernel/pid_max (5 when
// it cannot be read), as ps sizes it.
[[nodiscard]] int PidColumnWidth(std::optional<std::string_view> pidMaxText);

// ps lays a line out for a screen of this many columns when its output is not
// a terminal (and COLUMNS is not set).
inline constexpr int kPsOutputColumns = 131072;

// Everything a line is built from, apart from the command.
struct PsLineInput {
  PsForm form = PsForm::Aux;
  int pidWidth = 5;
  int activeCols = kPsOutputColumns;
  PsText user;
  std::string pid, cpu, mem, vsz, rss, tty, stat, start, time;
};

// The line as ps prints it (without the newline) and the command column as it
// came out: `command` is asked for the command text given the cells left for
// it.
struct PsLine {
  std::string line;
  std::string command;
};
[[nodiscard]] PsLine LayoutPsLine(const PsLineInput& in,
                                  const std::function<PsText(int maxCells, int bufSize)>& command);

}  // namespace vx::processanalysis
