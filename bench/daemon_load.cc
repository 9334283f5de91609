// Load, footprint and soak figures of the real daemon, run as in the
// whole-daemon tests (private mount namespace, central stand-in, real SQLite
// cache, real auditd when the machine has it). Prints key=value lines.
//
//   daemon_load storm [RATE=100] [SECONDS=60]
//       Idle baseline, then a calm phase (5 execs/s for 30 s) for the CPU per
//       audit-reported execution and the forks behind it, then a storm of
//       short-lived php processes at RATE for SECONDS. Every 20th process of
//       the storm runs a script the cache knows as malware and sleeps: each
//       must be killed. Reports peak RSS, CPU share, drops the daemon counted,
//       kills, and the detection time of one more malware process after it.
//   daemon_load idle [PROCS=300] [IDLE_SECONDS=600]
//       PROCS sleeping php processes; RSS after IDLE_SECONDS, the CPU share
//       over the last 60 s, and `ps aux` at one run per 5 s on the same table.
//   daemon_load soak [SECONDS=3600]
//       The demo scenario (malware, php -r code, an unknown script) repeated
//       every 20 s; RSS, threads and descriptors sampled every minute.
//   daemon_load bounds [PROBES=3] [ATTACK...]
//       Audit off, one hosting user's attacks in turn (long argument lists,
//       a flood of large inline codes, processes holding ~20,000
//       descriptors), after a quiet phase: the daemon's peak RSS and the
//       seconds until another user's known malware is killed, PROBES times
//       per phase. ATTACK (long-arguments, descriptors, inline-codes,
//       starting: 40 php processes blocked before their script, started anew
//       every 3 s) picks attacks; the first three by default. VX_DAEMON_BIN names another daemon binary to measure (one
//       built from another commit, side by side); VX_DAEMON_WRAPPER a program
//       (with blank-separated arguments) to run it under, a heap profiler say;
//       VX_BOUNDS_AUDIT=1 makes audit the exec source (else the default
//       choice: eBPF where the kernel allows it).
//   daemon_load execcost [EXECS=3000]
//       Cost per exec of the eBPF exec source: the kernel's own statistics of
//       the program (kernel.bpf_stats_enabled, put back afterwards) over EXECS
//       starts of /bin/true and EXECS/10 of php, and the wall time of a
//       fork/exec storm of /bin/true without the daemon and with it.
//
// EXEC_SOURCE (auto, ebpf, connector, audit, scan) sets the daemon's
// core.exec_source; without it the storm, idle and soak runs use the audit
// path where the machine has audit (as they always measured it) and auto
// elsewhere. The storm prints the exec source's figures from the status file
// (starts seen, lost, dropped, ended before read).
//
// Must run as root.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <bpf/bpf.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/modules/processanalysis/exec/bpf_source.h"
#include "support/central_standin.h"
#include "support/daemon_harness.h"
#include "support/scenario.h"
#include "support/test_util.h"
#include "support/user_attacks.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using vx::testing::DaemonProcess;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const double kTick = static_cast<double>(::sysconf(_SC_CLK_TCK));

struct Sample {
  double cpu = 0;   // user+system of the daemon and of its reaped children, seconds
  long rss_kb = 0;  // VmRSS
  long hwm_kb = 0;  // VmHWM: peak RSS
  long uss_kb = 0;  // pages only this process maps (private clean + dirty)
  long pss_kb = 0;  // its share of every page it maps
  int threads = 0;
  int fds = 0;
};

long StatusField(const std::string& status, const std::string& key) {
  const size_t at = status.find("\n" + key + ":");
  if (at == std::string::npos) return -1;
  return std::atol(status.c_str() + at + key.size() + 2);
}

