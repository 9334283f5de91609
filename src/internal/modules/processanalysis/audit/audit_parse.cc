#include "internal/modules/processanalysis/audit/audit_parse.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstring>
#include <utility>

#include <fmt/format.h>
#include <glog/logging.h>

namespace vx::processanalysis {

namespace {

constexpr char kCwdPattern[] = R"re(cwd="([^"]+)")re";
constexpr char kPidPattern[] = R"re(\spid=(\d+))re";
// The executable: quoted, or hexadecimal when its path holds a blank or special byte.
constexpr char kExePattern[] = R"re(\sexe=("[^"]*"|[0-9A-Fa-f]+))re";
// A directory with blanks or special bytes is written as bare hexadecimal.
constexpr char kCwdHexPattern[] = R"re(cwd=([0-9A-Fa-f]+)(?:\s|$))re";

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

constexpr std::array<int8_t, 256> kHexValues = [] {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (int c = '0'; c <= '9'; ++c) t[static_cast<size_t>(c)] = static_cast<int8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[static_cast<size_t>(c)] = static_cast<int8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) t[static_cast<size_t>(c)] = static_cast<int8_t>(c - 'A' + 10);
  return t;
}();

int HexValue(char c) { return kHexValues[static_cast<unsigned char>(c)]; }

std::string_view StripZeros(std::string_view digits) {
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  return digits;
}

// RE2's \s; every other byte is \S.
bool IsReSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The record head expression tried at offset 0 only, step by step. Each of its
// repetitions can only succeed with its longest run (the byte after a shorter
// run would have to be of another class), so this finds exactly the match the
// expression finds when that match starts at 0, which is then the leftmost.
// nullopt: no match at 0 (the expression may still match further on).
std::optional<AuditRecord> MatchHeadAtStart(std::string_view line) {
  const size_t n = line.size();
  size_t i = 0;
  // (node=(\S+)\s)? : taken when "type=" follows it.
  if (line.starts_with("node=")) {
    size_t j = 5;
    while (j < n && !IsReSpace(line[j])) ++j;
    if (j == 5 || j >= n || !line.substr(j + 1).starts_with("type=")) return std::nullopt;
    i = j + 1;
  }
  // type=(\S+)\s+msg=audit\(
  if (!line.substr(i).starts_with("type=")) return std::nullopt;
  size_t j = i + 5;
  const size_t typeStart = j;
  while (j < n && !IsReSpace(line[j])) ++j;
  if (j == typeStart || j >= n) return std::nullopt;
  const size_t typeEnd = j;
  while (j < n && IsReSpace(line[j])) ++j;
  if (!line.substr(j).starts_with("msg=audit(")) return std::nullopt;
  j += 10;
  // ([\d.]+):(\d+)\):\s*
  const size_t tsStart = j;
  while (j < n && (IsDigit(line[j]) || line[j] == '.')) ++j;
  if (j == tsStart || j >= n || line[j] != ':') return std::nullopt;
  const size_t tsEnd = j++;
  const size_t idStart = j;
  while (j < n && IsDigit(line[j])) ++j;
  if (j == idStart || !line.substr(j).starts_with("):")) return std::nullopt;
  const size_t idEnd = j;
  j += 2;
  while (j < n && IsReSpace(line[j])) ++j;
  AuditRecord r;
  r.type = line.substr(typeStart, typeEnd - typeStart);
  r.timestamp = line.substr(tsStart, tsEnd - tsStart);
  r.id = line.substr(idStart, idEnd - idStart);
  r.message = line.substr(j);
  return r;
}

bool IsHexDigit(char c) { return HexValue(c) >= 0; }

// End of the run of hexadecimal digits starting at `j`. Arguments and -r code
// come as tens of kilobytes of hexadecimal: blocks of 32 are passed with one
// branch-free test the compiler can vectorise.
size_t HexRunEnd(std::string_view t, size_t j) {
  const size_t n = t.size();
  const auto* p = reinterpret_cast<const unsigned char*>(t.data());
  while (j + 32 <= n) {
    // Byte-wide arithmetic only: widening to int made the vectorised loop
    // three times slower.
    unsigned char bad = 0;
    for (size_t k = 0; k < 32; ++k) {
      const unsigned char c = p[j + k];
      const auto digit = static_cast<unsigned char>(c - '0');
      const auto letter = static_cast<unsigned char>((c | 0x20) - 'a');
      bad |= static_cast<unsigned char>((digit > 9) & (letter > 5));
    }
    if (bad != 0) break;
    j += 32;
  }
  while (j < n && IsHexDigit(t[j])) ++j;
  return j;
}

// One argument of an EXECVE message, found by NextArgMatch.
struct ArgMatch {
  size_t start = 0;        // of the whole match
  size_t end = 0;          // one past it
  std::string_view key;    // the digits after "a"
  std::string_view piece;  // the piece number (pieces only)
  std::string_view value;  // inside the quotes, or the hexadecimal digits
  bool quoted = false;     // a plain value; otherwise hexadecimal
};

// The leftmost match at or after `pos` of
//   a(\d+)=("([^"]+)"|[0-9A-Fa-f]+)                         (whole arguments)
//   a(\d+)\[(\d+)\]=(?:"([^"]*)"|([0-9A-Fa-f]+))          (pieces of split ones)
// A long argument comes as aN_len=... aN[0]=... aN[1]=..., possibly spread
// over several EXECVE records. Written out by hand because the submatch engine
// crawls over the long hexadecimal values: every repetition can only succeed
// with its longest run, and the first byte of a value picks the alternative,
// so this finds what the expressions find.
std::optional<ArgMatch> NextArgMatch(std::string_view text, size_t pos, bool pieces) {
  const size_t n = text.size();
  for (size_t s = text.find('a', pos); s != std::string_view::npos; s = text.find('a', s + 1)) {
    size_t j = s + 1;
    while (j < n && IsDigit(text[j])) ++j;
    if (j == s + 1) continue;
    ArgMatch m;
    m.start = s;
    m.key = text.substr(s + 1, j - s - 1);
    if (pieces) {
      if (j >= n || text[j] != '[') continue;
      const size_t p = ++j;
      while (j < n && IsDigit(text[j])) ++j;
      if (j == p || j >= n || text[j] != ']') continue;
      m.piece = text.substr(p, j - p);
      ++j;
    }
    if (j >= n || text[j] != '=') continue;
    if (++j >= n) continue;
    if (text[j] == '"') {
      const size_t close = text.find('"', j + 1);
      if (close == std::string_view::npos || (!pieces && close == j + 1)) continue;
      m.value = text.substr(j + 1, close - j - 1);
      m.end = close + 1;
      m.quoted = true;
      return m;
    }
    if (!IsHexDigit(text[j])) continue;
    const size_t v = j;
    j = HexRunEnd(text, j);
    m.value = text.substr(v, j - v);
    m.end = j;
    return m;
  }
  return std::nullopt;
}

// The argument as the program got it: a quoted value is plain, any other
// value is hexadecimal (kept as written when it does not decode).
std::string ArgValue(const ArgMatch& m) {
  if (m.quoted) return std::string(m.value);
  if (auto decoded = DecodeHex(m.value)) return std::move(*decoded);
  return std::string(m.value);
}

}  // namespace

