/*
 * Keeps a JSON tree behind a reader/writer lock and answers lookups by separated path. Loads build
 * their input before taking the writer lock, then merge it into the tree with MergeJson, so later
 * loads override earlier ones key by key. Lookups walk the tree under the reader lock and hand
 * back copies or converted values, because a pointer into the tree is good only while the lock is
 * held. Missing or unusable values become 0, an empty list or null, not errors.
 */
#include "pkg/util/config_store.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "pkg/util/config_filter.h"

namespace vx {
namespace {

using nlohmann::json;

// Gives at least one part, which LoadMap relies on when it takes the first: "" gives one empty
// part, and "a..b" gives "a", "" and "b".
std::vector<std::string> SplitPath(std::string_view path, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t pos = path.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.emplace_back(path.substr(start));
      return parts;
    }
    parts.emplace_back(path.substr(start, pos - start));
    start = pos + 1;
  }
}

// Walks the tree; nullptr when some step is missing or not an object.
const json* Find(const json& tree, std::string_view path, char sep) {
  if (path.empty()) return &tree;
  const json* node = &tree;
  for (const auto& key : SplitPath(path, sep)) {
    if (!node->is_object()) return nullptr;
    auto it = node->find(key);
    if (it == node->end()) return nullptr;
    node = &*it;
  }
  return node;
}

std::optional<int64_t> TruncateDouble(double d) {
  // 2^63 as a double; anything at or beyond it does not fit.
  constexpr double kLimit = 9223372036854775808.0;
  // The limits are uneven because -2^63 itself fits in int64_t while 2^63 does not.
  if (!std::isfinite(d) || d >= kLimit || d < -kLimit) return std::nullopt;
  return static_cast<int64_t>(std::trunc(d));
}

// Decimal text such as "1", "-2", "1.9"; anything else (blanks, "yes", hex) is
// not a number.
std::optional<int64_t> ParseDecimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int64_t i = 0;
  auto [iend, iec] = std::from_chars(text.data(), text.data() + text.size(), i);
  // The whole text must be consumed: "1.9" stops at the dot with 1 and goes on to the double
  // parse, which cuts it to 1. Whole numbers too big for int64_t also go on, and TruncateDouble
  // refuses them.
  if (iec == std::errc() && iend == text.data() + text.size()) return i;
  double d = 0;
  auto [dend, dec] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (dec != std::errc() || dend != text.data() + text.size()) return std::nullopt;
  return TruncateDouble(d);
}

std::string PlainText(const json& v) {
  switch (v.type()) {
    case json::value_t::string: return v.get<std::string>();
    case json::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case json::value_t::number_integer: return std::to_string(v.get<int64_t>());
    case json::value_t::number_unsigned: return std::to_string(v.get<uint64_t>());
    case json::value_t::number_float:
      // Shortest form that reads back the same: 1.0 gives "1", 1.5 gives "1.5".
      return fmt::format("{}", v.get<double>());
    case json::value_t::null: return "";
    default: return v.dump();
  }
}

}  // namespace

void MergeJson(json& into, const json& from) {
  if (!into.is_object() || !from.is_object()) {
    into = from;
    return;
  }
  for (auto it = from.begin(); it != from.end(); ++it) {
    auto existing = into.find(it.key());
    // Only two objects are merged; a null, list or scalar in the newer tree overwrites even a
    // whole object.
    if (existing != into.end() && existing->is_object() && it->is_object()) {
      MergeJson(*existing, *it);
    } else {
      into[it.key()] = *it;
    }
  }
}

Status ConfigStore::LoadJsonText(std::string_view text) {
  auto parsed = ParseJsonObject(text);
  // Text that fails to parse leaves the tree as it was.
  if (!parsed) return Fail(parsed.error());
  WriterLock lock(mu_);
  MergeJson(tree_, *parsed);
  return Ok();
}

void ConfigStore::LoadMap(const json& object) {
  if (!object.is_object()) return;
  // Expand dotted keys first so "core" and "core.x" in one map meet as one object.
  json expanded = json::object();
  for (auto it = object.begin(); it != object.end(); ++it) {
    json nested = *it;
    const auto parts = SplitPath(it.key(), separator_);
    // Wraps the value from the innermost key outward, leaving the first part for the merge below:
    // "a.b.c" with 1 becomes {"c":1}, then {"b":{"c":1}}, then goes in under "a". Only top-level
    // keys are split, not those inside the value.
    for (auto p = parts.rbegin(); p != parts.rend(); ++p) {
      if (std::next(p) == parts.rend()) break;
      nested = json{{*p, std::move(nested)}};
    }
    // Keys come in sorted order, so "core" is merged before "core.x" and the dotted key wins where
    // both set the same value.
    MergeJson(expanded, json{{parts.front(), std::move(nested)}});
  }
  WriterLock lock(mu_);
  MergeJson(tree_, expanded);
}

void ConfigStore::Clear() {
  WriterLock lock(mu_);
  tree_ = json::object();
}

void ConfigStore::ReplaceContentWith(const ConfigStore& other) {
  if (&other == this) return;
  // Copy under the other's lock, install under ours: never both locks at once,
  // so two stores replacing each other cannot deadlock.
  json copy = other.Snapshot();
  WriterLock lock(mu_);
  tree_ = std::move(copy);
}

int64_t ConfigStore::GetInt(std::string_view path) const {
  ReaderLock lock(mu_);
  const json* v = Find(tree_, path, separator_);
  if (v == nullptr) return 0;
  if (v->is_number_integer()) {
    // An unsigned value above the int64_t maximum would turn negative in the conversion, so it
    // reads as 0.
    if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return 0;
    }
    return v->get<int64_t>();
  }
  if (v->is_number_float()) return TruncateDouble(v->get<double>()).value_or(0);
  if (v->is_string()) return ParseDecimal(v->get_ref<const std::string&>()).value_or(0);
  // Booleans end here too, so true reads as 0, not 1.
  return 0;
}

std::vector<std::string> ConfigStore::GetStringList(std::string_view path) const {
  ReaderLock lock(mu_);
  const json* v = Find(tree_, path, separator_);
  std::vector<std::string> out;
  if (v == nullptr || !v->is_array()) return out;
  out.reserve(v->size());
  // Elements that are not strings are kept, so positions match the list: null becomes "", and a
  // nested object or list becomes its JSON text.
  for (const auto& e : *v) out.push_back(PlainText(e));
  return out;
}

json ConfigStore::Get(std::string_view path) const {
  ReaderLock lock(mu_);
  const json* v = Find(tree_, path, separator_);
  return v == nullptr ? json() : *v;
}

}  // namespace vx
