#include "internal/modules/processanalysis/pipeline.h"

#include <optional>
#include <string>

namespace vx::processanalysis {
namespace {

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

size_t Pipeline::Run(const std::vector<ProcessInfo>& infos, const ProcessDataMap& pidData) const {
  if (!grouping || !enricher) return 0;
  GroupedMap groups = grouping->GroupProcessInfo(infos);
  enricher->EnrichProcessInfo(groups, pidData);
  if (!evaluation) return 0;
  evaluation->EvaluateResult(groups);
  size_t evaluated = 0;
  for (const auto& [user, scripts] : groups) {
    for (const auto& [script, group] : scripts) evaluated += group ? group->ProcessInfos.size() : 0;
  }
  return evaluated;
}

}  // namespace vx::processanalysis
