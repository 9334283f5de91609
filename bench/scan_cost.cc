// CPU cost of one full process-table scan through the real pipeline (the
// interpreters of the table read from /proc, rules, grouping, enrichment with the real user database and a
// real cache file, evaluation) next to the cost of `ps aux` alone on the same
// table. Every script is new to the cache and then seen without a verdict:
// nothing is killed; incidents would go to a closed local port, signatures to
// a program that does not exist, so nothing leaves the machine.
//
//   scan_cost DIR [ROUNDS]
//
// DIR is a scratch directory (the cache file and the running-code directory
// go there). Prints key=value lines; times are CPU seconds (user+system of
// this process and of the programs it waited for).

#include <fcntl.h>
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
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gflags/gflags.h>
#include <glog/logging.h>

#include "cpu_measure.h"
#include "internal/modules/processanalysis/cache/database_manager.h"
#include "internal/modules/processanalysis/incidents/communication_handler.h"
#include "internal/modules/processanalysis/respond/evaluation.h"
#include "internal/modules/processanalysis/rules/default_rules.h"
#include "internal/modules/processanalysis/stages/analyzer.h"
#include "internal/modules/processanalysis/stages/enricher.h"
#include "internal/modules/processanalysis/stages/grouping.h"
#include "internal/modules/processanalysis/stages/validating.h"
#include "internal/modules/processanalysis/worker.h"
#include "pkg/api/api.h"
#include "pkg/di/container.h"
#include "pkg/task/ticker.h"

namespace {

namespace fs = std::filesystem;
using namespace vx::processanalysis;
using vx::bench::ChildCpu;
using vx::bench::Median;
using vx::bench::PsAlone;

// The raw read of the table a scan reads (see ReadRaw), its CPU seconds per
// read averaged over a few reads.
double FloorAlone() {
  constexpr int kReads = 3;
  const double before = vx::bench::SelfCpu();
  for (int i = 0; i < kReads; ++i) (void)vx::bench::ReadRaw();
  return (vx::bench::SelfCpu() - before) / kReads;
}

// CPU of this process plus every child it has waited for.
double Cpu() { return vx::bench::SelfCpu() + vx::bench::ChildCpu(); }

// Bytes this process has read through read(2) and friends.
long long ReadBytes() {
  std::ifstream in("/proc/self/io");
  std::string key;
  long long v = 0;
  while (in >> key >> v) {
    if (key == "rchar:") return v;
  }
  return 0;
}

struct ScanCost {
  double total = 0;
  double list = 0;            // the interpreter processes read from /proc
  double analyze = 0;         // lines to records: /proc, user names, rules
  double enrich = 0;          // grouping and enrichment (home lookups, hashing, cache lookups)
  double evaluate = 0;        // cache writes and decisions
  double enrichChildren = 0;  // of enrich: the programs it ran (getent)
  long long enrichReadBytes = 0;
  size_t lines = 0;  // processes listed in full
  size_t records = 0;
  size_t groupsBefore = 0;
  size_t groupsAfter = 0;
  std::vector<std::string> files;  // regular files the enrichment examined
};

struct ScanPipeline {
  std::shared_ptr<ProcessAnalyzerValidating> validating;
  std::unique_ptr<ProcessAnalyzerPs> ps;
  GroupProcesses grouping;
  std::unique_ptr<ProcessInfoEnricher> enricher;
  std::shared_ptr<ResultEvaluation> evaluation;

