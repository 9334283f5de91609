// The analysis run: php processes still starting up when a run meets them
// are asked again all together, until one deadline for the whole run.

#include "internal/modules/processanalysis/pipeline.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/modules/processanalysis/scan/evidence.h"
#include "support/fake_host.h"
#include "support/test_util.h"

namespace vx::processanalysis {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeFd;
using testing::FakeHandle;

// A php process of user u running `script`, started just now, that holds it
// from its `opensAt`-th descriptor listing on.
ProcessInfo StartingPhp(int64_t pid, const fs::path& script, int opensAt,
                        std::vector<std::shared_ptr<FakeHandle>>& keep) {
  struct timespec up{};
  ::clock_gettime(CLOCK_BOOTTIME, &up);
  auto h = std::make_shared<FakeHandle>();
  h->id = PinnedIdentity{{pid, static_cast<uint64_t>(up.tv_sec * ::sysconf(_SC_CLK_TCK))}, 1500, 0, 0};
  struct stat st{};
  ::stat(script.c_str(), &st);
  auto fd = FakeFd(3, script.string());
  fd.dev = st.st_dev;
  fd.ino = st.st_ino;
  h->fds = {fd};
  h->opensAtListing = opensAt;
  keep.push_back(h);
  auto ev = std::make_shared<ProcessEvidence>();
  ev->handle = h;
  ev->interpreter = Interpreter::PhpCli;
  ev->invocation.runs = Invocation::Runs::Script;
  ev->invocation.script = script.string();
  ev->script = ScriptRef{Interpreter::PhpCli, Invocation::Runs::Script, script.string(), true};
  ProcessInfo p;
  p.UserName = "u";
  p.Uid = 1500;
  p.Pid = pid;
  p.Path = script.string();
  p.Evidence = ev;
  return p;
}

TEST(WaitForStartingScripts, StartingProcessesAreAskedAgainTogetherUntilOneDeadline) {
  vx::testing::TempDir tmp;
  const fs::path site = fs::canonical(tmp.path());
  // The user's own site: root reads only what the process's user may read.
  fs::permissions(site, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec);
  std::vector<std::shared_ptr<FakeHandle>> handles;
  std::vector<ProcessInfo> infos;
  // 40 that never open their script, and one that opens it a moment late.
  for (int i = 0; i < 40; ++i) {
    const fs::path script = site / ("blocked" + std::to_string(i) + ".php");
    vx::testing::WriteFile(script, "<?php sleep(1);\n");
    infos.push_back(StartingPhp(100 + i, script, 1'000'000, handles));
  }
  const fs::path late = site / "late.php";
  vx::testing::WriteFile(late, "<?php echo 'late';\n");
  infos.push_back(StartingPhp(200, late, 5, handles));

  ProcessInfoEnricher enricher;
  GroupedMap groups = GroupProcesses((site / "codes").string()).GroupProcessInfo(std::move(infos));
  enricher.EnrichProcessInfo(groups);
  size_t starting = 0;
  for (const auto& [key, g] : groups.at("u")) starting += g->Evidence->file.starting ? 1 : 0;
  ASSERT_EQ(starting, 41u);

  const auto t0 = std::chrono::steady_clock::now();
  WaitForStartingScripts(enricher, groups, 500ms);
  const auto took = std::chrono::steady_clock::now() - t0;
  // One deadline for all of them, not 500 ms each.
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 1500ms);
  const auto& lateGroup = groups.at("u").at(late.string());
  EXPECT_EQ(lateGroup->Evidence->file.state, ScriptFile::State::Hashed);
  EXPECT_FALSE(lateGroup->Evidence->file.starting);
  EXPECT_FALSE(lateGroup->Md5.empty());
  for (const auto& [key, g] : groups.at("u")) {
    if (key != late.string()) {
      EXPECT_EQ(g->Evidence->file.state, ScriptFile::State::Unresolved) << key;
    }
  }

  // With none starting, nothing is waited for.
  GroupedMap none;
  const auto t1 = std::chrono::steady_clock::now();
  WaitForStartingScripts(enricher, none, 500ms);
  EXPECT_LT(std::chrono::steady_clock::now() - t1, 50ms);
}

}  // namespace
}  // namespace vx::processanalysis
