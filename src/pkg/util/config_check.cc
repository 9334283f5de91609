/*
 * Compares a JSON configuration with a schema, reports what does not fit as problems with their
 * paths, and keeps a record per file of what is wrong. Checker walks document and schema side by
 * side; for an unknown key it names the closest known one by edit distance over the whole schema.
 * ConfigHealth holds, under one mutex, the latest problems and the failed loads together with
 * running totals, and Status() turns them into JSON. FileStamp lets a caller notice that a file
 * has changed since its load failed.
 */
#include "pkg/util/config_check.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <limits>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "pkg/util/config_store.h"

namespace vx {
namespace {

using Problems = std::vector<ConfigProblem>;

// A value as a problem names it: short, and never a whole nested document.
template <class J>
std::string Describe(const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string: {
      std::string s = v.template get<std::string>();
      if (s.size() > 40) s = s.substr(0, 40) + "...";
      return fmt::format("the text {}", J(s).dump());
    }
    case nlohmann::json::value_t::boolean: return v.template get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::array: return "a list";
    case nlohmann::json::value_t::object: return "an object";
    default: return fmt::format("the number {}", v.dump());
  }
}

// An empty path stands for the top of the document and adds no dot: "rules[0]" and "name" give
// "rules[0].name", while "" and "name" give "name".
std::string Join(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

// Drops what differs between naming styles, so "Max_Failures", "max-failures" and "maxFailures"
// all become "maxfailures" and are at distance 0 from each other. Only ASCII letters are lowered.
std::string Normalized(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (c == '_' || c == '-') continue;
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

// Levenshtein distance with a single row: after round i, row[j] is the cost of turning the first i
// characters of a into the first j of b. A swap of two neighbours costs 2, as in "prot" and
// "port".
size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      // Until it is overwritten, row[j] still belongs to the previous round. It is saved because
      // the next column needs it as its diagonal.
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

struct KnownKey {
  std::string parent;  // "" at the top, "core", "rules[]"
  std::string key;
};

// Flattens the schema into pairs of place and key, parents before what is nested in them. List
// elements share the place "rules[]" whatever their index. The schema must not contain itself, or
// the recursion would not end.
void CollectKeys(const ObjectSchema& schema, const std::string& parent, std::vector<KnownKey>& out) {
  for (const auto& k : schema.keys) {
    out.push_back({parent, k.key});
    if (!k.nested) continue;
    const std::string below = k.kind == ValueKind::ObjectList ? Join(parent, k.key) + "[]" : Join(parent, k.key);
    CollectKeys(*k.nested, below, out);
  }
}

// How the configuration store reads a switch (1 is on): the same store does it.
bool SwitchReadsOn(const nlohmann::json& v) {
  // A throwaway store with one key, so the answer cannot be affected by other settings.
  ConfigStore store;
  store.LoadMap(nlohmann::json{{"v", v}});
  return store.GetInt("v") == 1;
}

// Carries two names for each place: the path with real indexes, such as "rules[2].name", goes into
// the messages, and the tag without them, such as "rules[]", is compared with the places from
// CollectKeys(). J is either JSON type, and the problems come in that type's key order.
template <class J>
class Checker {
 public:
  explicit Checker(const ObjectSchema& root) : root_(root) {}

  void Object(const J& obj, const ObjectSchema& schema, const std::string& path, const std::string& parentTag) {
    for (auto it = obj.begin(); it != obj.end(); ++it) {
      const std::string where = Join(path, it.key());
      const KeySchema* k = schema.Find(it.key());
      // Nothing below an unknown key is examined, as there is no schema for it; the key itself is
      // the one problem reported.
      if (k == nullptr) {
        Add(ConfigProblem::Severity::Error, ConfigProblem::Kind::UnknownKey, where,
            fmt::format("unknown key, ignored; the nearest known key is \"{}\"",
                        NearestKnownKey(root_, parentTag, it.key())));
        continue;
      }
      if (it.value().is_null() && schema.nullIsAbsent) continue;
      Value(it.value(), *k, where, parentTag.empty() ? k->key : parentTag + "." + k->key);
    }
  }

  Problems Take() { return std::move(problems_); }

 private:
  void Add(ConfigProblem::Severity s, ConfigProblem::Kind kind, std::string path, std::string message) {
    problems_.push_back({s, kind, std::move(path), std::move(message)});
  }
  void Wrong(const KeySchema& k, const std::string& path, const char* want, const J& v) {
    Add(ConfigProblem::Severity::Error, ConfigProblem::Kind::WrongType, path,
        fmt::format("must be {}, not {}{}", want, Describe(v), k.whenWrong.empty() ? "" : "; " + k.whenWrong));
  }
  // Called once the type has been accepted, so a check may rely on it. An empty answer means the
  // value is fine.
  void Checked(const KeySchema& k, const std::string& path, const J& v) {
    if (!k.check) return;
    if (std::string why = k.check(nlohmann::json(v)); !why.empty()) {
      Add(ConfigProblem::Severity::Error, ConfigProblem::Kind::BadValue, path, why);
    }
  }

  void Value(const J& v, const KeySchema& k, const std::string& path, const std::string& tag) {
    switch (k.kind) {
      case ValueKind::Text:
        if (!v.is_string()) return Wrong(k, path, "text", v);
        return Checked(k, path, v);
      case ValueKind::Bool:
        if (!v.is_boolean()) return Wrong(k, path, "true or false", v);
        return Checked(k, path, v);
      case ValueKind::Integer:
        // Tested before is_number_integer(), which also accepts unsigned values:
        // 9223372036854775808 would pass there although it does not fit in int64_t. A value such
        // as 2.0 is a floating-point number and fails the test below.
        if (v.is_number_unsigned() && v.template get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) {
          return Wrong(k, path, "a 64-bit whole number", v);
        }
        if (!v.is_number_integer()) return Wrong(k, path, "a whole number", v);
        return Checked(k, path, v);
      case ValueKind::Switch: return Switch(v, path);
      case ValueKind::TextList:
        if (!v.is_array()) return Wrong(k, path, "a list of text", v);
        for (size_t i = 0; i < v.size(); ++i) {
          const std::string at = fmt::format("{}[{}]", path, i);
          // A wrong element does not end the walk, so one pass reports all of them. The number 5
          // gives: must be text, not the number 5; read as "5".
          if (!v[i].is_string()) {
            Add(ConfigProblem::Severity::Error, ConfigProblem::Kind::WrongType, at,
                fmt::format("must be text, not {}; read as {}", Describe(v[i]), nlohmann::json(v[i].dump()).dump()));
            continue;
          }
          Checked(k, at, v[i]);
        }
        return;
      case ValueKind::Object:
        if (!v.is_object()) return Wrong(k, path, "an object", v);
        // Without a nested schema the contents are accepted as they are.
        if (k.nested) Object(v, *k.nested, path, tag);
        return;
      case ValueKind::ObjectList:
        if (!v.is_array()) return Wrong(k, path, "a list of objects", v);
        for (size_t i = 0; i < v.size(); ++i) {
          const std::string at = fmt::format("{}[{}]", path, i);
          // A null element is passed over here because Object() must be given an object.
          if (v[i].is_null() && k.nested && k.nested->nullIsAbsent) continue;
          if (!v[i].is_object()) {
            Wrong(k, at, "an object", v[i]);
            continue;
          }
          // The tag gets "[]" where the path gets the index; it must have the form CollectKeys()
          // builds, or keys of the same list would not be seen as being in the same place.
          if (k.nested) Object(v[i], *k.nested, at, tag + "[]");
        }
        return;
    }
  }

  // Anything but a plain 0 or 1 is reported together with how the store really reads it, so the
  // reader learns the effect as well as the mistake.
  void Switch(const J& v, const std::string& path) {
    const bool on = SwitchReadsOn(nlohmann::json(v));
    const char* reads = on ? "read as 1 (on)" : "read as off";
    if (v.is_number()) {
      const double d = v.template get<double>();
      // Compared as a double, so 1.0 and 0.0 are accepted like 1 and 0.
      if (d == 0 || d == 1) return;
      Add(ConfigProblem::Severity::Error, ConfigProblem::Kind::WrongType, path,
          fmt::format("must be the number 0 or 1, not {}; {}", Describe(v), reads));
      return;
    }
    // The texts "0" and "1" show clearly what was meant, so they are a warning and not an error.
    if (v.is_string() && (v == "0" || v == "1")) {
      Add(ConfigProblem::Severity::Warning, ConfigProblem::Kind::WrongType, path,
          fmt::format("is {}, which is {}; write the number", Describe(v), on ? "read as 1 (on)" : "read as 0 (off)"));
      return;
    }
    Add(ConfigProblem::Severity::Error, ConfigProblem::Kind::WrongType, path,
        fmt::format("must be the number 0 or 1, not {}; {}", Describe(v), reads));
  }

  const ObjectSchema& root_;
  Problems problems_;
};

template <class J>
Problems CheckDocument(const J& doc, const ObjectSchema& schema) {
  // Checker iterates over keys, so any other top-level value ends here with a single problem and
  // an empty path.
  if (!doc.is_object()) {
    return {{ConfigProblem::Severity::Error, ConfigProblem::Kind::Syntax, "",
             fmt::format("must be one JSON object, not {}", Describe(doc))}};
  }
  Checker<J> c(schema);
  c.Object(doc, schema, "", "");
  return c.Take();
}

std::string UtcText(int64_t unix) {
  // Zero means that no time was recorded and gives an empty text. 86400 gives
  // "1970-01-02T00:00:00Z".
  if (unix <= 0) return "";
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(static_cast<std::time_t>(unix)));
}

}  // namespace

// Exact and case-sensitive; the looser comparison is left to NearestKnownKey(). The pointer leads
// into keys and is valid until that list changes.
const KeySchema* ObjectSchema::Find(std::string_view key) const {
  for (const auto& k : keys) {
    if (k.key == key) return &k;
  }
  return nullptr;
}

std::string ConfigProblem::Text() const { return path.empty() ? message : path + ": " + message; }

std::vector<ConfigProblem> CheckJson(const nlohmann::json& doc, const ObjectSchema& schema) {
  return CheckDocument(doc, schema);
}

std::vector<ConfigProblem> CheckJsonText(std::string_view text, const ObjectSchema& schema) {
  // The ordered type keeps the keys as they stand in the text, so problems are listed in the order
  // a reader meets them in the file. Both JSON types throw the same exception class, which the
  // handler below names through the other one.
  nlohmann::ordered_json doc;
  try {
    doc = nlohmann::ordered_json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return {{ConfigProblem::Severity::Error, ConfigProblem::Kind::Syntax, "", fmt::format("not JSON: {}", e.what())}};
  }
  return CheckDocument(doc, schema);
}

// Looks through the whole schema, so a key put at the wrong level is found too. There is no upper
// limit on the distance: a key unlike all others still gets the closest one. An empty result means
// that the schema has no keys.
std::string NearestKnownKey(const ObjectSchema& schema, std::string_view parent, std::string_view key) {
  std::vector<KnownKey> known;
  CollectKeys(schema, "", known);
  const std::string want = Normalized(key);
  const KnownKey* best = nullptr;
  size_t bestDistance = std::numeric_limits<size_t>::max();
  for (const auto& k : known) {
    const size_t d = EditDistance(want, Normalized(k.key));
    const bool samePlace = k.parent == parent;
    // On a tie, a key at the same place replaces one from elsewhere; otherwise the first one found
    // stays.
    if (d < bestDistance || (d == bestDistance && samePlace && best != nullptr && best->parent != parent)) {
      best = &k;
      bestDistance = d;
    }
  }
  if (best == nullptr) return "";
  // A key from the same place is named alone, one from elsewhere with its full place, such as
  // "core.name".
  return best->parent == parent ? best->key : Join(best->parent, best->key);
}

FileStamp FileStamp::Of(const std::string& path) {
  struct stat st{};
  // A file that stat cannot reach gives the default stamp.
  if (::stat(path.c_str(), &st) != 0) return {};
  auto ns = [](const struct timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
  // Several marks together catch what one would miss: a replaced file gets another inode, and
  // ctime moves even when size and mtime were put back. Times are in nanoseconds, so 2 s and 5 ns
  // become 2000000005.
  return {true, st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
}

// Returns the problems that were not in the file's previous list, and counts just those, so
// checking an unchanged file again adds nothing. With A and B known and B and C passed in, C is
// returned and errors_ grows by one. A problem that goes away and comes back counts again.
std::vector<ConfigProblem> ConfigHealth::SetProblems(const std::string& file, std::vector<ConfigProblem> problems) {
  MutexLock lock(mu_);
  std::vector<ConfigProblem>& known = problems_[file];
  std::vector<ConfigProblem> fresh;
  for (const auto& p : problems) {
    if (std::find(known.begin(), known.end(), p) == known.end()) fresh.push_back(p);
  }
  // Replaced after the comparison, which still needed the old list. An empty list clears the
  // file's problems.
  known = std::move(problems);
  if (!fresh.empty()) {
    errors_ += fresh.size();
    lastError_ = fmt::format("{}: {}", file, fresh.back().Text());
    lastErrorAtUnix_ =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
  return fresh;
}

void ConfigHealth::LoadFailed(const std::string& file, std::string error, std::string inForce, FileStamp stamp) {
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  MutexLock lock(mu_);
  ++loadFailures_;
  ++errors_;
  // Built before error is moved into the entry below.
  lastError_ = fmt::format("{}: {}", file, error);
  lastErrorAtUnix_ = now;
  // Leaves an existing entry in place, so a retry updates its error and stamp but keeps its start
  // time.
  auto [it, added] = failed_.try_emplace(file);
  // "since" is when the file first failed, not its latest retry.
  if (added) it->second.sinceUnix = now;
  it->second.error = std::move(error);
  it->second.inForce = std::move(inForce);
  it->second.stamp = stamp;
}

void ConfigHealth::Loaded(const std::string& file) {
  MutexLock lock(mu_);
  // The totals and the last error stay, as they tell what has happened so far. A later failure
  // begins with a new start time.
  failed_.erase(file);
}

bool ConfigHealth::Failed(const std::string& file) const {
  MutexLock lock(mu_);
  return failed_.contains(file);
}

bool ConfigHealth::ChangedSinceFailure(const std::string& file) const {
  // The stamp is copied so that the file is looked up without holding the lock, and a slow disk
  // does not block other callers. The name given to LoadFailed() must be the file's path, because
  // it is used for that lookup.
  FileStamp then;
  {
    MutexLock lock(mu_);
    auto it = failed_.find(file);
    if (it == failed_.end()) return false;
    then = it->second.stamp;
  }
  return FileStamp::Of(file) != then;
}

uint64_t ConfigHealth::loadFailures() const {
  MutexLock lock(mu_);
  return loadFailures_;
}

nlohmann::ordered_json ConfigHealth::Status() const {
  MutexLock lock(mu_);
  nlohmann::ordered_json j;
  // Speaks of failed loads alone: a file that was loaded but has problems leaves this true.
  j["valid"] = failed_.empty();
  j["load_failures"] = loadFailures_;
  nlohmann::ordered_json failed = nlohmann::ordered_json::array();
  for (const auto& [file, f] : failed_) {
    failed.push_back({{"file", file},
                      {"error", f.error},
                      {"in_force", f.inForce},
                      {"since", {{"at", UtcText(f.sinceUnix)}, {"unix", f.sinceUnix}}}});
  }
  j["failed"] = std::move(failed);
  nlohmann::ordered_json problems = nlohmann::ordered_json::array();
  for (const auto& [file, list] : problems_) {
    for (const auto& p : list) problems.push_back(fmt::format("{}: {}", file, p.Text()));
  }
  j["problems"] = std::move(problems);
  // Failed loads and problems found, each once, and the last of them.
  j["errors"] = errors_;
  j["last_error"] = {{"text", lastError_}, {"at", UtcText(lastErrorAtUnix_)}, {"unix", lastErrorAtUnix_}};
  return j;
}

}  // namespace vx