  // The worker's scan without the audit part (AnalyzingProcessesPs, RunPipeline).
  ScanCost Scan() {
    ScanCost c;
    const double t0 = Cpu();
    auto lines = ps->GetProcessLines();
    const double t1 = Cpu();
    if (!lines) {
      std::fprintf(stderr, "listing failed: %s\n", lines.error().message().c_str());
      std::exit(1);
    }
    std::vector<ProcessInfo> infos = ps->Analyzing(*lines, {});
    const double t2 = Cpu();
    const long long r0 = ReadBytes();
    const double k0 = ChildCpu();
    GroupedMap groups = grouping.GroupProcessInfo(infos);
    for (const auto& [u, scripts] : groups) c.groupsBefore += scripts.size();
    enricher->EnrichProcessInfo(groups);
    const long long r1 = ReadBytes();
    c.enrichChildren = ChildCpu() - k0;
    const double t3 = Cpu();
    evaluation->EvaluateResult(groups);
    const double t4 = Cpu();
    for (const auto& [u, scripts] : groups) {
      c.groupsAfter += scripts.size();
      for (const auto& [s, g] : scripts) {
        if (g && !g->FileMissing && !g->Md5.empty()) c.files.push_back(g->FullPath);
      }
    }
    c.total = t4 - t0;
    c.list = t1 - t0;
    c.analyze = t2 - t1;
    c.enrich = t3 - t2;
    c.evaluate = t4 - t3;
    c.enrichReadBytes = r1 - r0;
    c.lines = lines->size();
    c.records = infos.size();
    return c;
  }
};

// Hashing alone, as the enrichment does it for every file on every scan.
double HashAll(const std::vector<std::string>& files, long long* bytes) {
  const double before = Cpu();
  *bytes = 0;
  for (const auto& f : files) {
    vx::UniqueFd fd(::open(f.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) continue;
    struct stat st{};
    if (::fstat(fd.get(), &st) == 0) *bytes += st.st_size;
    (void)Md5OfFd(fd.get(), kDefaultMaxHashBytes);
  }
  return Cpu() - before;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: scan_cost DIR [ROUNDS]\n");
    return 2;
  }
  FLAGS_logtostderr = true;
  google::InitGoogleLogging(argv[0]);
  const fs::path dir = argv[1];
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  fs::create_directories(dir / "module");
  fs::create_directories(dir / "codes");

  const std::string rulesPath = (dir / "module" / "rules.json").string();
  if (auto s = WriteDefaultRulesIfMissing(rulesPath); !s) {
    std::fprintf(stderr, "rules: %s\n", s.error().message().c_str());
    return 1;
  }
  // The daemon's shipped exclusions.
  ScanPipeline p;
  p.validating = std::make_shared<ProcessAnalyzerValidating>(
      std::vector<std::string>{"root", "wp-toolkit", "vantrixo", "psaadm", "roundcube_sysuser"},
      std::vector<std::string>{"php.*artisan ", "magento .*cron:run", "wp-toolkit/plib/vendor/wp-cli/wpt-wp-cli.php",
                               "wp-cron.php", "crons/cron.php"},
      rulesPath, nullptr,
      std::make_shared<RealHost>(RealHostOptions{.interpreterPaths = InterpreterPaths({"/usr/bin/php"})}));
  p.validating->SetValidationRules(p.validating->LoadAndGetCompiledRules());
  p.ps = std::make_unique<ProcessAnalyzerPs>(p.validating);

  vx::Container container;
  auto db = cache::DatabaseManager::Create((dir / "filesystem.db").string(), container);
  db->setup();
  p.enricher = std::make_unique<ProcessInfoEnricher>();
  DatabaseScanResultStore store(*db);

  vx::api::ServerInfo info;
  info.License = "BENCH";
  vx::api::VantrixoApi api("http://127.0.0.1:9", info, dir.string(),
                           vx::api::ApiOptions{.Timeout = std::chrono::seconds(1)});
  CommunicationHandler handler(api, Signature((dir / "no-such-cli").string(), vx::DefaultRunner()));
  vx::ManualTickers tickers;  // the background loops never run
  EvaluationOptions eo;
  eo.runningCodesDir = (dir / "codes").string();
  eo.tickers = tickers.Factory();
  p.evaluation = NewResultEvaluation(store, handler, eo);

  // First scan: every file is new to the cache.
  const ScanCost first = p.Scan();
  std::printf("first_scan_cpu_s=%.6f lines=%zu records=%zu groups=%zu groups_evaluated=%zu\n", first.total, first.lines,
              first.records, first.groupsBefore, first.groupsAfter);
  const std::vector<std::string> files = first.files;

  std::vector<double> floor, floorRatio;
  std::vector<double> ours, peer, ratio, list, analyze, enrich, evaluate, hash, hashShare, enrichKids;
  long long readBytes = 0, hashBytes = 0;
  size_t records = 0, groups = 0, lines = 0;
  for (int r = 0; r < rounds; ++r) {
    // Alternate the order so neither side always runs on a warmer machine.
    double psCpu = 0;
    double floorCpu = 0;
    ScanCost c;
    if (r % 2 == 0) {
      psCpu = PsAlone();
      floorCpu = FloorAlone();
      c = p.Scan();
    } else {
      c = p.Scan();
      floorCpu = FloorAlone();
      psCpu = PsAlone();
    }
    floor.push_back(floorCpu);
    floorRatio.push_back(floorCpu > 0 ? c.total / floorCpu : 0);
    const double h = HashAll(files, &hashBytes);
    ours.push_back(c.total);
    peer.push_back(psCpu);
    ratio.push_back(psCpu > 0 ? c.total / psCpu : 0);
    list.push_back(c.list);
    analyze.push_back(c.analyze);
    enrich.push_back(c.enrich);
    evaluate.push_back(c.evaluate);
    enrichKids.push_back(c.enrichChildren);
    hash.push_back(h);
    hashShare.push_back(c.total > 0 ? h / c.total : 0);
    readBytes = c.enrichReadBytes;
    records = c.records;
    groups = c.groupsBefore;
    lines = c.lines;
    std::printf(
        "round=%d scan_cpu_s=%.6f ps_cpu_s=%.6f ratio=%.3f list=%.6f analyze=%.6f enrich=%.6f "
        "evaluate=%.6f hash_only=%.6f enrich_children=%.6f floor_cpu_s=%.6f floor_ratio=%.3f\n",
        r, c.total, psCpu, ratio.back(), c.list, c.analyze, c.enrich, c.evaluate, h, c.enrichChildren, floorCpu,
        floorRatio.back());
  }
  std::printf("lines=%zu records=%zu groups=%zu files_hashed=%zu\n", lines, records, groups, files.size());
  std::printf("median_scan_cpu_s=%.6f\n", Median(ours));
  std::printf("median_ps_cpu_s=%.6f\n", Median(peer));
  std::printf("median_ratio=%.3f\n", Median(ratio));
  // The scan of an unchanged table, and the first one (every process and file
  // new), against the raw read of the same table.
  std::printf("median_floor_cpu_s=%.6f median_floor_ratio=%.3f first_scan_floor_ratio=%.3f\n", Median(floor),
              Median(floorRatio), Median(floor) > 0 ? first.total / Median(floor) : 0);
  std::printf("median_list_s=%.6f median_analyze_s=%.6f median_enrich_s=%.6f median_evaluate_s=%.6f\n", Median(list),
              Median(analyze), Median(enrich), Median(evaluate));
  std::printf("enrich_read_bytes_per_scan=%lld hashed_file_bytes=%lld\n", readBytes, hashBytes);
  std::printf("median_enrich_children_s=%.6f\n", Median(enrichKids));
  std::printf("median_hash_only_s=%.6f median_hash_share=%.3f\n", Median(hash), Median(hashShare));
  return 0;
}
