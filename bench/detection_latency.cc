// Detection latency of the real daemon: from the start of a php process
// running a script the cache knows as malware to its kill, through each exec
// source (eBPF, the process connector, audit) and through the scan alone.
// The starts are spread over the scan's 5-second period. Each run also starts
// malware that lives 1.5 s and counts whether it was killed. The daemon runs
// in a private mount namespace against the central stand-in, as in the
// whole-daemon tests.
//
// Usage (as root): detection_latency [runs per path, default 30] [paths...]
// (paths: ebpf connector audit scan; default all). Prints one line per path:
// runs, median and maximum in seconds, misses, and the 1.5-second runs killed.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "pkg/util/exec.h"
#include "support/central_standin.h"
#include "support/daemon_harness.h"
#include "support/scenario.h"

namespace {

using namespace std::chrono_literals;
using vx::testing::DaemonProcess;
namespace fs = std::filesystem;

struct Figures {
  std::vector<double> seconds;
  int missed = 0;
  int shortRuns = 0;
  int shortKilled = 0;
};

// `source`: the core.exec_source the daemon is given ("audit" also switches
// audit on); the daemon must report running `expect`.
std::optional<Figures> Measure(const std::string& source, const std::string& expect, int runs) {
  vx::testing::CentralStandin central;
  if (!central.Start()) return std::nullopt;
  DaemonProcess d;
  const bool audit = source == "audit";
  vx::testing::PrepareServer(d, central.url(),
                             {{"module_enabled", 1}, {"is_enabled_auditd", audit ? 1 : 0}, {"exec_source", source}});
  const std::string code = "<?php\n// latency probe\nsleep(30);\n";
  const std::string script = std::string(vx::testing::kScenarioHome) + "/probe.php";
  vx::testing::PutUserScript(d, "probe.php", code);
  if (!vx::testing::PutVerdict(d, script, code, 2)) return std::nullopt;
  const std::string shortCode = "<?php\n// short latency probe\nusleep(1500000);\n";
  const std::string shortScript = std::string(vx::testing::kScenarioHome) + "/short.php";
  vx::testing::PutUserScript(d, "short.php", shortCode);
  if (!vx::testing::PutVerdict(d, shortScript, shortCode, 2)) return std::nullopt;
  d.Start();
  for (int i = 0; i < 600 && d.PidFileText().empty(); ++i) std::this_thread::sleep_for(100ms);
  if (audit && !d.WaitForLog("Auditd socket connected", 120s)) {
    std::fprintf(stderr, "audit socket never connected\n%s", d.Log().c_str());
    return std::nullopt;
  }
  if (!d.WaitForLog("Exec source: " + expect, 30s)) {
    std::fprintf(stderr, "the daemon does not run the %s source\n%s", expect.c_str(), d.Log().c_str());
    d.Signal(SIGTERM);
    (void)d.WaitExit(15s);
    return std::nullopt;
  }
  std::this_thread::sleep_for(2s);

  Figures f;
  std::mt19937 rng(42);
  for (int i = 0; i < runs; ++i) {
    // Spread the starts over the scan's period.
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 5000));
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = d.SpawnInside({"php", script}, vx::testing::kScenarioUid, vx::testing::kScenarioHome);
    auto st = vx::testing::WaitChild(pid, 15s);
    const auto t1 = std::chrono::steady_clock::now();
    if (!st) {
      ::kill(pid, SIGKILL);
      (void)vx::testing::WaitChild(pid, 5s);
    }
    if (st && *st == 128 + SIGKILL) {
      f.seconds.push_back(std::chrono::duration<double>(t1 - t0).count());
    } else {
      ++f.missed;
    }
    // Malware that is done in 1.5 s: killed, or it ends on its own.
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 5000));
    const pid_t shortPid = d.SpawnInside({"php", shortScript}, vx::testing::kScenarioUid, vx::testing::kScenarioHome);
    auto shortSt = vx::testing::WaitChild(shortPid, 15s);
    ++f.shortRuns;
    if (shortSt && *shortSt == 128 + SIGKILL) ++f.shortKilled;
  }
  d.Signal(SIGTERM);
  (void)d.WaitExit(15s);
  return f;
}

void Report(const char* path, const std::optional<Figures>& f) {
  if (!f) {
    std::printf("%s: not measured\n", path);
    return;
  }
  std::vector<double> s = f->seconds;
  std::sort(s.begin(), s.end());
  const double median = s.empty() ? 0 : (s.size() % 2 ? s[s.size() / 2] : (s[s.size() / 2 - 1] + s[s.size() / 2]) / 2);
  const double max = s.empty() ? 0 : s.back();
  std::printf("%s: runs=%zu median=%.2fs max=%.2fs missed=%d short_killed=%d/%d\n", path, s.size(), median, max,
              f->missed, f->shortKilled, f->shortRuns);
}

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "detection_latency must run as root (mount namespace)\n");
    return 1;
  }
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  std::vector<std::string> paths;
  for (int i = 2; i < argc; ++i) paths.emplace_back(argv[i]);
  if (paths.empty()) paths = {"ebpf", "connector", "audit", "scan"};
  const std::string saved = ::getenv("PATH") != nullptr ? ::getenv("PATH") : "/usr/bin:/bin";
  ::setenv("PATH", (std::string(vx::testing::kScenarioStubDir) + ":" + saved).c_str(), 1);
  for (const auto& path : paths) {
    const std::string label = path + " path";
    if (path == "audit") {
      if (auto why = vx::testing::AuditUnavailable(); !why.empty()) {
        std::printf("audit path: skipped (%s)\n", why.c_str());
        continue;
      }
      vx::testing::AuditRestore restore;
      Report(label.c_str(), Measure("audit", "audit", runs));
    } else if (path == "scan") {
      Report("ps path", Measure("scan", "none", runs));
    } else {
      Report(label.c_str(), Measure(path, path, runs));
    }
    std::fflush(stdout);
  }
  return 0;
}