std::optional<Sample> Take(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  std::ifstream statf(dir + "/stat");
  std::string stat((std::istreambuf_iterator<char>(statf)), {});
  std::ifstream statusf(dir + "/status");
  std::string status((std::istreambuf_iterator<char>(statusf)), {});
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || status.empty()) return std::nullopt;
  std::istringstream rest(stat.substr(close + 2));
  std::vector<std::string> f((std::istream_iterator<std::string>(rest)), {});
  if (f.size() < 15) return std::nullopt;
  // Fields 14..17 of stat: utime stime cutime cstime (f[0] is field 3).
  Sample s;
  s.cpu = (std::stod(f[11]) + std::stod(f[12]) + std::stod(f[13]) + std::stod(f[14])) / kTick;
  s.rss_kb = StatusField("\n" + status, "VmRSS");
  s.hwm_kb = StatusField("\n" + status, "VmHWM");
  s.threads = static_cast<int>(StatusField("\n" + status, "Threads"));
  std::ifstream rollupf(dir + "/smaps_rollup");
  const std::string rollup = "\n" + std::string((std::istreambuf_iterator<char>(rollupf)), {});
  s.uss_kb = std::max(0L, StatusField(rollup, "Private_Clean")) + std::max(0L, StatusField(rollup, "Private_Dirty"));
  s.pss_kb = StatusField(rollup, "Pss");
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir + "/fd", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    ++s.fds;
  }
  return s;
}

