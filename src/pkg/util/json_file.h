#pragma once
// Reading a JSON file into a record, and the plain existence test.

#include <string>

#include <nlohmann/json.hpp>

#include "pkg/util/error.h"

namespace vx {

// Whole file as text, with the errors ParseJsonFile reports.
[[nodiscard]] Result<std::string> ReadJsonFileText(const std::string& path);

// Decodes one JSON object into T (via T's from_json). Keys not in T are
// ignored; absent keys leave fields empty. On any error the record is not returned.
template <class T>
[[nodiscard]] Result<T> ParseJsonFile(const std::string& path) {
  auto text = ReadJsonFileText(path);
  if (!text) return std::unexpected(text.error());
  try {
    auto j = nlohmann::json::parse(*text);
    T record{};
    from_json(j, record);
    return record;
  } catch (const std::exception& e) {
    return Fail("invalid JSON in {}: {}", path, Error(e.what()));
  }
}

// True exactly when the path's status can be read.
[[nodiscard]] bool FileExists(const std::string& path);

// Sets `field` from j[key] when present and not null; a wrong type throws.
template <class T>
void JsonField(const nlohmann::json& j, const char* key, T& field) {
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "expected a JSON object", &j);
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) it->get_to(field);
}

}  // namespace vx
