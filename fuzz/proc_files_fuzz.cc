// Feeds arbitrary bytes as the files the process table reads from /proc
// (stat, status, cmdline, tty/drivers) and the user database reads
// (passwd, nsswitch.conf), and as the texts ps escapes and lays out.
// Crashes, sanitizer reports and broken invariants are findings.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/modules/processanalysis/scan/passwd_db.h"
#include "internal/modules/processanalysis/scan/ps_format.h"

namespace {

using namespace vx::processanalysis;

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const PsLocale utf8 = PsLocale::Named("C.UTF-8");
  static const PsLocale c = PsLocale::Named("C");
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto st = ParseProcStat(in)) Check(st->comm.size() <= in.size());
  const ProcStatus status = ParseProcStatus(in);
  (void)status;
  size_t total = 0;
  for (const std::string& arg : SplitCmdline(in)) total += arg.size() + 1;
  Check(total <= in.size() + 1);
  (void)ParseTtyDrivers(in);
  (void)ParsePasswd(in);
  Check(!ParseNsswitchPasswd(in).empty());

  for (bool u : {true, false}) {
    const std::string lib = LibraryEscape(in, 4096, u);
    Check(lib.size() < 4096);
    const std::string cmd = PsCommandSource(in, in.substr(0, 15), size % 2 ? 'Z' : 'S', u);
    Check(!cmd.empty());
    const PsLocale& loc = u ? utf8 : c;
    const PsText out = OutputEscape(cmd, 200, 300, loc);
    Check(out.cells <= 200 && out.text.size() < 300);
    const PsText user = FormatUser(std::string(in.substr(0, 40)), 1000, 8, loc);
    Check(user.cells <= 10);
    PsLineInput line;
    line.user = user;
    line.pid = "1";
    line.activeCols = 80;
    const PsLine laid =
        LayoutPsLine(line, [&](int maxCells, int bufSize) { return OutputEscape(cmd, maxCells, bufSize, loc); });
    Check(laid.line.find('\n') == std::string::npos);
  }
  return 0;
}
