#pragma once
// The validation rules file (rules.json): an ordered list of regular
// expressions over the process title, each with an action. Loading is a pure
// function over the file's bytes so that it can be fuzzed and shared by the
// loader and the updater's check of a downloaded file.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/util/config_check.h"
#include "pkg/util/error.h"

namespace re2 {
class RE2;
}

namespace vx::processanalysis {

inline constexpr char kActionSkip[] = "skip";
inline constexpr char kActionExtractPath[] = "extract_path";
inline constexpr char kRuleTypeValidating[] = "validating";

struct Rule {
  std::string Name;
  std::string Description;
  std::string Regex;
  std::string Action;  // "skip" or "extract_path"; anything else never decides
  int64_t PathCaptureGroup = 0;
  bool ValidatePathExists = false;
  // Set by the loader; shared so that copies of a rule handed to callers stay cheap.
  std::shared_ptr<const re2::RE2> CompiledRegex;
  std::string Type;
};

struct ValidationRules {
  std::vector<Rule> rules;
};

// Missing or null keys leave a field empty, unknown keys are ignored; a key of
// the wrong type fails the whole file.
void from_json(const nlohmann::json& j, Rule& r);
void from_json(const nlohmann::json& j, ValidationRules& v);
// The keys of the rules file and their types; from_json reads the same keys.
[[nodiscard]] const ObjectSchema& RulesFileSchema();
// Keys in alphabetical order (the status output); no compiled expression.
void to_json(nlohmann::ordered_json& j, const Rule& r);

// Decodes the rules file.
[[nodiscard]] Result<ValidationRules> ParseValidationRules(std::string_view bytes);

// Compiles every rule's expression, in file order. A rule whose expression does
// not compile is logged and left out; the others keep their order.
[[nodiscard]] std::vector<Rule> CompileRules(std::vector<Rule> rules);

// Parse and compile in one go.
struct RulesLoad {
  std::vector<Rule> rules;          // the compiled rules, in file order
  std::optional<Error> parseError;  // the bytes are not a rules file
  bool noneCompiled = false;        // the file held rules, but none compiled
};
[[nodiscard]] RulesLoad LoadRules(std::string_view bytes);

}  // namespace vx::processanalysis
