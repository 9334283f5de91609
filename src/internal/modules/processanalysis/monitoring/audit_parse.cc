/*
 * Turns audit log lines into process rows holding the pid, the script path and any inline code of
 * a PHP or Python command. ParseRecord splits a line into type, timestamp, id and message;
 * Assemble collects the messages sharing an id in an AuditRecordCache until a PROCTITLE or EOE
 * record completes the event; ProcessRow then reads the finished entry. The caller passes in the
 * cache, which carries the state from record to record, while the expressions are compiled once in
 * the constructor. Events may interleave, but a record counts only if it reaches Assemble before
 * the one completing its event.
 */
#include "internal/modules/processanalysis/monitoring/audit_parse.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include <fmt/format.h>
#include <glog/logging.h>

namespace vx::processanalysis {

namespace {

// Group 2 is the whole value and group 3 the text inside quotes, which stays empty for a bare
// hexadecimal value.
constexpr char kArgPattern[] = R"re(a(\d+)=("([^"]+)"|[0-9A-Fa-f]+))re";
constexpr char kCwdPattern[] = R"re(cwd="([^"]+)")re";
// The leading blank keeps ppid= from matching: " ppid=12 pid=34" gives 34.
constexpr char kPidPattern[] = R"re(\spid=(\d+))re";
// A directory with blanks or special bytes is written as bare hexadecimal.
constexpr char kCwdHexPattern[] = R"re(cwd=([0-9A-Fa-f]+)(?:\s|$))re";
// A long argument comes as aN_len=... aN[0]=... aN[1]=..., possibly spread
// over several EXECVE records.
constexpr char kArgPiecePattern[] = R"re(a(\d+)\[(\d+)\]=(?:"([^"]*)"|([0-9A-Fa-f]+)))re";

// A bad expression ends the process when the parser is constructed, so later code can use the
// pointers unchecked.
std::unique_ptr<RE2> Compile(const char* pattern) {
  RE2::Options o;
  // Records may carry any byte; match them byte by byte.
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  auto re = std::make_unique<RE2>(pattern, o);
  CHECK(re->ok()) << "bad audit expression " << pattern << ": " << re->error();
  return re;
}

std::string_view ToView(const re2::StringPiece& p) { return {p.data(), p.size()}; }

std::string_view TrimBackslashes(std::string_view v) {
  while (!v.empty() && v.front() == '\\') v.remove_prefix(1);
  while (!v.empty() && v.back() == '\\') v.remove_suffix(1);
  return v;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Keeps the last digit, so "007" becomes "7" and "000" becomes "0".
std::string_view StripZeros(std::string_view digits) {
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  return digits;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

// ---- AuditRecordCache -------------------------------------------------------

AuditCacheEntry* AuditRecordCache::Find(std::string_view id) {
  // The index leads to the entry's place in entries_, so the pointer is good only until that entry
  // is erased or evicted.
  auto it = index_.find(id);
  return it == index_.end() ? nullptr : &*it->second;
}

// Evicts the entries inserted first until there is room. Does not look for an existing entry with
// this id, so Find has to come first, as in Assemble. Later records of an evicted event start a
// fresh entry without the earlier ones.
AuditCacheEntry& AuditRecordCache::Insert(std::string_view id, std::string_view timestamp) {
  while (entries_.size() >= max_entries_) {
    index_.erase(entries_.front().id);
    entries_.pop_front();
    ++evicted_;
  }
  AuditCacheEntry e;
  e.id = std::string(id);
  e.timestamp = std::string(timestamp);
  entries_.push_back(std::move(e));
  auto it = std::prev(entries_.end());
  index_.emplace(it->id, it);
  return *it;
}

AuditRecordCache::iterator AuditRecordCache::Erase(iterator it) {
  // The index goes first because the id is read from the entry that the next step destroys.
  index_.erase(it->id);
  return entries_.erase(it);
}

bool AuditRecordCache::Erase(std::string_view id) {
  auto it = index_.find(id);
  if (it == index_.end()) return false;
  entries_.erase(it->second);
  index_.erase(it);
  return true;
}

void AuditRecordCache::Clear() {
  index_.clear();
  entries_.clear();
}

// Orders keys by number without converting them, so long digit runs cannot overflow: after the
// leading letter and zeros, fewer digits means smaller. "a2" comes before "a10" because 1 digit is
// less than 2. Keys of equal number, such as "a01" and "a1", fall back to plain text order and
// stay distinct.
bool ArgKeyLess::operator()(const std::string& a, const std::string& b) const {
  const std::string_view da = StripZeros(std::string_view(a).substr(a.empty() ? 0 : 1));
  const std::string_view db = StripZeros(std::string_view(b).substr(b.empty() ? 0 : 1));
  if (da.size() != db.size()) return da.size() < db.size();
  if (da != db) return da < db;
  return a < b;
}

// ---- AuditParser ------------------------------------------------------------

AuditParser::AuditParser()
    : regex_(Compile(kAuditRecordHeadPattern)),
      argcRegex_(Compile(kArgPattern)),
      cwdRegex_(Compile(kCwdPattern)),
      pidRegex_(Compile(kPidPattern)),
      keyRegex_(Compile(kAuditRuleKey)),
      cwdHexRegex_(Compile(kCwdHexPattern)),
      argPieceRegex_(Compile(kArgPiecePattern)) {
  const auto& names = regex_->NamedCapturingGroups();
  type_group_ = names.at("type");
  timestamp_group_ = names.at("timestamp");
  id_group_ = names.at("id");
  // One more than the capturing groups, because sub[0] receives the whole match.
  groups_ = regex_->NumberOfCapturingGroups() + 1;
}

std::optional<AuditRecord> AuditParser::ParseRecord(std::string_view line) const {
  // Every record holds this text; skipping other lines early keeps the
  // expression off unrelated input.
  if (line.find("msg=audit(") == std::string_view::npos) return std::nullopt;
  re2::StringPiece sub[16];
  if (groups_ > 16) return std::nullopt;
  if (!regex_->Match(re2::StringPiece(line.data(), line.size()), 0, line.size(), RE2::UNANCHORED, sub, groups_)) {
    return std::nullopt;
  }
  AuditRecord r;
  r.type = ToView(sub[type_group_]);
  r.timestamp = ToView(sub[timestamp_group_]);
  r.id = ToView(sub[id_group_]);
  // The message is the rest of the line: the record expression's (.*)$ always
  // matches there, so it is taken without running the expression over it.
  r.message = line.substr(static_cast<size_t>(sub[0].data() + sub[0].size() - line.data()));
  return r;
}

// Returns an entry only when the event is complete. PROCTITLE may complete it before EOE arrives;
// that EOE then finds no entry and is ignored instead of opening an empty one. A repeated CWD or
// SYSCALL replaces the earlier message, while EXECVE messages add up.
std::optional<AuditCacheEntry> AuditParser::Assemble(AuditRecordCache& cache, const AuditRecord& record) const {
  AuditCacheEntry* e = cache.Find(record.id);
  if (e == nullptr && record.type == "EOE") return std::nullopt;
  if (e == nullptr) e = &cache.Insert(record.id, record.timestamp);
  if (record.type == "CWD") {
    e->cwd = std::string(record.message);
  } else if (record.type == "EXECVE") {
    // A long argument list continues in further EXECVE records of the event.
    if (!e->execve.empty()) e->execve.push_back(' ');
    // Without the blank, "a1=2D72" followed by "a2=..." would run together, and the hexadecimal
    // match for a1 would swallow "a2" as two more digits.
    e->execve.append(record.message);
  } else if (record.type == "SYSCALL") {
    e->syscall = std::string(record.message);
  } else if (record.type == "PROCTITLE" || record.type == "EOE") {
    AuditCacheEntry done = std::move(*e);
    // Looked up by the record's id, since the entry's own id has just been moved into the result.
    cache.Erase(record.id);
    done.eoe = true;
    return done;
  }
  return std::nullopt;
}

std::string AuditParser::parseCwd(std::string_view message) const {
  const re2::StringPiece text(message.data(), message.size());
  re2::StringPiece dir;
  if (RE2::PartialMatch(text, *cwdRegex_, &dir)) return convertPath("", HexLookUp(ToView(dir)));
  // Bare form: cwd=2F746D70 gives "/tmp". When neither form matches, the result is empty.
  if (RE2::PartialMatch(text, *cwdHexRegex_, &dir)) return convertPath("", HexLookUp(ToView(dir)));
  return "";
}

// Values stay as written in the record, so hexadecimal ones are not decoded here; ProcessRow does
// that for inline code. Fails when the message holds neither whole nor split arguments.
Result<AuditArgs> AuditParser::parseArgs(std::string_view message) const {
  AuditArgs args;
  const re2::StringPiece text(message.data(), message.size());

  re2::StringPiece sub[4];
  size_t pos = 0;
  bool found = false;
  while (pos < text.size() && argcRegex_->Match(text, pos, text.size(), RE2::UNANCHORED, sub, 4)) {
    found = true;
    std::string key = fmt::format("a{}", ToView(sub[1]));
    const std::string_view value = sub[3].empty() ? ToView(sub[2]) : ToView(sub[3]);
    VLOG(2) << fmt::format("key: {:?}, aValue: {:?}", key, value);
    args[std::move(key)] = std::string(TrimBackslashes(value));
    // Continues just behind the match: a0="php" found at 7 is 8 bytes long, so the next search
    // starts at 15.
    pos = static_cast<size_t>(sub[0].data() - text.data()) + std::max<size_t>(sub[0].size(), 1);
  }

  // Pieces of split arguments, joined in piece order.
  std::map<std::string, std::map<uint64_t, std::string>, ArgKeyLess> pieces;
  re2::StringPiece psub[5];
  pos = 0;
  while (pos < text.size() && argPieceRegex_->Match(text, pos, text.size(), RE2::UNANCHORED, psub, 5)) {
    uint64_t index = 0;
    for (char c : ToView(psub[2])) index = index * 10 + static_cast<uint64_t>(c - '0');
    // A null data pointer means the quoted group took no part in the match. Testing for emptiness
    // would not do, since a piece may be an empty quoted string.
    const std::string_view value = psub[3].data() != nullptr ? ToView(psub[3]) : ToView(psub[4]);
    pieces[fmt::format("a{}", ToView(psub[1]))][index] = std::string(value);
    pos = static_cast<size_t>(psub[0].data() - text.data()) + std::max<size_t>(psub[0].size(), 1);
  }
  for (auto& [key, parts] : pieces) {
    std::string joined;
    for (auto& [index, part] : parts) joined += part;
    VLOG(2) << fmt::format("key: {:?}, aValue: {:?}", key, joined);
    // Joining comes before any decoding: a1[0]=6563 and a1[1]=686F give "6563686F", which decodes
    // to "echo".
    args[key] = std::string(TrimBackslashes(joined));
    found = true;
  }

  if (!found) return Fail("no argc matches found");
  return args;
}

// Three outcomes: an empty optional when the syscall text does not match kAuditRuleKey, an error
// when the pid, the arguments or both a script and -r are missing, and otherwise a row.
Result<std::optional<ProcessDataRow>> AuditParser::ProcessRow(const AuditCacheEntry& entry) const {
  const re2::StringPiece syscall(entry.syscall.data(), entry.syscall.size());
  if (!RE2::PartialMatch(syscall, *keyRegex_)) return std::optional<ProcessDataRow>();

  re2::StringPiece pid;
  if (!RE2::PartialMatch(syscall, *pidRegex_, &pid)) return Fail("Not found pid in syscall [{}]", entry.syscall);

  const std::string cwd = parseCwd(entry.cwd);
  auto args = parseArgs(entry.execve);
  if (!args) return Fail(args.error());

  std::string path = cwd;
  std::string runningCode;
  bool seenR = false;
  bool found = false;
  for (const auto& [key, arg] : *args) {
    // After -r, arguments that are not hexadecimal are skipped, and the last one that decodes is
    // kept as the code: 6563686F2031 gives "echo 1". Code clears the path; if nothing decodes, the
    // path found so far stays, which is the working directory when no script was named.
    if (seenR) {
      auto decoded = DecodeHex(arg);
      if (!decoded) continue;
      std::replace(decoded->begin(), decoded->end(), '\0', ' ');
      runningCode = std::move(*decoded);
      path.clear();
    }
    if (isPhpRunningCode(arg)) seenR = true;
    if (isPHPFile(arg) || isPythonFile(arg)) {
      // With working directory "/var/www", "./a.php" becomes "/var/www/a.php".
      path = convertPath(path, arg);
      found = true;
    }
  }
  if (!found && !seenR) {
    std::string list;
    for (const auto& [key, arg] : *args) {
      if (!list.empty()) list += ' ';
      list += key + ":" + arg;
    }
    return Fail("Not found php file in args [{}]", list);
  }
  ProcessDataRow row;
  row["pid"] = std::string(ToView(pid));
  row["path"] = std::move(path);
  row["runningcode"] = std::move(runningCode);
  return std::optional<ProcessDataRow>(std::move(row));
}

// ---- free helpers -------------------------------------------------------------

void ForEachLine(std::string_view text, const std::function<void(std::string_view)>& fn) {
  // CR and LF both end a line and empty lines are skipped, so "a\r\nb" yields just "a" and "b".
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find_first_of("\r\n", start);
    const size_t stop = end == std::string_view::npos ? text.size() : end;
    if (stop > start) fn(text.substr(start, stop - start));
    start = stop + 1;
  }
}

// Returns the complete lines without their last line feed and keeps the rest: "a\nb\nc" returns
// "a\nb" and leaves "c". The remainder is overwritten, so the batch must already begin with the
// previous one, and it must not be a view of that same string. A batch without a line feed is held
// back up to maxPending bytes; a longer one is returned whole.
std::string_view CutBatch(std::string_view batch, std::string& remainder, size_t maxPending) {
  const size_t lf = batch.rfind('\n');
  if (lf == std::string_view::npos) {
    if (batch.size() <= maxPending) {
      remainder.assign(batch);
      return {};
    }
    remainder.clear();
    return batch;
  }
  remainder.assign(batch.substr(lf + 1));
  return batch.substr(0, lf);
}

// Odd length or any other character gives nullopt, while empty text decodes to an empty string.
std::optional<std::string> DecodeHex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.resize(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = HexValue(text[2 * i]);
    const int lo = HexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<char>((hi << 4) | lo);
  }
  return out;
}

// An absolute path comes back unchanged because a slash is not a hexadecimal digit.
std::string HexLookUp(std::string_view text) {
  if (auto decoded = DecodeHex(text)) return std::move(*decoded);
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return std::string(text);
}

// Joins text only and resolves nothing: "../x.php" on "/var/www" gives "/var/www/../x.php". An
// absolute path ignores the base.
std::string convertPath(std::string_view base, std::string_view path) {
  if (path.starts_with("./")) {
    const size_t first = path.find_first_not_of('.');
    return std::string(base) + std::string(first == std::string_view::npos ? "" : path.substr(first));
  }
  if (path.starts_with("/")) return std::string(path);
  return std::string(base) + "/" + std::string(path);
}

// Case matters here: "A.PHP" does not count.
bool isPHPFile(std::string_view arg) { return EndsWith(arg, ".php"); }
bool isPythonFile(std::string_view arg) { return EndsWith(arg, ".py"); }
bool isPhpRunningCode(std::string_view arg) {
  // Takes exactly "-r" or "-R"; code attached to the option does not match.
  return arg.size() == 2 && arg[0] == '-' && std::tolower(static_cast<unsigned char>(arg[1])) == 'r';
}

}  // namespace vx::processanalysis
