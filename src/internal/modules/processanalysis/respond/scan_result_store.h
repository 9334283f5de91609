#pragma once
// What the evaluation asks of the scan result cache, and the cache manager
// seen that way.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/modules/processanalysis/cache/database_manager.h"
#include "internal/modules/processanalysis/decide/decision.h"
#include "internal/modules/processanalysis/scan/process_info.h"
#include "pkg/util/error.h"

namespace vx::processanalysis {

// Verdict codes of the scan result cache.
inline constexpr int64_t kScanResultUnknown = kVerdictUnknown;
inline constexpr int64_t kScanResultClean = kVerdictClean;
inline constexpr int64_t kScanResultMalware = kVerdictMalware;
inline constexpr int64_t kScanResultWhitelisted = kVerdictWhitelisted;

// What the evaluation needs from the scan result cache; the worker adapts the
// cache manager to it.
class ScanResultStore {
 public:
  virtual ~ScanResultStore() = default;
  // All groups in one write; a group already known only adds to its count.
  [[nodiscard]] virtual Status BulkInsertProcessInfos(const std::vector<std::shared_ptr<GroupProcessInfo>>& groups) = 0;
  // The verdict of the best-ranked row for user, content hash and size;
  // nullopt when there is no such row. An error means no answer (the cache
  // is locked, read-only, not open, ...), never "no row".
  [[nodiscard]] virtual Result<std::optional<int64_t>> FindScanResult(const std::string& userName,
                                                                      const std::string& md5, int64_t size) = 0;
  // The same for many keys, in order; after the first error the rest carry it.
  using Key = cache::DatabaseManager::VerdictKey;
  [[nodiscard]] virtual std::vector<Result<std::optional<int64_t>>> FindScanResults(const std::vector<Key>& keys) {
    std::vector<Result<std::optional<int64_t>>> out;
    out.reserve(keys.size());
    for (const Key& k : keys) {
      if (!out.empty() && !out.back()) {
        out.push_back(Fail(out.back().error()));
        continue;
      }
      out.push_back(FindScanResult(k.userName, k.md5Hex, k.size));
    }
    return out;
  }
};

// The scan result cache manager seen as a ScanResultStore.
class DatabaseScanResultStore final : public ScanResultStore {
 public:
  // `db` outlives the adapter.
  explicit DatabaseScanResultStore(cache::DatabaseManager& db) : db_(db) {}
  [[nodiscard]] Status BulkInsertProcessInfos(const std::vector<std::shared_ptr<GroupProcessInfo>>& groups) override;
  [[nodiscard]] Result<std::optional<int64_t>> FindScanResult(const std::string& userName, const std::string& md5,
                                                              int64_t size) override;
  // Remembered by the cache manager while the file is unchanged.
  [[nodiscard]] std::vector<Result<std::optional<int64_t>>> FindScanResults(const std::vector<Key>& keys) override;

 private:
  cache::DatabaseManager& db_;
};

}  // namespace vx::processanalysis
