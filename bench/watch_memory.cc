// Peak memory and scratch directory size of the running-code watch under one
// hosting user's flood: CODES distinct codes of BYTES bytes arriving evenly
// over two minutes, every code seen again by each later scan (every 5 s, as
// the process table scan would while the processes run), the observation
// check every 10 s. Drives ResultEvaluation directly with fabricated groups
// whose process titles carry the code, as `php -r` titles do; nothing is
// killed or signed.
//
//   watch_memory DIR [bounded|unbounded] [CODES] [BYTES]
//
// "unbounded" lifts the watch's limits (the side-by-side baseline). Prints
// key=value lines: rss_before_kb (after setup), peak_rss_kb (VmHWM at the
// end), watched, watched_bytes, dir_bytes, dropped, cpu_s.

#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include <glog/logging.h>

#include "internal/modules/processanalysis/incidents/communication_handler.h"
#include "internal/modules/processanalysis/respond/evaluation.h"
#include "pkg/api/api.h"
#include "pkg/common/files.h"

using namespace vx::processanalysis;
namespace fs = std::filesystem;

namespace {

class NoStore final : public ScanResultStore {
 public:
  vx::Status BulkInsertProcessInfos(const std::vector<std::shared_ptr<GroupProcessInfo>>&) override { return vx::Ok(); }
  vx::Result<std::optional<int64_t>> FindScanResult(const std::string&, const std::string&, int64_t) override {
    return std::optional<int64_t>();
  }
};

long StatusKb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::stol(line.substr(std::string(key).size()));
  }
  return -1;
}

double CpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

std::string Code(int n, size_t bytes) {
  std::string code = "/* " + std::to_string(n) + " */ ";
  while (code.size() < bytes) code += "$a[] = str_repeat('x', 64); ";
  code.resize(bytes);
  return code;
}

std::shared_ptr<GroupProcessInfo> Group(int n, const std::string& code, const std::string& codesDir,
                                        const std::string& createdAt) {
  auto g = std::make_shared<GroupProcessInfo>();
  g->UserName = "alice";
  g->Script = codesDir + "/" + vx::Md5HashFromByte(code) + ".php";
  g->FullPath = "Not Found";
  g->FileMissing = true;
  g->RunningCode = code;
  g->CreatedAt = createdAt;
  ProcessInfo p;
  p.UserName = "alice";
  p.Uid = 1501;
  p.Pid = 100000 + n;
  p.Command = "php -r " + code;
  p.ProcessLine = "alice " + std::to_string(p.Pid) + " 0.0 0.1 ... " + p.Command;
  p.Path = g->Script;
  p.MonitoringTool = "ps aux";
  p.RuleName = "php -r";
  p.RuleType = "php";
  g->ProcessInfos.push_back(p);
  g->Count = 1;
  return g;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: watch_memory DIR [bounded|unbounded] [CODES] [BYTES]\n");
    return 2;
  }
  const fs::path dir = argv[1];
  const bool unbounded = argc > 2 && std::string(argv[2]) == "unbounded";
  const int codes = argc > 3 ? std::stoi(argv[3]) : 400;
  const size_t bytes = argc > 4 ? std::stoul(argv[4]) : 100 * 1000;
  FLAGS_logtostderr = false;
  FLAGS_minloglevel = 2;
  google::InitGoogleLogging(argv[0]);

  const fs::path codesDir = dir / "vx_running_codes";
  fs::remove_all(codesDir);
  fs::create_directories(codesDir);
  ::chmod(codesDir.c_str(), 0700);
  NoStore store;
  vx::api::ServerInfo info;
  vx::api::VantrixoApi api("http://127.0.0.1:9", info, dir.string());
  CommunicationHandler handler(api, Signature((dir / "no-such-cli").string(), vx::DefaultRunner()));
  auto now = std::chrono::system_clock::now();
  EvaluationOptions eo;
  eo.runningCodesDir = codesDir.string();
  eo.clock = [&now] { return now; };
  if (unbounded) {
    eo.watch.perUserCodes = eo.watch.totalCodes = std::numeric_limits<size_t>::max();
    eo.watch.perUserBytes = eo.watch.totalBytes = std::numeric_limits<uint64_t>::max();
  }
  ResultEvaluation ev(store, handler, codesDir.string(), eo);

  const long rssBefore = StatusKb("VmRSS:");
  const double cpu0 = CpuSeconds();
  const int perScan = (codes + 23) / 24;
  int arrived = 0;
  for (int second = 0; second < 120; second += 5) {
    now += std::chrono::seconds(5);
    arrived = std::min(codes, arrived + perScan);
    const std::string createdAt = vx::FormatDateTime(std::chrono::system_clock::to_time_t(now));
    for (int n = 0; n < arrived; ++n) {
      GroupedMap m;
      auto g = Group(n, Code(n, bytes), codesDir.string(), createdAt);
      m[g->UserName][g->Script] = g;
      ev.EvaluateResult(m);
    }
    if (second % 10 == 5) ev.CheckRunningCodes();
  }
  const double cpu = CpuSeconds() - cpu0;

  uint64_t dirBytes = 0;
  for (const auto& e : fs::recursive_directory_iterator(codesDir)) {
    if (e.is_regular_file()) dirBytes += e.file_size();
  }
  const auto [watched, watchedBytes] = ev.WatchedSize();
  std::printf("mode=%s codes=%d bytes=%zu\n", unbounded ? "unbounded" : "bounded", codes, bytes);
  std::printf("rss_before_kb=%ld\npeak_rss_kb=%ld\n", rssBefore, StatusKb("VmHWM:"));
  std::printf("watched=%zu\nwatched_bytes=%llu\ndir_bytes=%llu\n", watched,
              static_cast<unsigned long long>(watchedBytes), static_cast<unsigned long long>(dirBytes));
  std::printf("dropped=%llu\ncpu_s=%.2f\n", static_cast<unsigned long long>(eo.counters->codesDropped.load()), cpu);
  fs::remove_all(codesDir);
  return 0;
}
