#include "internal/modules/processanalysis/audit/recently_analysed.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "internal/modules/processanalysis/scan/pin.h"

namespace vx::processanalysis {

RecentlyAnalysed::RecentlyAnalysed(Options options) : options_(std::move(options)) {}

std::optional<uint64_t> RecentlyAnalysed::StartOf(int64_t pid) const {
  return options_.startTicks ? options_.startTicks(pid) : ReadStartTicks(options_.procRoot, pid);
}

std::vector<std::string> RecentlyAnalysed::Add(const std::vector<std::string>& pids) {
  std::vector<Entry> fresh;
  std::vector<std::string> recorded;
  const auto now = options_.now();
  for (const auto& text : pids) {
    int64_t pid = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
    if (ec != std::errc() || end != text.data() + text.size() || pid <= 0) continue;
    if (auto start = StartOf(pid)) {
      fresh.push_back({pid, *start, now, 0});
      recorded.push_back(text);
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
  while (!entries_.empty() && entries_.front().at < oldest) {
    if (const uint64_t k = entries_.front().key; k != 0 && --keys_[k] == 0) keys_.erase(k);
    entries_.pop_front();
  }
}

bool RecentlyAnalysed::AddStart(const ProcessIdentity& id, uint64_t key) {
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

std::vector<std::string> RecentlyAnalysed::Pids() {
  std::vector<Entry> live;
  {
    MutexLock lock(mu_);
    ExpireLocked();
    live.assign(entries_.begin(), entries_.end());
  }
  std::vector<std::string> out;
  for (const auto& e : live) {
    if (e.handedBack || StartOf(e.pid) != e.start) continue;
    std::string pid = std::to_string(e.pid);
    if (std::find(out.begin(), out.end(), pid) == out.end()) out.push_back(std::move(pid));
  }
  return out;
}

}  // namespace vx::processanalysis
