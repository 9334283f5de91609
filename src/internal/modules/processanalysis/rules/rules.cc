/*
 * Turns the bytes of a rules file into compiled rules, in two steps that treat mistakes
 * differently. ParseValidationRules decodes the JSON through the from_json functions, where one
 * value of the wrong type throws and fails the whole file; CompileRules then drops just the rules
 * whose expression is faulty. LoadRules runs both and reports which step left nothing to use. The
 * key tables serve the decoder and RulesFileSchema alike, which keeps the two in step.
 */
#include "internal/modules/processanalysis/rules/rules.h"

#include <limits>

#include <glog/logging.h>
#include <re2/re2.h>

namespace vx::processanalysis {
namespace {

using nlohmann::json;

// The exception derives from json::exception, so ParseValidationRules catches it and returns its
// text as the error. A number under "regex" reads: "regex" must be a string, not number.
[[noreturn]] void WrongType(const json& j, const char* key, const char* want) {
  throw json::type_error::create(302, fmt::format("\"{}\" must be {}, not {}", key, want, j.type_name()), &j);
}

// Null counts as absent.
const json* Member(const json& j, const char* key) {
  // The pointer returned leads into j and is valid only as long as j is.
  auto it = j.find(key);
  return it == j.end() || it->is_null() ? nullptr : &*it;
}

// Leaves out as it was when the key is absent or null; the same holds for ReadInt and ReadBool, so
// the defaults of Rule survive.
void ReadString(const json& j, const char* key, std::string& out) {
  if (const json* v = Member(j, key)) {
    if (!v->is_string()) WrongType(*v, key, "a string");
    out = v->get<std::string>();
  }
}

void ReadInt(const json& j, const char* key, int64_t& out) {
  if (const json* v = Member(j, key)) {
    // Must be asked first, because is_number_integer is true for unsigned values too. Without the
    // range check 9223372036854775808, one above the int64_t maximum, would turn negative. A value
    // such as 1.0 is a float and is refused below.
    if (v->is_number_unsigned()) {
      const auto u = v->get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) WrongType(*v, key, "a 64-bit integer");
      out = static_cast<int64_t>(u);
    } else if (v->is_number_integer()) {
      out = v->get<int64_t>();
    } else {
      WrongType(*v, key, "an integer");
    }
  }
}

void ReadBool(const json& j, const char* key, bool& out) {
  if (const json* v = Member(j, key)) {
    if (!v->is_boolean()) WrongType(*v, key, "true or false");
    out = v->get<bool>();
  }
}

// The keys of a rule, read by from_json and checked by RulesFileSchema from
// these tables.
struct RuleTextKey {
  const char* key;
  std::string Rule::* field;
};
// An entry here is both decoded and known to the schema; to_json names its keys itself and needs
// its own line.
constexpr RuleTextKey kRuleTextKeys[] = {{"name", &Rule::Name},
                                         {"description", &Rule::Description},
                                         {"regex", &Rule::Regex},
                                         {"action", &Rule::Action},
                                         {"type", &Rule::Type}};
constexpr char kRulesKey[] = "rules";
constexpr char kRuleCaptureGroupKey[] = "path_capture_group";
constexpr char kRuleValidatePathKey[] = "validate_path_exists";

}  // namespace

void from_json(const json& j, Rule& r) {
  // Clears what a reused object held. A null entry in the list thus becomes a default rule and
  // keeps its place, so the positions of later rules do not shift.
  r = Rule{};
  if (j.is_null()) return;
  if (!j.is_object()) WrongType(j, "rule", "an object");
  for (const auto& k : kRuleTextKeys) ReadString(j, k.key, r.*k.field);
  ReadInt(j, kRuleCaptureGroupKey, r.PathCaptureGroup);
  ReadBool(j, kRuleValidatePathKey, r.ValidatePathExists);
}

const ObjectSchema& RulesFileSchema() {
  // Built once, on the first call; the language makes this initialisation safe between threads.
  static const ObjectSchema schema = [] {
    auto rule = std::make_shared<ObjectSchema>();
    rule->nullIsAbsent = true;
    for (const auto& k : kRuleTextKeys) rule->keys.push_back({.key = k.key, .kind = ValueKind::Text});
    rule->keys.push_back({.key = kRuleCaptureGroupKey, .kind = ValueKind::Integer});
    rule->keys.push_back({.key = kRuleValidatePathKey, .kind = ValueKind::Bool});
    ObjectSchema s;
    s.nullIsAbsent = true;
    s.keys.push_back({.key = kRulesKey, .kind = ValueKind::ObjectList, .nested = rule});
    return s;
  }();
  return schema;
}

void from_json(const json& j, ValidationRules& v) {
  // Without this, decoding into a used object would add to its old rules. A null document or a
  // missing list then gives an empty rule set, not an error.
  v.rules.clear();
  if (j.is_null()) return;
  if (!j.is_object()) WrongType(j, "rules file", "an object");
  const json* rules = Member(j, kRulesKey);
  if (rules == nullptr) return;
  if (!rules->is_array()) WrongType(*rules, "rules", "an array");
  v.rules.reserve(rules->size());
  for (const auto& item : *rules) v.rules.push_back(item.get<Rule>());
}

// ordered_json keeps the order of insertion, so the order of these lines is the order of the
// output.
void to_json(nlohmann::ordered_json& j, const Rule& r) {
  j = nlohmann::ordered_json::object();
  j["action"] = r.Action;
  j["description"] = r.Description;
  j["name"] = r.Name;
  j["path_capture_group"] = r.PathCaptureGroup;
  j["regex"] = r.Regex;
  j["type"] = r.Type;
  j["validate_path_exists"] = r.ValidatePathExists;
}

Result<ValidationRules> ParseValidationRules(std::string_view bytes) {
  try {
    // Both malformed JSON and the type errors thrown by from_json end in the catch below.
    return json::parse(bytes).get<ValidationRules>();
  } catch (const json::exception& e) {
    return Fail("{}", e.what());
  }
}

std::vector<Rule> CompileRules(std::vector<Rule> rules) {
  RE2::Options opts;
  opts.set_log_errors(false);
  std::vector<Rule> out;
  out.reserve(rules.size());
  for (auto& r : rules) {
    auto re = std::make_shared<const RE2>(r.Regex, opts);
    // RE2 reports a bad expression through ok() and does not throw; its own logging is off because
    // the message below also names the rule.
    if (!re->ok()) {
      LOG(INFO) << fmt::format("Failed to compile regex for rule '{}': {}. Skipping rule.", r.Name, re->error());
      continue;
    }
    r.CompiledRegex = std::move(re);
    out.push_back(std::move(r));
  }
  return out;
}

RulesLoad LoadRules(std::string_view bytes) {
  RulesLoad load;
  auto parsed = ParseValidationRules(bytes);
  if (!parsed) {
    load.parseError = parsed.error();
    return load;
  }
  // Read before the move, which takes the rules out of parsed. Three rules of which none compiles
  // set noneCompiled; a file without rules does not.
  const bool held = !parsed->rules.empty();
  load.rules = CompileRules(std::move(parsed->rules));
  load.noneCompiled = held && load.rules.empty();
  return load;
}

}  // namespace vx::processanalysis
