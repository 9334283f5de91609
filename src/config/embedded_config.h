#pragma once
// Default configuration texts compiled into the program, one per module name.

#include <map>
#include <string>
#include <string_view>

namespace vx {

// Module name to the JSON text written as its configuration file on first start.
[[nodiscard]] std::map<std::string, std::string> GetEmbeddedConfigs();

}  // namespace vx
