#pragma once
// Audit record parsing and event assembly, free of sockets, clocks and locks:
// lines in, completed events and process rows out. The socket and the message
// handler wrap these with their threads and locks.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <re2/re2.h>

#include "internal/modules/processanalysis/scan/invocation.h"
#include "internal/modules/processanalysis/scan/process_info.h"
#include "pkg/util/error.h"

namespace vx::processanalysis {

inline constexpr char kAuditRuleKey[] = "vx_processmon";

// The record expression. Real EOE records end right after "):" with no blank,
// so the blanks before the message may be absent.
inline constexpr char kAuditRecordPattern[] =
    R"re((node=(?P<node>(\S+))\s)?type=(?P<type>(\S+))\s+msg=audit\((?P<timestamp>[\d.]+):(?P<id>\d+)\):\s*(?P<message>(.*))$)re";
// Its part before the message, which is what lines are matched with: the
// message is the rest of the line, and the submatch engine is slow over the
// long hexadecimal lines of EXECVE and PROCTITLE records.
inline constexpr char kAuditRecordHeadPattern[] =
    R"re((node=(?P<node>(\S+))\s)?type=(?P<type>(\S+))\s+msg=audit\((?P<timestamp>[\d.]+):(?P<id>\d+)\):\s*)re";

// One record line, cut into the parts the assembler uses. Views into the line.
struct AuditRecord {
  std::string_view type;
  std::string_view timestamp;
  std::string_view id;
  std::string_view message;
};

// The records of one audit event collected so far.
struct AuditCacheEntry {
  std::string id;
  std::string timestamp;  // as written in the first record seen
  std::string cwd;        // message of the CWD record
  std::string syscall;    // message of the SYSCALL record
  std::string execve;     // messages of the EXECVE records, joined by a blank
  bool eoe = false;       // true only on an entry handed out as complete
  bool foreign = false;   // its SYSCALL record lacks our rule key: arguments are not kept
};

// True when an execve record carries our rule's key.
[[nodiscard]] inline bool HasRuleKey(std::string_view syscall) {
  return syscall.find(kAuditRuleKey) != std::string_view::npos;
}

// Open audit events by event id, oldest first. Bounded: when full, a new event
// pushes out the oldest open one (a flood of events that never complete must
// not grow memory without limit). Not locked: its owner locks.
class AuditRecordCache {
 public:
  using List = std::list<AuditCacheEntry>;
  using iterator = List::iterator;
  using const_iterator = List::const_iterator;

  explicit AuditRecordCache(size_t maxEntries = 10000) : max_entries_(maxEntries == 0 ? 1 : maxEntries) {}

  [[nodiscard]] iterator begin() { return entries_.begin(); }
  [[nodiscard]] iterator end() { return entries_.end(); }
  [[nodiscard]] const_iterator begin() const { return entries_.begin(); }
  [[nodiscard]] const_iterator end() const { return entries_.end(); }
  [[nodiscard]] size_t size() const { return entries_.size(); }
  [[nodiscard]] bool empty() const { return entries_.empty(); }
  [[nodiscard]] size_t max_entries() const { return max_entries_; }
  // Entries pushed out because the cache was full.
  [[nodiscard]] uint64_t evicted() const { return evicted_; }

  [[nodiscard]] AuditCacheEntry* Find(std::string_view id);
  // Creates the entry of a new event (the id must not be present yet).
  AuditCacheEntry& Insert(std::string_view id, std::string_view timestamp);
  // Removes the entry and returns the next one, for removal while walking.
  iterator Erase(iterator it);
  bool Erase(std::string_view id);
  void Clear();

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  size_t max_entries_;
  uint64_t evicted_ = 0;
  List entries_;
  std::unordered_map<std::string, iterator, Hash, std::equal_to<>> index_;
};

// "a2" -> value, walked in ascending argument index.
struct ArgKeyLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
using AuditArgs = std::map<std::string, std::string, ArgKeyLess>;

// The compiled expressions and the pure steps that use them. Immutable after
// construction, so one parser may be shared by threads.
class AuditParser {
 public:
  AuditParser();
  AuditParser(const AuditParser&) = delete;
  AuditParser& operator=(const AuditParser&) = delete;

  // Record types an event's row is made of; every other record is skipped.
  [[nodiscard]] static bool Relevant(std::string_view type);

  // The record expression on one line; nullopt when it does not match.
  [[nodiscard]] std::optional<AuditRecord> ParseRecord(std::string_view line) const;

  // Adds one record to the cache. Returns the event, taken out of the cache,
  // when this record completes it (its first PROCTITLE or EOE).
  [[nodiscard]] std::optional<AuditCacheEntry> Assemble(AuditRecordCache& cache, const AuditRecord& record) const;

  // The row of a completed event; nullopt (no error) when the event is not
  // one of our rules'. What the arguments run is read as the interpreter the
  // kernel ran reads them (Interpret): the script inside the process's
  // root, from the working directory it was started in, or the inline code;
  // with the event's time.
  [[nodiscard]] Result<std::optional<ProcessDataRow>> ProcessRow(const AuditCacheEntry& entry) const;

  // Working directory from a CWD message, decoded; "" when there is none.
  [[nodiscard]] std::string parseCwd(std::string_view message) const;
  // Arguments of the EXECVE messages, decoded (a quoted value is plain, any
  // other hexadecimal); pieces of split arguments are joined.
  [[nodiscard]] Result<AuditArgs> parseArgs(std::string_view message) const;

 private:
  std::unique_ptr<RE2> regex_;        // record expression, without its message part
  std::unique_ptr<RE2> cwdRegex_;     // working directory expression
  std::unique_ptr<RE2> pidRegex_;     // process ID expression
  std::unique_ptr<RE2> exeRegex_;     // the executable of a SYSCALL record
  std::unique_ptr<RE2> cwdHexRegex_;  // working directory written in hexadecimal
  int type_group_ = 0;
  int timestamp_group_ = 0;
  int id_group_ = 0;
  int groups_ = 0;
};

// Calls `fn` for every non-empty line; lines end at a line feed or a carriage return.
void ForEachLine(std::string_view text, const std::function<void(std::string_view)>& fn);

// Cuts a batch at its last line feed: returns the whole lines (without that
// line feed) and leaves the unfinished tail in `remainder`. A batch without any
// line feed is kept whole in `remainder` while it is at most `maxPending` bytes
// long; a longer one is handed on as it is.
[[nodiscard]] std::string_view CutBatch(std::string_view batch, std::string& remainder, size_t maxPending);

// Decoded bytes of valid hexadecimal (even length; "" is valid); otherwise the
// text with its surrounding double quotes trimmed.
[[nodiscard]] std::string HexLookUp(std::string_view text);
// Hex decoding; nullopt on odd length or a non-hex digit.
[[nodiscard]] std::optional<std::string> DecodeHex(std::string_view text);
// "./x" -> base + "/x"; "/x" -> "/x"; "x" -> base + "/x". Nothing else is normalised.
[[nodiscard]] std::string convertPath(std::string_view base, std::string_view path);
// The row of a start that `inv` read from its arguments, placed from `cwd`
// (the working directory at the start); nullopt when it runs no inline code
// and no script that can be placed.
[[nodiscard]] std::optional<ProcessDataRow> StartRow(int64_t pid, const Invocation& inv, std::string_view cwd);

}  // namespace vx::processanalysis
