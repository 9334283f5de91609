// Feeds arbitrary bytes as the output of `ps aux` to the process listing: the
// lines are cut and parsed, and both listings (full and audit-reported) run
// over them against an in-memory host and a fixed rule set. Crashes,
// sanitizer reports, timeouts and broken invariants are findings.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <glog/logging.h>

#include "fake_facts.h"
#include "internal/modules/processanalysis/stages/analyzer.h"
#include "internal/modules/processanalysis/stages/ps_parse.h"

namespace {

using namespace vx::processanalysis;

constexpr std::string_view kSpace = " \t\n\v\f\r";

// The ten columns before the command must be non-empty and hold no whitespace of any kind. The
// command may contain spaces, so only its first and last characters are checked, and only for a
// plain space: a tab there passes.
void CheckFields(const PsFields& f) {
  for (const std::string* s : {&f.User, &f.Pid, &f.Cpu, &f.Mem, &f.Vsz, &f.Rss, &f.Tty, &f.Stat, &f.Start, &f.Time}) {
    if (s->empty() || s->find_first_of(kSpace) != std::string::npos) std::abort();
  }
  if (f.Command.empty() || f.Command.front() == ' ' || f.Command.back() == ' ') std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FLAGS_minloglevel = google::GLOG_FATAL;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  // Built on the first input and kept for the whole run, so both listings share one validator and
  // inputs differ only in their bytes. The rules come from SetValidationRules, not from the path
  // given.
  static const auto validating = [] {
    auto host = std::make_shared<vx::fuzz::FuzzHost>();
    vx::fuzz::NameEveryone(*host);
    auto v = std::make_shared<ProcessAnalyzerValidating>(std::vector<std::string>{"root", "psaadm"},
                                                         std::vector<std::string>{"php.*artisan ", "wp-cron.php"},
                                                         "/nonexistent/rules.json", nullptr, host);
    v->SetValidationRules(LoadRules(vx::fuzz::kFixedRules).rules);
    return v;
  }();
  static const ProcessAnalyzerPs ps(validating);
  static const ProcessAnalyzerAuditD audit(validating);

  const std::string_view data(reinterpret_cast<const char*>(bytes), size);
  const std::vector<std::string> lines = SplitOutputLines(data);
  size_t total = 0;
  for (const auto& line : lines) {
    if (line.find('\n') != std::string::npos) std::abort();
    total += line.size();
  }
  // Cutting may drop nothing but the newlines, one fewer than there are lines: "a\nb" is 3 bytes,
  // 2 lines and 2 characters, and 2 + 2 - 1 = 3. Empty input must give one empty line, since with
  // none the unsigned sum would wrap.
  if (total + lines.size() - 1 != size) std::abort();

  ProcessDataMap pidData;
  for (const auto& line : lines) {
    auto f = ParsePsLine(line);
    if (!f) continue;
    CheckFields(*f);
    (void)ColumnsOf(*f);
    // Only PIDs divisible by three get a row, so the audit listing meets both reported and
    // unreported processes: 9 gets one, 10 does not.
    if (auto pid = ParseDecimal(f->Pid); pid && *pid % 3 == 0) {
      pidData[*pid] = ProcessDataRow{*pid, "/var/www/site/index.php", "", std::nullopt};
    }
  }

  for (const auto& info : ps.Analyzing(lines, {1})) {
    if (info.MonitoringTool != kMonitoringToolPs) std::abort();
  }
  for (const auto& info : audit.Analyzing(lines, pidData)) {
    if (info.MonitoringTool != kMonitoringToolAuditD) std::abort();
  }
  return 0;
}
