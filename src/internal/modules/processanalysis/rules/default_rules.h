#pragma once
// The rule set shipped with the daemon. Without a rules file nothing is
// decided, and the rules server may be unreachable for a long time (or never
// configured): these rules keep the daemon useful until its first download.

#include <string>
#include <string_view>

#include "pkg/util/error.h"

namespace vx::processanalysis {

// JSON text of the built-in rules file.
[[nodiscard]] std::string_view DefaultRulesJson();

// Writes the built-in rules to `rulesPath` when no file of that name exists
// (never over a file, never through a symbolic link). Ok when a file was
// already there.
[[nodiscard]] Status WriteDefaultRulesIfMissing(const std::string& rulesPath);

}  // namespace vx::processanalysis
