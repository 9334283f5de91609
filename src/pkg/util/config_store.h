#pragma once
// A module's configuration: a JSON tree addressed by dotted paths
// ("core.module_enabled"). Readers on any thread see a complete tree; a reload
// installs a whole new tree in one step.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/util/error.h"
#include "pkg/util/thread_annotations.h"

namespace vx {

class ConfigStore {
 public:
  explicit ConfigStore(char separator = '.') : separator_(separator) {}
  ConfigStore(const ConfigStore&) = delete;
  ConfigStore& operator=(const ConfigStore&) = delete;

  // Parses `text` as one JSON object and merges it in.
  [[nodiscard]] Status LoadJsonText(std::string_view text);
  // Merges an object; keys holding the separator become nested paths.
  void LoadMap(const nlohmann::json& object);
  void Clear();
  // Installs `other`'s content in place of ours in one step.
  void ReplaceContentWith(const ConfigStore& other);

  // An integer as it is; anything else read as decimal text cut toward zero;
  // missing or not a number gives 0.
  [[nodiscard]] int64_t GetInt(std::string_view path) const;
  // A list's elements as text; missing or not a list gives an empty list.
  [[nodiscard]] std::vector<std::string> GetStringList(std::string_view path) const;
  // A copy of the value at path (null when missing); "" gives the whole tree.
  [[nodiscard]] nlohmann::json Get(std::string_view path) const;
  [[nodiscard]] nlohmann::json Snapshot() const { return Get(""); }

  [[nodiscard]] char separator() const { return separator_; }

 private:
  const char separator_;
  mutable SharedMutex mu_;
  nlohmann::json tree_ GUARDED_BY(mu_) = nlohmann::json::object();
};

// Merge rule shared by every layer: objects merge key by key, recursively;
// anything else (lists included) is replaced whole.
void MergeJson(nlohmann::json& into, const nlohmann::json& from);

}  // namespace vx