// ---- AuditRecordCache -------------------------------------------------------

AuditCacheEntry* AuditRecordCache::Find(std::string_view id) {
  auto it = index_.find(id);
  return it == index_.end() ? nullptr : &*it->second;
}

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
      cwdRegex_(Compile(kCwdPattern)),
      pidRegex_(Compile(kPidPattern)),
      exeRegex_(Compile(kExePattern)),
      cwdHexRegex_(Compile(kCwdHexPattern)) {
  const auto& names = regex_->NamedCapturingGroups();
  type_group_ = names.at("type");
  timestamp_group_ = names.at("timestamp");
  id_group_ = names.at("id");
  groups_ = regex_->NumberOfCapturingGroups() + 1;
}

std::optional<AuditRecord> AuditParser::ParseRecord(std::string_view line) const {
  // Real records match at the very start; the expression is only needed for
  // the rest, where its leftmost match may begin further on.
  if (auto r = MatchHeadAtStart(line)) return r;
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

bool AuditParser::Relevant(std::string_view type) {
  return type == "SYSCALL" || type == "EXECVE" || type == "CWD" || type == "PROCTITLE" || type == "EOE";
}

std::optional<AuditCacheEntry> AuditParser::Assemble(AuditRecordCache& cache, const AuditRecord& record) const {
  // Records the event's row is not made of (PATH, USER_*, CRED_*, ...) neither
  // open an entry nor look one up: on a busy host they are most of the stream,
  // and an entry opened by a lone record would only push out real events.
  if (!Relevant(record.type)) return std::nullopt;
  AuditCacheEntry* e = cache.Find(record.id);
  if (e == nullptr && record.type == "EOE") return std::nullopt;
  if (e == nullptr) e = &cache.Insert(record.id, record.timestamp);
  if (record.type == "CWD") {
    if (!e->foreign) e->cwd = std::string(record.message);
  } else if (record.type == "EXECVE") {
    // A long argument list continues in further EXECVE records of the event.
    if (!e->foreign) {
      if (!e->execve.empty()) e->execve.push_back(' ');
      e->execve.append(record.message);
    }
  } else if (record.type == "SYSCALL") {
    e->syscall = std::string(record.message);
    // An execve of another rule's key never becomes a row: its arguments,
    // which may be long, are not kept.
    e->foreign = !HasRuleKey(e->syscall);
    if (e->foreign) {
      e->cwd.clear();
      e->execve.clear();
      e->execve.shrink_to_fit();
    }
  } else if (record.type == "PROCTITLE" || record.type == "EOE") {
    AuditCacheEntry done = std::move(*e);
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
  if (RE2::PartialMatch(text, *cwdHexRegex_, &dir)) return convertPath("", HexLookUp(ToView(dir)));
  return "";
}

Result<AuditArgs> AuditParser::parseArgs(std::string_view message) const {
  AuditArgs args;
  const std::string_view text = message;

  size_t pos = 0;
  bool found = false;
  while (pos < text.size()) {
    const auto m = NextArgMatch(text, pos, false);
    if (!m) break;
    found = true;
    std::string key = fmt::format("a{}", m->key);
    VLOG(2) << fmt::format("key: {:?}, aValue: {:?}", key, m->value);
    args[std::move(key)] = ArgValue(*m);
    pos = m->start + std::max<size_t>(m->end - m->start, 1);
  }

  // Pieces of split arguments, joined in piece order; a piece given twice
  // keeps its last value. Views into the message until the join, so each
  // piece is copied once.
  struct Piece {
    std::string key;
    uint64_t index = 0;
    size_t order = 0;
    std::string value;  // decoded
  };
  std::vector<Piece> pieces;
  pos = 0;
  while (pos < text.size()) {
    const auto m = NextArgMatch(text, pos, true);
    if (!m) break;
    uint64_t index = 0;
    for (char c : m->piece) index = index * 10 + static_cast<uint64_t>(c - '0');
    VLOG(2) << fmt::format("key: {:?}, aValue: {:?}", fmt::format("a{}[{}]", m->key, m->piece), m->value);
    pieces.push_back({fmt::format("a{}", m->key), index, pieces.size(), ArgValue(*m)});
    pos = m->start + std::max<size_t>(m->end - m->start, 1);
  }
  const ArgKeyLess keyLess;
  std::sort(pieces.begin(), pieces.end(), [&keyLess](const Piece& a, const Piece& b) {
    if (keyLess(a.key, b.key)) return true;
    if (keyLess(b.key, a.key)) return false;
    return a.index != b.index ? a.index < b.index : a.order < b.order;
  });
  for (size_t i = 0; i < pieces.size();) {
    size_t end = i;
    size_t length = 0;
    while (end < pieces.size() && pieces[end].key == pieces[i].key) length += pieces[end++].value.size();
    std::string joined;
    joined.reserve(length);
    for (size_t k = i; k < end; ++k) {
      if (k + 1 < end && pieces[k + 1].index == pieces[k].index) continue;  // a later copy wins
      joined.append(pieces[k].value);
    }
    args[pieces[i].key] = std::move(joined);
    found = true;
    i = end;
  }

  if (!found) return Fail("no argc matches found");
  return args;
}

Result<std::optional<ProcessDataRow>> AuditParser::ProcessRow(const AuditCacheEntry& entry) const {
  const re2::StringPiece syscall(entry.syscall.data(), entry.syscall.size());
  if (!HasRuleKey(entry.syscall)) return std::optional<ProcessDataRow>();

  re2::StringPiece pid;
  if (!RE2::PartialMatch(syscall, *pidRegex_, &pid)) return Fail("Not found pid in syscall [{}]", entry.syscall);

  const std::string cwd = parseCwd(entry.cwd);
  auto args = parseArgs(entry.execve);
  if (!args) return Fail(args.error());

  // The program the kernel ran (argv[0] is the caller's to choose), and the
  // arguments in order.
  re2::StringPiece exe;
  std::string program;
  if (RE2::PartialMatch(syscall, *exeRegex_, &exe)) program = HexLookUp(ToView(exe));
  std::vector<std::string> argv;
  for (const auto& [key, arg] : *args) argv.push_back(arg);
  Interpreter interpreter = InterpreterOfName(program);
  if (interpreter == Interpreter::None && !argv.empty()) interpreter = InterpreterOfName(argv.front());
  const Invocation inv = Interpret(interpreter, argv);

  int64_t pidNumber = 0;
  const std::string_view pidText = ToView(pid);
  if (const auto [end, ec] = std::from_chars(pidText.data(), pidText.data() + pidText.size(), pidNumber);
      ec != std::errc() || end != pidText.data() + pidText.size()) {
    return Fail("Not found pid in syscall [{}]", entry.syscall);
  }
  if (auto row = StartRow(pidNumber, inv, cwd)) {
    double when = 0;
    const std::string& t = entry.timestamp;
    if (const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), when);
        !t.empty() && ec == std::errc() && end == t.data() + t.size()) {
      row->time = when;
    }
    return row;
  }
  std::string list;
  for (const auto& [key, arg] : *args) {
    if (!list.empty()) list += ' ';
    list += key;
    list += ':';
    list += arg;
  }
  return Fail("Not found php file in args [{}]", list);
}

