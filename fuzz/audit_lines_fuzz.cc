// Feeds arbitrary bytes to the audit record path the socket's processing task
// drives: the bytes are cut into read-sized chunks, glued and cut at line ends
// as the task does, and handed to the message handler, whose completed events
// reach a stub pipeline. Then the worker's cache sweep runs over what is left.
// The pure helpers (working directory, argument and hex decoding, paths) get
// the bytes directly. Crashes, sanitizer reports, timeouts and broken
// invariants are findings.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/modules/processanalysis/audit/audit_handler.h"
#include "internal/modules/processanalysis/audit/audit_parse.h"

namespace {

using namespace vx::processanalysis;

constexpr size_t kMaxCachedEvents = 8;  // small, so eviction is reached

// The pipeline as the handler sees it: the processes of the events a batch
// completed, each once, each with its row.
vx::Status CheckAnalyze(const std::vector<int64_t>& pids, const ProcessDataMap& pidData) {
  if (pids.empty() || pids.size() != pidData.size() || pids.size() > AuditDMessageHandler::kMaxBatch) std::abort();
  for (const int64_t pid : pids) {
    if (pid < 0) std::abort();
    const auto it = pidData.find(pid);
    if (it == pidData.end() || it->second.pid != pid) std::abort();
    // A row says one thing: the script or the code.
    if (!it->second.path.empty() && !it->second.runningCode.empty()) std::abort();
  }
  return vx::Ok();
}

AuditDMessageHandler::Options HandlerOptions() {
  AuditDMessageHandler::Options o;
  o.analyze = CheckAnalyze;
  o.now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1797299700)); };
  o.max_cached_events = kMaxCachedEvents;
  return o;
}

// What the socket's processing task does with the chunks it takes.
void FeedChunks(AuditDMessageHandler& handler, std::string_view data, size_t chunkSize, size_t maxPending) {
  std::string remainder;
  while (!data.empty()) {
    const size_t n = std::min(chunkSize, data.size());
    std::string batch = std::move(remainder);
    remainder.clear();
    batch.append(data.substr(0, n));
    data.remove_prefix(n);
    const std::string_view lines = CutBatch(batch, remainder, maxPending);
    // An unfinished line waits only up to the limit, or up to one read.
    if (remainder.size() > std::max(maxPending, n)) std::abort();
    if (!lines.empty()) handler.ProcessMessages(lines);
  }
}

// The worker's scan over the open events.
void Sweep(AuditDMessageHandler& handler) {
  handler.WithCache([&](AuditRecordCache& cache) {
    if (cache.size() > cache.max_entries()) std::abort();
    for (auto it = cache.begin(); it != cache.end();) {
      if (handler.OldMessage(it->timestamp, 20) || it->eoe) {
        AuditCacheEntry entry = *it;
        it = cache.Erase(it);
        (void)handler.ProcessRow(entry);
        continue;
      }
      (void)handler.ProcessRow(*it);
      ++it;
    }
  });
}

void CheckHex(std::string_view data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const auto decoded = DecodeHex(data);
  if (!decoded) return;
  if (decoded->size() * 2 != data.size()) std::abort();
  for (size_t i = 0; i < decoded->size(); ++i) {
    const auto b = static_cast<unsigned char>((*decoded)[i]);
    if (kDigits[b >> 4] != std::tolower(static_cast<unsigned char>(data[2 * i])) ||
        kDigits[b & 15] != std::tolower(static_cast<unsigned char>(data[2 * i + 1]))) {
      std::abort();
    }
  }
  if (HexLookUp(data) != *decoded) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  static const AuditParser parser;
  const std::string_view data(reinterpret_cast<const char*>(bytes), size);

  // One handler for all inputs (its expressions are costly to build), emptied
  // before each pass.
  static AuditDMessageHandler handler(HandlerOptions());
  const auto reset = [] { handler.WithCache([](AuditRecordCache& cache) { cache.Clear(); }); };

  // The whole input as one read.
  reset();
  FeedChunks(handler, data, data.size() + 1, 1 << 20);
  Sweep(handler);
  if (size > 1) {
    // Small reads and a small pending-line limit, sized by the first byte.
    reset();
    const auto first = static_cast<unsigned char>(data[0]);
    FeedChunks(handler, data.substr(1), 1 + first % 64, 16 + first % 128);
    Sweep(handler);
  }

  ForEachLine(data, [&](std::string_view line) {
    const auto record = parser.ParseRecord(line);
    if (!record) return;
    const auto inside = [&](std::string_view part) {
      return part.empty() || (part.data() >= line.data() && part.data() + part.size() <= line.data() + line.size());
    };
    if (!inside(record->type) || !inside(record->timestamp) || !inside(record->id) || !inside(record->message) ||
        record->message.data() + record->message.size() != line.data() + line.size()) {
      std::abort();
    }
  });

  (void)parser.parseCwd(data);
  (void)parser.parseArgs(data);
  CheckHex(data);
  const size_t half = size / 2;
  const std::string converted = convertPath(data.substr(0, half), data.substr(half));
  if (data.substr(half).starts_with("/") && converted != data.substr(half)) std::abort();
  return 0;
}