// CPU seconds of children this process has reaped.
double ChildrenCpu() {
  rusage ru{};
  ::getrusage(RUSAGE_CHILDREN, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// CPU per run of `argv` (run `n` times, waited for).
double CostOf(const std::vector<std::string>& argv, int n) {
  std::vector<char*> c;
  for (const auto& a : argv) c.push_back(const_cast<char*>(a.c_str()));
  c.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  const double before = ChildrenCpu();
  for (int i = 0; i < n; ++i) {
    pid_t pid = 0;
    if (posix_spawnp(&pid, c[0], &fa, nullptr, c.data(), environ) != 0) break;
    int st = 0;
    ::waitpid(pid, &st, 0);
  }
  posix_spawn_file_actions_destroy(&fa);
  return (ChildrenCpu() - before) / n;
}

// The daemon measured: VX_DAEMON_BIN names another build (a baseline run
// side by side).
std::string DaemonBin() {
  const char* other = ::getenv("VX_DAEMON_BIN");
  return other != nullptr && *other != '\0' ? other : VX_DAEMON_BIN;
}

// The daemon with the scenario's server, a malware script and, when the
// machine has auditd, the audit path on.
struct Rig {
  vx::testing::CentralStandin central;
  DaemonProcess d{DaemonBin()};
  vx::testing::Children children;
  bool audit = false;
  pid_t pid = -1;
  std::string malware;  // path of a script whose verdict is 2

  bool Start(bool wantAudit) {
    if (!central.Start()) return false;
    const char* pinned = ::getenv("EXEC_SOURCE");
    std::string source = pinned != nullptr ? pinned : "";
    audit = source.empty() ? wantAudit && vx::testing::AuditUnavailable().empty() : source == "audit";
    if (source.empty()) source = audit ? "audit" : "auto";
    vx::testing::PrepareServer(d, central.url(),
                               {{"module_enabled", 1}, {"is_enabled_auditd", audit ? 1 : 0}, {"exec_source", source}});
    const std::string code = "<?php\n// load probe\nsleep(30);\n";
    vx::testing::PutUserScript(d, "malware.php", code);
    malware = std::string(vx::testing::kScenarioHome) + "/malware.php";
    if (!vx::testing::PutVerdict(d, malware, code, 2)) return false;
    vx::testing::PutUserScript(d, "short.php", "<?php\n$x = 1;\n");
    vx::testing::PutUserScript(d, "unknown.php", "<?php\n// unknown to the cache\nsleep(6);\n");
    for (int k = 0; k < 10; ++k) {
      vx::testing::PutUserScript(d, fmt::format("site{}.php", k),
                                 fmt::format("<?php\n// site {}\n{}sleep(100000);\n", k, std::string(2000 * k, ' ')));
    }
    d.Start();
    for (int i = 0; i < 600 && d.PidFileText().empty(); ++i) std::this_thread::sleep_for(100ms);
    std::istringstream in(d.PidFileText());
    in >> pid;
    if (pid <= 0) return false;
    if (audit && !d.WaitForLog("Auditd socket connected", 120s)) {
      std::fprintf(stderr, "audit socket never connected\n%s", d.Log().c_str());
      return false;
    }
    (void)d.WaitForLog("Exec source: ", 30s);
    std::this_thread::sleep_for(3s);
    const std::string log = d.Log();
    const size_t at = log.rfind("Exec source: ");
    running = at == std::string::npos ? "?" : log.substr(at + 13, log.find_first_of(" \n", at + 13) - at - 13);
    return true;
  }
  std::string running;  // the exec source the daemon runs

  // The exec source's part of the status file.
  [[nodiscard]] std::string ExecFigures() const {
    const auto status = nlohmann::json::parse(
        vx::testing::ReadFile(d.Host("/var/lib/vantrixo/ProcessAnalysis/status.json")), nullptr, false);
    if (!status.is_object() || !status.contains("exec_source")) return "exec_source=?";
    const auto& e = status["exec_source"];
    return fmt::format("exec_running={} exec_seen={} exec_lost={} exec_dropped={} exec_gone={} exec_fallbacks={}",
                       e.value("running", "?"), e.value("events_seen", 0), e.value("events_lost", 0),
                       e.value("events_dropped", 0), e.value("processes_gone", 0), e.value("fallbacks", 0));
  }

  pid_t Php(const std::string& script) const {
    return d.SpawnInside({"php", "-n", script}, vx::testing::kScenarioUid, vx::testing::kScenarioHome);
  }

  // Seconds from the start of a malware process to its kill; nullopt when it was not killed in `limit`.
  std::optional<double> DetectOnce(std::chrono::seconds limit) const {
    const auto t0 = Clock::now();
    const pid_t p = Php(malware);
    auto st = vx::testing::WaitChild(p, limit);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!st) {
      ::kill(p, SIGKILL);
      (void)vx::testing::WaitChild(p, 5s);
    }
    if (st && *st == 128 + SIGKILL) return s;
    return std::nullopt;
  }

  void Stop() {
    d.Signal(SIGTERM);
    (void)d.WaitExit(15s);
  }
};

// Counts in the daemon's own drop reports ("... N reads dropped in all",
// "... M in all"): the last figure of each kind.
std::pair<long, long> Drops(const std::string& log) {
  auto last = [&log](const std::string& head, const std::string& tail) {
    long n = 0;
    for (size_t at = log.find(head); at != std::string::npos; at = log.find(head, at + 1)) {
      const size_t end = log.find(tail, at);
      if (end == std::string::npos) break;
      size_t b = end;
      while (b > 0 && std::isdigit(static_cast<unsigned char>(log[b - 1]))) --b;
      n = std::atol(log.substr(b, end - b).c_str());
    }
    return n;
  };
  return {last("audit socket queue full", " reads dropped in all"), last("Audit record cache full", " in all")};
}

// The generator, run inside the namespace as the scenario's user: starts
// `php -n short` at `rate` per second for `seconds`, and every `every`-th
// time `php -n long` instead. Prints how many of each it started and how the
// long ones ended.
int Generate(double rate, double seconds, const std::string& shortScript, const std::string& longScript, int every) {
  const auto start = Clock::now();
  const auto period = std::chrono::duration<double>(1.0 / rate);
  std::vector<pid_t> longs;
  long started = 0, longStarted = 0, longKilled = 0, longOther = 0;
  auto reap = [&](int flags) {
    for (;;) {
      int st = 0;
      const pid_t p = ::waitpid(-1, &st, flags);
      if (p <= 0) return;
      auto it = std::find(longs.begin(), longs.end(), p);
      if (it == longs.end()) continue;
      longs.erase(it);
      if (WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) {
        ++longKilled;
      } else {
        ++longOther;
      }
    }
  };
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  // Paced by the clock for `seconds`: when starting a php takes longer than
  // the period (the machine cannot keep up), slots are skipped, not queued.
  for (long i = 0;; ++i) {
    const auto due = start + std::chrono::duration_cast<Clock::duration>(period * static_cast<double>(i));
    if (std::chrono::duration<double>(due - start).count() >= seconds) break;
    if (Clock::now() > due + period) continue;
    std::this_thread::sleep_until(due);
    const bool isLong = every > 0 && i % every == every - 1;
    std::string script = isLong ? longScript : shortScript;
    char php[] = "php", n[] = "-n";
    char* argv[] = {php, n, script.data(), nullptr};
    pid_t p = 0;
    if (posix_spawnp(&p, "php", &fa, nullptr, argv, environ) == 0) {
      ++started;
      if (isLong) {
        ++longStarted;
        longs.push_back(p);
      }
    }
    reap(WNOHANG);
  }
  const double took = std::max(1e-3, std::chrono::duration<double>(Clock::now() - start).count());
  // The long ones have 35 s to be killed; what still runs then was missed.
  const auto deadline = Clock::now() + 35s;
  while (!longs.empty() && Clock::now() < deadline) {
    reap(WNOHANG);
    std::this_thread::sleep_for(50ms);
  }
  for (pid_t p : longs) ::kill(p, SIGKILL);
  reap(0);
  std::printf("gen_started=%ld gen_seconds=%.1f gen_rate=%.1f long_started=%ld long_killed=%ld long_missed=%ld\n",
              started, took, static_cast<double>(started) / took, longStarted, longKilled,
              longOther + static_cast<long>(longs.size()));
  return 0;
}

void Print(const char* phase, const Sample& s) {
  std::printf("%s_rss_kb=%ld %s_peak_rss_kb=%ld %s_uss_kb=%ld %s_threads=%d %s_fds=%d\n", phase, s.rss_kb, phase,
              s.hwm_kb, phase, s.uss_kb, phase, s.threads, phase, s.fds);
}

// Runs the generator inside the namespace and waits for its report.
std::string RunGenerator(const Rig& rig, double rate, double seconds, int every) {
  const std::string out = "/tmp/vx-load-gen.txt";
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string cmd = fmt::format("{} __gen {} {} {} {} {} > {}", self, rate, seconds,
                                      std::string(vx::testing::kScenarioHome) + "/short.php", rig.malware, every, out);
  const pid_t p = rig.d.SpawnInside({"sh", "-c", cmd}, vx::testing::kScenarioUid, vx::testing::kScenarioHome);
  (void)vx::testing::WaitChild(p, std::chrono::seconds(static_cast<int>(seconds) + 120));
  return rig.d.RunInside({"cat", out}).second;
}

int Storm(double rate, double seconds) {
  Rig rig;
  if (!rig.Start(true)) return 1;
  std::printf("audit=%d exec_source=%s\n", rig.audit ? 1 : 0, rig.running.c_str());
  // Idle baseline.
  auto a = Take(rig.pid);
  std::this_thread::sleep_for(30s);
  auto b = Take(rig.pid);
  if (!a || !b) return 1;
  const double idle = (b->cpu - a->cpu) / 30.0;
  std::printf("idle_cpu_share=%.4f\n", idle);
  Print("before", *b);

  // Calm phase: CPU per audit-reported execution.
  const double calmRate = 5, calmSeconds = 30;
  auto c0 = Take(rig.pid);
  const auto t0 = Clock::now();
  std::printf("%s", RunGenerator(rig, calmRate, calmSeconds, 0).c_str());
  std::this_thread::sleep_for(6s);  // its last events are processed
  auto c1 = Take(rig.pid);
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double perEvent = ((c1->cpu - c0->cpu) - idle * wall) / (calmRate * calmSeconds);
  std::printf("cpu_per_event_s=%.5f sustainable_rate_at_20pct=%.1f\n", perEvent, perEvent > 0 ? 0.2 / perEvent : 0);
  // The programs run for each event, measured alone.
  const std::string cols = "user,pid,%cpu,%mem,vsz,rss,tty,stat,start,time,command";
  std::printf("fork_ps_p_s=%.5f fork_getent_s=%.5f\n", CostOf({"ps", "-o", cols, "-p", std::to_string(rig.pid)}, 40),
              CostOf({"getent", "passwd", "root"}, 40));

  // The storm. Its CPU is taken over the generator's whole run (which ends
  // after the long processes were killed or given up), idle share removed.
  auto s0 = Take(rig.pid);
  const auto st0 = Clock::now();
  const std::string gen = RunGenerator(rig, rate, seconds, 20);
  std::printf("%s", gen.c_str());
  auto s1 = Take(rig.pid);
  const double stormWall = std::chrono::duration<double>(Clock::now() - st0).count();
  auto field = [&gen](const std::string& key) {
    const size_t at = gen.find(key + "=");
    return at == std::string::npos ? 0.0 : std::atof(gen.c_str() + at + key.size() + 1);
  };
  const double started = field("gen_started"), genSeconds = field("gen_seconds");
  const double stormCpu = s1->cpu - s0->cpu;
  std::printf("storm_rate=%.1f storm_cpu_share=%.4f storm_cpu_per_event_s=%.5f storm_wall_s=%.1f\n",
              genSeconds > 0 ? started / genSeconds : 0, stormCpu / stormWall,
              started > 0 ? (stormCpu - idle * stormWall) / started : 0, stormWall);
  Print("after_storm", *s1);
  const auto [queueDrops, cacheDrops] = Drops(rig.d.Log());
  std::printf("dropped_reads=%ld dropped_open_events=%ld\n", queueDrops, cacheDrops);
  // The status is written after each kill and every minute: a moment for the last one.
  std::this_thread::sleep_for(2s);
  std::printf("%s\n", rig.ExecFigures().c_str());

  // Still detecting afterwards.
  std::this_thread::sleep_for(5s);
  const auto after = rig.DetectOnce(15s);
  std::printf("detect_after_storm_s=%s\n", after ? fmt::format("{:.2f}", *after).c_str() : "missed");
  rig.Stop();
  return 0;
}

// What an administrator sees of the daemon at rest: started with the audit
// stream connected and no interpreter running, `seconds` after its start,
// measured from outside as top (RSS) and smem (USS, PSS) would.
int Rest(int seconds) {
  Rig rig;
  const auto t0 = Clock::now();
  if (!rig.Start(true)) return 1;
  std::printf("audit=%d exec_source=%s\n", rig.audit ? 1 : 0, rig.running.c_str());
  std::this_thread::sleep_until(t0 + std::chrono::seconds(seconds));
  const auto s = Take(rig.pid);
  if (!s) return 1;
  std::printf("rest_seconds=%d rest_rss_kb=%ld rest_uss_kb=%ld rest_pss_kb=%ld rest_threads=%d rest_fds=%d\n", seconds,
              s->rss_kb, s->uss_kb, s->pss_kb, s->threads, s->fds);
  rig.Stop();
  return 0;
}

int Idle(int procs, int idleSeconds) {
  Rig rig;
  if (!rig.Start(true)) return 1;
  std::printf("audit=%d\n", rig.audit ? 1 : 0);
  for (int i = 0; i < procs; ++i) {
    rig.children.Add(rig.Php(fmt::format("{}/site{}.php", vx::testing::kScenarioHome, i % 10)));
  }
  std::this_thread::sleep_for(std::chrono::seconds(std::max(60, idleSeconds) - 60));
  auto a = Take(rig.pid);
  std::this_thread::sleep_for(60s);
  auto b = Take(rig.pid);
  if (!a || !b) return 1;
  const double share = (b->cpu - a->cpu) / 60.0;
  const double ps = CostOf({"ps", "aux"}, 20);
  std::printf("idle_seconds=%d processes=%d idle_cpu_share=%.5f ps_aux_cpu_s=%.5f ps_floor_share=%.5f ratio=%.2f\n",
              idleSeconds, procs, share, ps, ps / 5.0, share / (ps / 5.0));
  Print("idle", *b);
  rig.Stop();
  return 0;
}

int Soak(int seconds) {
  Rig rig;
  if (!rig.Start(true)) return 1;
  std::printf("audit=%d\n", rig.audit ? 1 : 0);
  const auto start = Clock::now();
  auto nextSample = start;
  int rounds = 0, detected = 0;
  std::vector<Sample> samples;
  std::vector<pid_t> pending;  // this tool's children of earlier rounds, reaped as they end
  while (Clock::now() - start < std::chrono::seconds(seconds)) {
    if (Clock::now() >= nextSample) {
      if (auto s = Take(rig.pid)) {
        samples.push_back(*s);
        std::printf("minute=%zu rss_kb=%ld threads=%d fds=%d cpu_s=%.2f\n", samples.size() - 1, s->rss_kb, s->threads,
                    s->fds, s->cpu);
        std::fflush(stdout);
      }
      nextSample += 60s;
    }
    // One round of the demo: running code, an unknown script, malware.
    std::erase_if(pending, [&rig](pid_t p) { return rig.children.Wait(p, 1ms).has_value(); });
    pending.push_back(
        rig.children.Add(rig.d.SpawnInside({"php", "-n", "-r", fmt::format("usleep(2000000); echo {};", rounds)},
                                           vx::testing::kScenarioUid, vx::testing::kScenarioHome)));
    pending.push_back(rig.children.Add(rig.Php(std::string(vx::testing::kScenarioHome) + "/unknown.php")));
    if (rig.DetectOnce(12s)) ++detected;
    ++rounds;
    std::this_thread::sleep_for(8s);
  }
  if (!samples.empty()) {
    const auto& f = samples.front();
    const auto& l = samples.back();
    long maxRss = 0;
    for (const auto& s : samples) maxRss = std::max(maxRss, s.rss_kb);
    std::printf(
        "soak_rounds=%d detected=%d first_rss_kb=%ld last_rss_kb=%ld max_rss_kb=%ld first_threads=%d "
        "last_threads=%d first_fds=%d last_fds=%d peak_rss_kb=%ld\n",
        rounds, detected, f.rss_kb, l.rss_kb, maxRss, f.threads, l.threads, f.fds, l.fds, l.hwm_kb);
  }
  rig.Stop();
  return 0;
}

// Wall seconds per fork+exec+wait of `path`, over `n` runs.
double ExecWall(const char* path, int n) {
  const auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    const pid_t p = ::fork();
    if (p == 0) {
      ::execl(path, path, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int st = 0;
    ::waitpid(p, &st, 0);
  }
  return std::chrono::duration<double>(Clock::now() - t0).count() / n;
}

// The kernel's run count and run time of the loaded programs named vx_exec*.
std::pair<uint64_t, uint64_t> ProgramStats() {
  uint64_t cnt = 0, ns = 0;
  for (__u32 id = 0; bpf_prog_get_next_id(id, &id) == 0;) {
    const int fd = bpf_prog_get_fd_by_id(id);
    if (fd < 0) continue;
    bpf_prog_info info{};
    __u32 len = sizeof info;
    if (bpf_obj_get_info_by_fd(fd, &info, &len) == 0 && std::string(info.name).starts_with("vx_exec")) {
      cnt += info.run_cnt;
      ns += info.run_time_ns;
    }
    ::close(fd);
  }
  return {cnt, ns};
}

int ExecCost(int execs) {
  const std::string statsFile = "/proc/sys/kernel/bpf_stats_enabled";
  const std::string statsBefore = vx::testing::ReadFile(statsFile);
  struct PutBack {
    std::string file, value;
    ~PutBack() { vx::testing::WriteFile(file, value); }
  } putBack{statsFile, statsBefore};
  // The storm without the daemon, then with it: side by side, twice.
  const double without1 = ExecWall("/bin/true", execs);
  Rig rig;
  if (!rig.Start(false)) return 1;
  std::printf("exec_source=%s\n", rig.running.c_str());
  if (rig.running != "ebpf") {
    std::fprintf(stderr, "the eBPF source does not run\n%s", rig.d.Log().c_str());
    return 1;
  }
  vx::testing::WriteFile(statsFile, "1\n");
  const auto s0 = ProgramStats();
  const double with = ExecWall("/bin/true", execs);
  const auto s1 = ProgramStats();
  for (int i = 0; i < execs / 10; ++i) {
    const pid_t p = rig.Php("/dev/null");
    (void)vx::testing::WaitChild(p, 10s);
  }
  const auto s2 = ProgramStats();
  vx::testing::WriteFile(statsFile, statsBefore);
  rig.Stop();
  const double without2 = ExecWall("/bin/true", execs);
  const double without = (without1 + without2) / 2;
  auto per = [](std::pair<uint64_t, uint64_t> a, std::pair<uint64_t, uint64_t> b) {
    return b.first > a.first ? static_cast<double>(b.second - a.second) / static_cast<double>(b.first - a.first) / 1000
                             : 0.0;
  };
  std::printf("bpf_runs_other=%llu bpf_us_per_exec_other=%.3f bpf_runs_php=%llu bpf_us_per_exec_php=%.3f\n",
              static_cast<unsigned long long>(s1.first - s0.first), per(s0, s1),
              static_cast<unsigned long long>(s2.first - s1.first), per(s1, s2));
  std::printf("exec_wall_us_without=%.1f exec_wall_us_with=%.1f ratio=%.3f\n", without * 1e6, with * 1e6,
              with / without);
  // The program alone, loaded and unloaded in turns by this process, so that
  // the load the machine carries meanwhile falls on both sides alike.
  std::vector<double> ratios;
  for (int round = 0; round < 6; ++round) {
    const double off = ExecWall("/bin/true", execs / 3);
    vx::processanalysis::BpfExecSource source;
    auto started = source.Start(vx::processanalysis::ExecSink{[](vx::processanalysis::ExecEvent&&) {}, [](uint64_t) {}},
                                std::make_shared<const vx::processanalysis::InterpreterSet>(
                                    std::vector<vx::processanalysis::ExecutableId>{}, false));
    if (!started) {
      std::fprintf(stderr, "%s\n", started.error().message().c_str());
      return 1;
    }
    const double on = ExecWall("/bin/true", execs / 3);
    source.Stop();
    ratios.push_back(on / off);
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("exec_wall_ratio_program_on_off_median=%.3f (rounds %zu, min %.3f, max %.3f)\n",
              (ratios[2] + ratios[3]) / 2, ratios.size(), ratios.front(), ratios.back());
  return 0;
}

int Bounds(int probes, const std::vector<std::string>& names) {
  std::vector<vx::testing::UserAttack> attacks;
  for (const auto& n : names) {
    for (auto a : {vx::testing::UserAttack::LongArguments, vx::testing::UserAttack::Descriptors,
                   vx::testing::UserAttack::InlineCodes, vx::testing::UserAttack::Starting}) {
      if (n == vx::testing::AttackName(a)) attacks.push_back(a);
    }
  }
  if (attacks.empty()) attacks = vx::testing::kAllUserAttacks;
  vx::testing::CentralStandin central;
  if (!central.Start()) return 1;
  DaemonProcess d(DaemonBin());
  // VX_BOUNDS_AUDIT=1: the audit path on as well (where the machine has it).
  const char* withAudit = ::getenv("VX_BOUNDS_AUDIT");
  const bool audit = withAudit != nullptr && std::string(withAudit) == "1" && vx::testing::AuditUnavailable().empty();
  // Audit as the exec source when asked; otherwise the default choice.
  nlohmann::json core = {{"module_enabled", 1}, {"is_enabled_auditd", audit ? 1 : 0}};
  if (audit) core["exec_source"] = "audit";
  vx::testing::PrepareServer(d, central.url(), core);
  vx::testing::PrepareUserAttacks(d);
  if (const char* w = ::getenv("VX_DAEMON_WRAPPER"); w != nullptr && *w != '\0') {
    std::istringstream words(w);
    std::vector<std::string> wrapper;
    for (std::string word; words >> word;) wrapper.push_back(word);
    d.SetWrapper(std::move(wrapper));
  }
  d.Start();
  for (int i = 0; i < 600 && vx::testing::DaemonPid(d) <= 0; ++i) std::this_thread::sleep_for(100ms);
  if (vx::testing::DaemonPid(d) <= 0 || !d.WaitForLog("Process Analysis module started.", 20s)) {
    std::fprintf(stderr, "the daemon did not start\n%s%s", d.Log().c_str(), d.Stderr().c_str());
    return 1;
  }
  if (audit && !d.WaitForLog("Auditd socket connected", 120s)) {
    std::fprintf(stderr, "audit socket never connected\n%s", d.Log().c_str());
    return 1;
  }
  std::printf("daemon=%s audit=%d\n", DaemonBin().c_str(), audit ? 1 : 0);
  const auto phases = vx::testing::RunUserAttacks(d, vx::testing::AttackSize{}, nullptr, probes, 120s, attacks);
  std::printf("%s", vx::testing::FiguresText(phases).c_str());
  d.Signal(SIGTERM);
  (void)d.WaitExit(15s);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "__gen" && argc == 7) {
    return Generate(std::atof(argv[2]), std::atof(argv[3]), argv[4], argv[5], std::atoi(argv[6]));
  }
  if (::geteuid() != 0) {
    std::fprintf(stderr, "daemon_load must run as root (mount namespace)\n");
    return 1;
  }
  const std::string saved = ::getenv("PATH") != nullptr ? ::getenv("PATH") : "/usr/bin:/bin";
  ::setenv("PATH", (std::string(vx::testing::kScenarioStubDir) + ":" + saved).c_str(), 1);
  std::optional<vx::testing::AuditRestore> restore;
  if (vx::testing::AuditUnavailable().empty()) restore.emplace();
  auto arg = [&](int i, double def) { return argc > i ? std::atof(argv[i]) : def; };
  if (mode == "storm") return Storm(arg(2, 100), arg(3, 60));
  if (mode == "idle") return Idle(static_cast<int>(arg(2, 300)), static_cast<int>(arg(3, 600)));
  if (mode == "rest") return Rest(static_cast<int>(arg(2, 30)));
  if (mode == "soak") return Soak(static_cast<int>(arg(2, 3600)));
  if (mode == "execcost") return ExecCost(static_cast<int>(arg(2, 3000)));
  if (mode == "bounds")
    return Bounds(static_cast<int>(arg(2, 3)), std::vector<std::string>(argv + std::min(argc, 3), argv + argc));
  std::fprintf(
      stderr,
      "usage: daemon_load storm [RATE] [SECONDS] | idle [PROCS] [IDLE_SECONDS] | rest [SECONDS] | soak [SECONDS] | "
      "execcost [EXECS] | bounds [PROBES] [ATTACK...]\n");
  return 2;
}
