/*
 * Keeps a bounded, time-limited queue of analysed processes, which Add and AddStart fill and Pids
 * filters down to those still running. A table of key counts mirrors the queue, so an entry and
 * its count must change together under the lock.
 */
#include "internal/modules/processanalysis/audit/recently_analysed.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "internal/modules/processanalysis/scan/pin.h"

namespace vx::processanalysis {

RecentlyAnalysed::RecentlyAnalysed(Options options) : options_(std::move(options)) {}

std::optional<uint64_t> RecentlyAnalysed::StartOf(int64_t pid) const {
  return options_.startTicks ? options_.startTicks(pid) : ReadStartTicks(options_.procRoot, pid);
}

std::vector<int64_t> RecentlyAnalysed::Add(const std::vector<int64_t>& pids) {
  std::vector<Entry> fresh;
  std::vector<int64_t> recorded;
  const auto now = options_.now();
  for (const int64_t pid : pids) {
    if (pid <= 0) continue;
    // Start times are read before the lock is taken, so slow lookups do not hold up other callers.
    if (auto start = StartOf(pid)) {
      fresh.push_back({pid, *start, now, 0});
      recorded.push_back(pid);
    }
  }
  MutexLock lock(mu_);
  for (auto& e : fresh) PushLocked(e);
  return recorded;
}

void RecentlyAnalysed::PushLocked(const Entry& e) {
  entries_.push_back(e);
  if (e.key != 0) ++keys_[e.key];
  while (entries_.size() > options_.max_entries) {
    if (const uint64_t k = entries_.front().key; k != 0 && --keys_[k] == 0) keys_.erase(k);
    entries_.pop_front();
  }
}

void RecentlyAnalysed::ExpireLocked() {
  const auto oldest = options_.now() - options_.keep;
  // With a keep of 10 s, an entry made at 100 s stays at 110 s and goes just after.
  while (!entries_.empty() && entries_.front().at < oldest) {
    if (const uint64_t k = entries_.front().key; k != 0 && --keys_[k] == 0) keys_.erase(k);
    entries_.pop_front();
  }
}

bool RecentlyAnalysed::AddStart(const ProcessIdentity& id, uint64_t key) {
  // Zero marks entries from Add, which are not counted in the table, so a zero key becomes 1.
  if (key == 0) key = 1;
  MutexLock lock(mu_);
  ExpireLocked();
  if (keys_.contains(key)) return false;
  PushLocked({id.pid, id.startTicks, options_.now(), key});
  return true;
}

void RecentlyAnalysed::HandBack(const ProcessIdentity& id) {
  MutexLock lock(mu_);
  for (auto& e : entries_) {
    if (e.pid == id.pid && e.start == id.startTicks) e.handedBack = true;
  }
}

std::vector<int64_t> RecentlyAnalysed::Pids() {
  std::vector<Entry> live;
  {
    MutexLock lock(mu_);
    ExpireLocked();
    live.assign(entries_.begin(), entries_.end());
  }
  std::vector<int64_t> out;
  for (const auto& e : live) {
    // An ended process yields nullopt, which never equals a stored start, so it is skipped like a
    // reused PID.
    if (e.handedBack || StartOf(e.pid) != e.start) continue;
    if (std::find(out.begin(), out.end(), e.pid) == out.end()) out.push_back(e.pid);
  }
  return out;
}

}  // namespace vx::processanalysis
