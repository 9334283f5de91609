#pragma once
// Pure helpers for merging downloaded configuration files: parsing one JSON
// object and dropping the entries the service marks with "!".

#include <string_view>

#include <nlohmann/json.hpp>

#include "pkg/util/error.h"

namespace vx {

// Parses `text` as exactly one JSON object; the parser's message on failure.
[[nodiscard]] Result<nlohmann::json> ParseJsonObject(std::string_view text);

// True when "!" appears in a text value, or in any key or text value nested
// inside an object or list. Numbers, booleans and null never hold it.
[[nodiscard]] bool ContainsBang(const nlohmann::json& value);

// A copy of `object` without the top-level entries whose key or value holds "!".
// A value that is not an object gives an empty object.
[[nodiscard]] nlohmann::json DropBangEntries(const nlohmann::json& object);

}  // namespace vx
