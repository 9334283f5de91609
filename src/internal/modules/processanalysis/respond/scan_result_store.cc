/*
 * Passes each call to the cache manager and translates its answers for the evaluation, keeping a
 * failed lookup apart from one that finds no row.
 */
#include "internal/modules/processanalysis/respond/scan_result_store.h"

namespace vx::processanalysis {

Status DatabaseScanResultStore::BulkInsertProcessInfos(const std::vector<std::shared_ptr<GroupProcessInfo>>& groups) {
  auto inserted = db_.BulkInsertProcessInfos(groups);
  if (!inserted) return Fail(inserted.error());
  return Ok();
}

Result<std::optional<int64_t>> DatabaseScanResultStore::FindScanResult(const std::string& userName,
                                                                       const std::string& md5, int64_t size) {
  auto row = db_.FindProcessInfo(userName, md5, size);
  if (!row) return Fail(row.error());
  // The error case has returned already, so an empty inner value means no row, which is a success
  // holding nullopt.
  if (!*row) return std::optional<int64_t>();
  return std::optional<int64_t>((*row)->ScanResult);
}

std::vector<Result<std::optional<int64_t>>> DatabaseScanResultStore::FindScanResults(const std::vector<Key>& keys) {
  return db_.FindScanResults(keys);
}

}  // namespace vx::processanalysis
