/*
 * Turns batches of audit text into calls of the analysis callback. ProcessMessages parses each
 * line and assembles records in the shared cache under mu_, then gathers finished events in a
 * batch local to the call, so the callback runs without the lock. PurgeOlderThan works on the same
 * cache and removes events that never completed.
 */
#include "internal/modules/processanalysis/audit/audit_handler.h"

#include <charconv>
#include <cmath>
#include <exception>
#include <utility>

#include <glog/logging.h>

namespace vx::processanalysis {

// options_ is declared before cached_ and evicted_, so both can be built from its already moved-in
// values.
AuditDMessageHandler::AuditDMessageHandler(Options options)
    : options_(std::move(options)), cached_(options_.max_cached_events), evicted_(options_.steady_now) {}

void AuditDMessageHandler::ProcessMessages(std::span<const std::string_view> texts) {
  std::vector<int64_t> pids;
  ProcessDataMap rows;
  auto flush = [&] {
    if (pids.empty()) return;
    ProcessImmediately(pids, rows);
    pids.clear();
    rows.clear();
  };
  for (const std::string_view text : texts) {
    ForEachLine(text, [&](std::string_view line) {
      const auto record = parser_.ParseRecord(line);
      if (!record || !AuditParser::Relevant(record->type)) return;
      std::optional<AuditCacheEntry> done;
      {
        MutexLock lock(mu_);
        // The cache's counter is cumulative, so only the difference across this one record is
        // added: 7 before and 8 after adds 1. Reading both under the same lock keeps another
        // thread's evictions out of it.
        const uint64_t evictedBefore = cached_.evicted();
        done = parser_.Assemble(cached_, *record);
        if (const auto report = evicted_.Add(cached_.evicted() - evictedBefore)) {
          LOG(WARNING) << "Audit record cache full (" << cached_.max_entries()
                       << " open events); dropped the oldest incomplete events: " << report->since_last_report
                       << " since the last report, " << report->total << " in all";
        }
      }
      if (done) collectRow(*done, pids, rows);
      // Counts distinct pids: a repeated pid replaces its row and does not bring the flush nearer.
      if (pids.size() >= kMaxBatch) flush();
    });
  }
  flush();
}

void AuditDMessageHandler::collectRow(const AuditCacheEntry& entry, std::vector<int64_t>& pids,
                                      ProcessDataMap& rows) const {
  auto row = parser_.ProcessRow(entry);
  if (!row) {
    VLOG(2) << "Error: while processing row: " << row.error();
    return;
  }
  if (!row->has_value()) return;
  const int64_t pid = (**row).pid;
  // `second` is true only for a new key, which keeps `pids` free of duplicates and in step with
  // the keys of `rows`.
  if (rows.insert_or_assign(pid, std::move(**row)).second) pids.push_back(pid);
}

void AuditDMessageHandler::ProcessImmediately(const std::vector<int64_t>& pids, const ProcessDataMap& pidData) {
  if (!options_.analyze) return;
  // Counted before the call, so failed analyses are included.
  analysed_ += pids.size();
  Status st;
  // One event's failure must not end the processing task for good.
  try {
    st = options_.analyze(pids, pidData);
  } catch (const std::exception& e) {
    st = Fail("{}", e.what());
  }
  if (st) return;
  if (st.error().IsNotFound()) return;  // the processes have already ended
  LOG(INFO) << "Error: analyzing processes: " << st.error();
}

bool AuditDMessageHandler::OldMessage(std::string_view timestamp, double seconds) const {
  double value = 0;
  const auto [end, ec] = std::from_chars(timestamp.data(), timestamp.data() + timestamp.size(), value);
  // The whole text must be one finite number. from_chars also accepts "nan", which would compare
  // false below and keep its entry forever.
  if (timestamp.empty() || ec != std::errc() || end != timestamp.data() + timestamp.size() || !std::isfinite(value)) {
    return true;
  }
  const double now = std::chrono::duration<double>(options_.now().time_since_epoch()).count();
  // With 20 seconds allowed, an age of 20.5 is old and exactly 20 is not.
  return now - value > seconds;
}

size_t AuditDMessageHandler::PurgeOlderThan(double seconds) {
  MutexLock lock(mu_);
  size_t n = 0;
  for (auto it = cached_.begin(); it != cached_.end();) {
    if (OldMessage(it->timestamp, seconds)) {
      // Erase returns the next entry, so only the other branch advances.
      it = cached_.Erase(it);
      ++n;
    } else {
      ++it;
    }
  }
  return n;
}

}  // namespace vx::processanalysis
