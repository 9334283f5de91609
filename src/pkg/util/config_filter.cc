#include "pkg/util/config_filter.h"

#include <string>
#include <vector>

namespace vx {

using nlohmann::json;

namespace {

// Configuration is a few levels deep. Copying, merging and printing a tree
// recurse once per level, so a document nested without bound (a downloaded
// file may be anything) would exhaust the stack; it is refused here.
constexpr int kMaxDepth = 512;

struct TooDeep {};

}  // namespace

Result<json> ParseJsonObject(std::string_view text) {
  json parsed;
  try {
    parsed = json::parse(text, [](int depth, json::parse_event_t, json&) {
      if (depth > kMaxDepth) throw TooDeep{};
      return true;
    });
  } catch (const json::exception& e) {
    return Fail(Error(e.what()));
  } catch (const TooDeep&) {
    return Fail("config is nested deeper than {} levels", kMaxDepth);
  }
  if (!parsed.is_object()) return Fail("config is not a JSON object but {}", parsed.type_name());
  return parsed;
}

bool ContainsBang(const json& value) {
  // Iterative, so a deeply nested document cannot exhaust the stack here.
  std::vector<const json*> pending{&value};
  while (!pending.empty()) {
    const json* v = pending.back();
    pending.pop_back();
    if (v->is_string()) {
      if (v->get_ref<const std::string&>().find('!') != std::string::npos) return true;
    } else if (v->is_object()) {
      for (auto it = v->begin(); it != v->end(); ++it) {
        if (it.key().find('!') != std::string::npos) return true;
        pending.push_back(&*it);
      }
    } else if (v->is_array()) {
      for (const auto& e : *v) pending.push_back(&e);
    }
  }
  return false;
}

json DropBangEntries(const json& object) {
  json kept = json::object();
  if (!object.is_object()) return kept;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it.key().find('!') != std::string::npos || ContainsBang(*it)) continue;
    kept[it.key()] = *it;
  }
  return kept;
}

}  // namespace vx