// ---- free helpers -------------------------------------------------------------

std::optional<ProcessDataRow> StartRow(int64_t pid, const Invocation& inv, std::string_view cwd) {
  ProcessDataRow row;
  row.pid = pid;
  if (inv.runs == Invocation::Runs::InlineCode) {
    row.runningCode = inv.code;
    std::replace(row.runningCode.begin(), row.runningCode.end(), '\0', ' ');
    return row;
  }
  if (inv.runs == Invocation::Runs::Script && (inv.script.starts_with('/') || !cwd.empty())) {
    row.path = convertPath(cwd, inv.script);
    return row;
  }
  return std::nullopt;
}

void ForEachLine(std::string_view text, const std::function<void(std::string_view)>& fn) {
  // Two vectorised searches per line: find_first_of with a two-byte set costs
  // a library call per input byte, which dominated the audit stream.
  const char* p = text.data();
  const char* const end = p + text.size();
  // Records never hold a raw carriage return in practice: one search over the
  // whole text spares a call per line.
  const bool anyCr = std::memchr(p, '\r', text.size()) != nullptr;
  while (p < end) {
    const auto* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    const char* stop = lf != nullptr ? lf : end;
    if (anyCr) {
      if (const auto* cr = static_cast<const char*>(std::memchr(p, '\r', static_cast<size_t>(stop - p)))) stop = cr;
    }
    if (stop > p) fn(std::string_view(p, static_cast<size_t>(stop - p)));
    p = stop + 1;
  }
}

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

std::optional<std::string> DecodeHex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  if (HexRunEnd(text, 0) != text.size()) return std::nullopt;
  std::string out;
  out.resize(text.size() / 2);
  // Every byte is a digit now: its value is computed without a branch
  // ('0'..'9' -> 0..9, 'A'..'F' and 'a'..'f' -> 10..15).
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t i = 0; i < out.size(); ++i) {
    const unsigned hi = (in[2 * i] & 0xFu) + 9u * (in[2 * i] >> 6);
    const unsigned lo = (in[2 * i + 1] & 0xFu) + 9u * (in[2 * i + 1] >> 6);
    out[i] = static_cast<char>((hi << 4) | lo);
  }
  return out;
}

std::string HexLookUp(std::string_view text) {
  if (auto decoded = DecodeHex(text)) return std::move(*decoded);
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return std::string(text);
}

std::string convertPath(std::string_view base, std::string_view path) {
  if (path.starts_with("./")) {
    const size_t first = path.find_first_not_of('.');
    return std::string(base) + std::string(first == std::string_view::npos ? "" : path.substr(first));
  }
  if (path.starts_with("/")) return std::string(path);
  return std::string(base) + "/" + std::string(path);
}

}  // namespace vx::processanalysis
