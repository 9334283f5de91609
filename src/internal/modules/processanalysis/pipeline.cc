/*
 * Carries a batch of processes through grouping, enrichment and evaluation, and gives the
 * evaluation its way to the scan result cache. Run hands one group map from stage to stage, so
 * each works on what the earlier ones left in the groups, and waits before the evaluation for
 * scripts that are still starting. StoreOver picks a store that shares ownership of the cache
 * manager, or one whose calls all fail.
 */
#include "internal/modules/processanalysis/pipeline.h"

#include <optional>
#include <string>
#include <thread>

#include "internal/modules/processanalysis/scan/evidence.h"

namespace vx::processanalysis {
namespace {

// Failing, not answering "no row", lets a caller tell a closed cache from a script the cache does
// not know.
class NoStore final : public ScanResultStore {
 public:
  Status BulkInsertProcessInfos(const std::vector<std::shared_ptr<GroupProcessInfo>>&) override {
    return Fail("the scan result cache is not open");
  }
  Result<std::optional<int64_t>> FindScanResult(const std::string&, const std::string&, int64_t) override {
    return Fail("the scan result cache is not open");
  }
};

// Keeps the cache manager alive as long as the evaluation uses it.
class OwningStore final : public ScanResultStore {
 public:
  // `db` is moved from first, so adapter_ must be built from db_. That needs db_ declared before
  // adapter_, which also makes it the last of the two to be destroyed.
  explicit OwningStore(std::shared_ptr<cache::DatabaseManager> db) : db_(std::move(db)), adapter_(*db_) {}
  Status BulkInsertProcessInfos(const std::vector<std::shared_ptr<GroupProcessInfo>>& groups) override {
    return adapter_.BulkInsertProcessInfos(groups);
  }
  Result<std::optional<int64_t>> FindScanResult(const std::string& u, const std::string& md5, int64_t size) override {
    return adapter_.FindScanResult(u, md5, size);
  }

 private:
  std::shared_ptr<cache::DatabaseManager> db_;
  DatabaseScanResultStore adapter_;
};

}  // namespace

std::shared_ptr<ScanResultStore> StoreOver(std::shared_ptr<cache::DatabaseManager> database) {
  if (database) return std::make_shared<OwningStore>(std::move(database));
  return std::make_shared<NoStore>();
}

void WaitForStartingScripts(const ProcessInfoEnricher& enricher, GroupedMap& groups, std::chrono::milliseconds limit) {
  constexpr auto kStep = std::chrono::milliseconds(10);
  // Borrowed pointers: the groups stay owned by `groups`, which is not changed while the loop
  // runs.
  std::vector<GroupProcessInfo*> starting;
  for (auto& [user, scripts] : groups) {
    for (auto& [key, g] : scripts) {
      if (g && g->Evidence && g->Evidence->file.starting) starting.push_back(g.get());
    }
  }
  if (starting.empty()) return;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  ProcessInfoEnricher::OwnerNamesMemo owners;
  // A round starts only when its sleep still fits before the deadline: 500 ms allow at most 50
  // rounds, and a limit under 10 ms allows none.
  while (!starting.empty() && std::chrono::steady_clock::now() + kStep <= deadline) {
    std::this_thread::sleep_for(kStep);
    std::erase_if(starting, [&](GroupProcessInfo* g) {
      enricher.isAndSetupGroupProcessInfo(*g, owners);
      return !g->Evidence || !g->Evidence->file.starting;
    });
  }
}

size_t Pipeline::Run(std::vector<ProcessInfo> infos, std::vector<ProcessIdentity>* stillStarting) const {
  if (!grouping || !enricher) return 0;
  GroupedMap groups = grouping->GroupProcessInfo(std::move(infos));
  enricher->EnrichProcessInfo(groups);
  WaitForStartingScripts(*enricher, groups);
  // Filled after the wait, so it names only processes of groups still starting at the deadline. A
  // process without a handle has no identity to give and is left out.
  if (stillStarting != nullptr) {
    for (const auto& [user, scripts] : groups) {
      for (const auto& [key, g] : scripts) {
        if (!g || !g->Evidence || !g->Evidence->file.starting) continue;
        for (const ProcessInfo& p : g->ProcessInfos) {
          if (p.Evidence && p.Evidence->handle) stillStarting->push_back(p.Evidence->handle->identity().id);
        }
      }
    }
  }
  // Tested after `stillStarting` is filled, so the caller gets that list even when there is no
  // evaluation.
  if (!evaluation) return 0;
  evaluation->EvaluateResult(groups);
  size_t evaluated = 0;
  for (const auto& [user, scripts] : groups) {
    // Counts the processes handed over, whatever was decided for them: groups of 3 and 2 make 5.
    for (const auto& [script, group] : scripts) evaluated += group ? group->ProcessInfos.size() : 0;
  }
  return evaluated;
}

}  // namespace vx::processanalysis
