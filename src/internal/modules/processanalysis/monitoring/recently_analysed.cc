/*
 * Remembers processes by pid together with their start time, so that a pid the kernel has given to
 * another process is not taken for the recorded one. Add appends to a queue shared under a mutex,
 * and Pids drops the aged entries from its front and answers the pids whose start time still
 * matches. Start times are read outside the lock in both, since that may mean opening files.
 */
#include "internal/modules/processanalysis/monitoring/recently_analysed.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <utility>

#include <fmt/format.h>

namespace vx::processanalysis {

std::optional<uint64_t> ReadProcessStartTicks(const std::string& procRoot, int64_t pid) {
  std::ifstream in(fmt::format("{}/{}/stat", procRoot, pid), std::ios::binary);
  if (!in) return std::nullopt;
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name (field 2) may hold blanks and parentheses; the fields
  // after its last ')' start with field 3.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  size_t at = close + 1;
  std::string_view field;
  // Field 22 is the start time in clock ticks since boot. For "7 (a) b) S 1 ..." the round i = 3
  // yields "S" and i = 4 yields "1".
  for (int i = 3; i <= 22; ++i) {
    at = stat.find_first_not_of(' ', at);
    if (at == std::string::npos) return std::nullopt;
    const size_t end = std::min(stat.find(' ', at), stat.size());
    field = std::string_view(stat).substr(at, end - at);
    at = end;
  }
  uint64_t ticks = 0;
  const auto [ptr, ec] = std::from_chars(field.data(), field.data() + field.size(), ticks);
  // The whole field must be a number: "12x" is refused, not read as 12.
  if (ec != std::errc() || ptr != field.data() + field.size()) return std::nullopt;
  return ticks;
}

RecentlyAnalysed::RecentlyAnalysed(Options options) : options_(std::move(options)) {}

std::optional<uint64_t> RecentlyAnalysed::StartOf(int64_t pid) const {
  return options_.startTicks ? options_.startTicks(pid) : ReadProcessStartTicks(options_.procRoot, pid);
}

std::vector<std::string> RecentlyAnalysed::Add(const std::vector<std::string>& pids) {
  std::vector<Entry> fresh;
  std::vector<std::string> recorded;
  const auto now = options_.now();
  for (const auto& text : pids) {
    int64_t pid = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
    if (ec != std::errc() || end != text.data() + text.size() || pid <= 0) continue;
    // A process that is already gone has no start time and is in neither list, so the caller
    // learns from the answer which pids were recorded.
    if (auto start = StartOf(pid)) {
      fresh.push_back({pid, *start, now});
      recorded.push_back(text);
    }
  }
  std::lock_guard lock(mu_);
  for (auto& e : fresh) entries_.push_back(e);
  while (entries_.size() > options_.max_entries) entries_.pop_front();
  return recorded;
}

std::vector<std::string> RecentlyAnalysed::Pids() {
  std::vector<Entry> live;
  {
    std::lock_guard lock(mu_);
    // An entry exactly `keep` old stays: with 60 s kept and now at 100 s, one from 40 s is listed
    // and one from 39 s is dropped.
    const auto oldest = options_.now() - options_.keep;
    while (!entries_.empty() && entries_.front().at < oldest) entries_.pop_front();
    live.assign(entries_.begin(), entries_.end());
  }
  std::vector<std::string> out;
  for (const auto& e : live) {
    // An ended process gives nullopt, which equals no start time, so ended and reused pids both
    // drop out here.
    if (StartOf(e.pid) != e.start) continue;
    std::string pid = std::to_string(e.pid);
    // A process added twice has two entries but is listed once.
    if (std::find(out.begin(), out.end(), pid) == out.end()) out.push_back(std::move(pid));
  }
  return out;
}

}  // namespace vx::processanalysis
