// CPU of reading the process table from /proc for a scan (the brief listing
// of every process, then the full snapshot of the interpreter candidates,
// php and python by executable or name, with their owners' names) next to
// `ps aux` alone on the same table. Then `extra` non-interpreter processes
// (sleep) are added and both are measured again: how much the scan grows
// against how much ps grows.
//
//   proc_table_cost ROUNDS [EXTRA]
//
// Two ways are measured: List() (stat and exe of every process) then
// Snapshot() of each candidate, and SnapshotWhere() (the exe link of every
// process, everything else only of the interpreters, in one pass); beside
// them the floor: the files those columns come from, read raw. Prints key=value lines; times are CPU seconds
// (user+system; ps's are of the child). Each round runs every side, in rotating order, five times each.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cpu_measure.h"
#include "internal/modules/processanalysis/scan/passwd_db.h"
#include "internal/modules/processanalysis/scan/proc_table.h"

namespace {

using namespace vx::processanalysis;
using vx::bench::ChildCpu;
using vx::bench::IsInterpreterExe;
using vx::bench::IsInterpreterName;
using vx::bench::Median;
using vx::bench::PsAlone;
using vx::bench::ReadRaw;
using vx::bench::SelfCpu;

constexpr int kRepeat = 5;

bool IsInterpreter(const ProcessBrief& b) { return IsInterpreterExe(b.id.pid, b.exe) || IsInterpreterName(b.comm); }

struct Scan {
  size_t processes = 0;
  size_t candidates = 0;
};

// What the scan reads: the listing, the candidates' snapshots, their owners.
Scan ReadTable(const ProcessTable& table, const UserDatabase& users, bool filtered) {
  Scan s;
  if (filtered) {
    for (const ProcessSnapshot& snap : table.SnapshotWhere(IsInterpreterExe, PsForm::Aux)) {
      (void)users.NameOf(snap.uid);
      ++s.candidates;
    }
    return s;
  }
  const auto list = table.List();
  s.processes = list.size();
  for (const ProcessBrief& b : list) {
    if (!IsInterpreter(b)) continue;
    auto snap = table.Snapshot(b.id, PsForm::Aux);
    if (!snap) continue;
    (void)users.NameOf(snap->uid);
    ++s.candidates;
  }
  return s;
}

struct Result {
  double full = 0;      // List() and the candidates' snapshots
  double filtered = 0;  // SnapshotWhere()
  double raw = 0;       // ReadRaw()
  double ps = 0;
  double fullRatio = 0;
  double filteredRatio = 0;
  double rawRatio = 0;
  size_t processes = 0;
  size_t candidates = 0;
};

size_t CountProcesses() {
  size_t n = 0;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return 0;
  while (const dirent* e = ::readdir(d)) n += (e->d_name[0] >= '1' && e->d_name[0] <= '9') ? 1 : 0;
  ::closedir(d);
  return n;
}

Result Measure(const ProcessTable& table, const UserDatabase& users, int rounds) {
  std::vector<double> full, filtered, raw, ps, fullRatio, filteredRatio, rawRatio;
  Result out;
  for (int r = 0; r < rounds; ++r) {
    double f = 0;
    double w = 0;
    double p = 0;
    double w0 = 0;
    auto runFull = [&] {
      const double t0 = SelfCpu();
      for (int i = 0; i < kRepeat; ++i) out.candidates = ReadTable(table, users, false).candidates;
      f = (SelfCpu() - t0) / kRepeat;
    };
    auto runFiltered = [&] {
      const double t0 = SelfCpu();
      for (int i = 0; i < kRepeat; ++i) (void)ReadTable(table, users, true);
      w = (SelfCpu() - t0) / kRepeat;
    };
    auto runRaw = [&] {
      const double t0 = SelfCpu();
      for (int i = 0; i < kRepeat; ++i) (void)ReadRaw();
      w0 = (SelfCpu() - t0) / kRepeat;
    };
    auto runPs = [&] {
      const double t0 = ChildCpu();
      for (int i = 0; i < kRepeat; ++i) (void)PsAlone();
      p = (ChildCpu() - t0) / kRepeat;
    };
    // Rotate the order so no side always runs on a warmer machine.
    std::function<void()> sides[] = {runFull, runFiltered, runRaw, runPs};
    for (int k = 0; k < 4; ++k) sides[(k + r) % 4]();
    full.push_back(f);
    filtered.push_back(w);
    raw.push_back(w0);
    ps.push_back(p);
    fullRatio.push_back(p > 0 ? f / p : 0);
    filteredRatio.push_back(p > 0 ? w / p : 0);
    rawRatio.push_back(p > 0 ? w0 / p : 0);
    std::fprintf(stderr, "round %d: list %.6f s, snapshot-where %.6f s, raw %.6f s, ps aux %.6f s\n", r, f, w, w0, p);
  }
  out.full = Median(full);
  out.filtered = Median(filtered);
  out.ps = Median(ps);
  out.fullRatio = Median(fullRatio);
  out.filteredRatio = Median(filteredRatio);
  out.raw = Median(raw);
  out.rawRatio = Median(rawRatio);
  out.processes = CountProcesses();
  return out;
}

void Print(const char* prefix, const Result& r) {
  std::printf(
      "%sprocesses=%zu %scandidates=%zu %slist_cpu_s=%.6f %ssnapshot_where_cpu_s=%.6f %sps_cpu_s=%.6f "
      "%slist_ratio=%.4f %ssnapshot_where_ratio=%.4f %sraw_cpu_s=%.6f %sraw_ratio=%.4f\n",
      prefix, r.processes, prefix, r.candidates, prefix, r.full, prefix, r.filtered, prefix, r.ps, prefix, r.fullRatio,
      prefix, r.filteredRatio, prefix, r.raw, prefix, r.rawRatio);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const int extra = argc > 2 ? std::max(0, std::atoi(argv[2])) : 0;
  PasswdUserDatabase users;
  ProcTable table(users);
  (void)ReadTable(table, users, false);  // warm: files and facts read once, as in the daemon

  const Result base = Measure(table, users, rounds);
  Print("base_", base);
  if (extra == 0) return 0;

  // Sleepers that die with this program, however it ends.
  std::vector<pid_t> sleepers;
  for (int i = 0; i < extra; ++i) {
    const pid_t pid = ::fork();
    if (pid < 0) break;
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::execlp("sleep", "sleep", "3600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    sleepers.push_back(pid);
  }
  // Every sleeper has become `sleep`.
  for (int i = 0; i < 200; ++i) {
    size_t asleep = 0;
    for (const ProcessBrief& b : table.List()) {
      if (b.comm == "sleep") ++asleep;
    }
    if (asleep >= sleepers.size()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const Result grown = Measure(table, users, rounds);
  Print("grown_", grown);
  for (pid_t p : sleepers) ::kill(p, SIGKILL);
  for (pid_t p : sleepers) ::waitpid(p, nullptr, 0);
  const double psGrowth = grown.ps - base.ps;
  auto growth = [psGrowth](double ours) { return psGrowth > 0 ? ours / psGrowth : 0; };
  std::printf(
      "extra_processes=%zu ps_growth_s=%.6f list_growth_s=%.6f snapshot_where_growth_s=%.6f list_growth_ratio=%.4f "
      "snapshot_where_growth_ratio=%.4f\n",
      sleepers.size(), psGrowth, grown.full - base.full, grown.filtered - base.filtered, growth(grown.full - base.full),
      growth(grown.filtered - base.filtered));
  return 0;
}
