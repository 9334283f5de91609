// Enrichment of a realistic set of scripts: a few hundred PHP files of a few
// kilobytes to a few hundred, found and hashed (verdicts are looked up later,
// by the evaluation).

#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "internal/modules/processanalysis/scan/evidence.h"
#include "internal/modules/processanalysis/stages/enricher.h"
#include "internal/modules/processanalysis/stages/grouping.h"
#include "pkg/common/files.h"
#include "support/fake_host.h"

namespace {

namespace fs = std::filesystem;
using namespace vx::processanalysis;

// Times grouping and enrichment together over scripts on disk, and separately the MD5 of one file
// at three sizes. The fixture writes the scripts and builds one fake process for each before the
// timed loop, and its destructor deletes them after it. Every pass groups the same process list
// anew, because enrichment fills in the groups it is handed.
struct Fixture {
  fs::path root;
  std::vector<ProcessInfo> procs;

  explicit Fixture(int files) {
    root = fs::temp_directory_path() / fmt::format("vx-enrich-bench-{}", ::getpid());
    fs::create_directories(root / "public_html");
    // A fixed seed repeats the same file sizes from run to run, so timings stay comparable.
    std::mt19937 rng(42);
    std::uniform_int_distribution<int> size(2 * 1024, 256 * 1024);
    std::string chunk = "<?php\n// generated\nfunction f($x) { return md5($x) . strrev($x); }\n";
    for (int i = 0; i < files; ++i) {
      const fs::path p = root / "public_html" / fmt::format("script{}.php", i);
      std::ofstream out(p, std::ios::binary);
      const int n = size(rng);
      // Only whole chunks are written, so a file can end up to 66 bytes past n: for n = 2048 the
      // 67-byte chunk goes out 31 times, 2077 bytes in all.
      for (int w = 0; w < n; w += static_cast<int>(chunk.size())) out << chunk;
      // A process that sees the daemon's root and holds nothing open (as
      // python does): found by its path alone.
      auto handle = std::make_shared<vx::processanalysis::testing::FakeHandle>();
      handle->id = PinnedIdentity{{1000000 + i, 1}, 1000, 0, 0};
      auto ev = std::make_shared<ProcessEvidence>();
      ev->handle = handle;
      ev->interpreter = Interpreter::Python;
      ev->invocation.runs = Invocation::Runs::Script;
      ev->script = ScriptRef{Interpreter::Python, Invocation::Runs::Script, p.string(), true};
      ProcessInfo proc;
      // Eight user names take the scripts in turn: of 50 files, user0 and user1 get seven each,
      // the others six.
      proc.UserName = fmt::format("user{}", i % 8);
      proc.Path = p.string();
      proc.Pid = 1000000 + i;
      proc.Evidence = ev;
      procs.push_back(proc);
    }
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

void BM_EnrichScripts(benchmark::State& state) {
  Fixture fx(static_cast<int>(state.range(0)));
  ProcessInfoEnricher enricher;
  GroupProcesses grouper;
  int64_t bytes = 0;
  for (auto _ : state) {
    auto groups = grouper.GroupProcessInfo(fx.procs);
    enricher.EnrichProcessInfo(groups);
    for (auto& [u, scripts] : groups) {
      // This sum runs over all passes, so it is reported below without multiplying by the
      // iteration count.
      for (auto& [s, g] : scripts) bytes += g->Size;
    }
    benchmark::DoNotOptimize(groups);
  }
  state.SetBytesProcessed(bytes);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EnrichScripts)->Arg(50)->Arg(300)->Unit(benchmark::kMillisecond);

void BM_Md5OfFd(benchmark::State& state) {
  const fs::path p = fs::temp_directory_path() / fmt::format("vx-md5-bench-{}", ::getpid());
  {
    // Leaving the inner block closes the stream and flushes its last bytes before the loop opens
    // the file.
    std::ofstream out(p, std::ios::binary);
    out << std::string(static_cast<size_t>(state.range(0)), 'x');
  }
  for (auto _ : state) {
    // Opening anew starts each pass at offset 0; the open and close are timed too.
    vx::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    benchmark::DoNotOptimize(Md5OfFd(fd.get(), kDefaultMaxHashBytes));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  fs::remove(p);
}
BENCHMARK(BM_Md5OfFd)->Arg(4 * 1024)->Arg(256 * 1024)->Arg(8 * 1024 * 1024);

}  // namespace
