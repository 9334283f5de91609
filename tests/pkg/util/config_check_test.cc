/*
 * Checks how configuration text is compared with a schema and how the outcome is tracked over
 * time. CheckJsonText walks the parsed JSON along the schema and returns problems with a path, a
 * severity and a message, and NearestKnownKey supplies the suggestion for an unknown key.
 * ConfigHealth is tested apart from them, with hand-made problems: it remembers the problems and
 * load failures of a file between calls, so its test depends on the order of the steps.
 */
#include "pkg/util/config_check.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vx {
namespace {

// A schema shaped like the daemon's files: a switch and a list in an object,
// a list of objects with a whole number, text at the top.
const ObjectSchema& Schema() {
  // Built on the first call and shared by the tests afterwards, so the returned reference stays
  // valid.
  static const ObjectSchema schema = [] {
    auto core = std::make_shared<ObjectSchema>();
    core->keys.push_back({.key = "module_enabled", .kind = ValueKind::Switch});
    // The whenWrong text is appended after the semicolon when the value is not a list. The check
    // runs on elements that are text, and a non-empty result becomes the problem message: in ["a",
    // 2, ""] element 1 fails on its type and element 2 on this check.
    core->keys.push_back(
        {.key = "excluded_users",
         .kind = ValueKind::TextList,
         .whenWrong = "read as an empty list",
         .check = [](const nlohmann::json& v) -> std::string { return v.get<std::string>().empty() ? "empty" : ""; }});
    auto rule = std::make_shared<ObjectSchema>();
    // Lets a rule carry "regex": null without a problem. The top-level schema leaves this unset,
    // so "reportOnly": null is reported as a wrong type.
    rule->nullIsAbsent = true;
    rule->keys.push_back({.key = "regex", .kind = ValueKind::Text});
    rule->keys.push_back({.key = "path_capture_group", .kind = ValueKind::Integer});
    ObjectSchema s;
    s.keys.push_back({.key = "core", .kind = ValueKind::Object, .nested = core});
    s.keys.push_back({.key = "rules", .kind = ValueKind::ObjectList, .nested = rule});
    s.keys.push_back({.key = "reportOnly", .kind = ValueKind::Bool});
    return s;
  }();
  return schema;
}

// Puts the severity in front of each problem's text, so one string comparison covers severity,
// path and message.
std::vector<std::string> Texts(const std::string& json) {
  std::vector<std::string> out;
  for (const auto& p : CheckJsonText(json, Schema())) out.push_back((p.error() ? "E " : "W ") + p.Text());
  return out;
}

TEST(ConfigCheck, EachMistakeIsNamedWithItsPath) {
  struct Case {
    const char* json;
    std::vector<std::string> problems;
  };
  // Each row lists the exact problems in the order they are returned; an empty list means the text
  // is accepted. For a switch, 1 and 1.0 pass, the text "1" is a warning because it still reads as
  // 1, and 1.9 is an error although it is read as 1. List elements are numbered from 0, so the
  // second rule is rules[1].
  const std::vector<Case> cases = {
      {R"({"core": {"module_enabled": 1, "excluded_users": ["a"]}, "reportOnly": false})", {}},
      {R"({"report_only": true})", {"E report_only: unknown key, ignored; the nearest known key is \"reportOnly\""}},
      {R"({"core": {"exclude_users": []}})",
       {"E core.exclude_users: unknown key, ignored; the nearest known key is \"excluded_users\""}},
      // Under the wrong parent the suggestion gives the whole path.
      {R"({"excluded_users": []})",
       {"E excluded_users: unknown key, ignored; the nearest known key is \"core.excluded_users\""}},
      {R"({"rules": [{"regex": "x"}, {"regx": "y"}]})",
       {"E rules[1].regx: unknown key, ignored; the nearest known key is \"regex\""}},
      {R"({"core": {"excluded_users": "root"}})",
       {"E core.excluded_users: must be a list of text, not the text \"root\"; read as an empty list"}},
      {R"({"core": {"excluded_users": ["a", 2, ""]}})",
       {"E core.excluded_users[1]: must be text, not the number 2; read as \"2\"", "E core.excluded_users[2]: empty"}},
      // Switches as the configuration store reads them.
      {R"({"core": {"module_enabled": true}})",
       {"E core.module_enabled: must be the number 0 or 1, not true; read as off"}},
      {R"({"core": {"module_enabled": 1.9}})",
       {"E core.module_enabled: must be the number 0 or 1, not the number 1.9; read as 1 (on)"}},
      {R"({"core": {"module_enabled": "yes"}})",
       {"E core.module_enabled: must be the number 0 or 1, not the text \"yes\"; read as off"}},
      {R"({"core": {"module_enabled": "1"}})",
       {"W core.module_enabled: is the text \"1\", which is read as 1 (on); write the number"}},
      {R"({"core": {"module_enabled": 1.0}})", {}},
      {R"({"rules": [null, {"regex": null, "path_capture_group": 1.5}]})",
       {"E rules[1].path_capture_group: must be a whole number, not the number 1.5"}},
      {R"({"rules": {}})", {"E rules: must be a list of objects, not an object"}},
      {R"({"reportOnly": null})", {"E reportOnly: must be true or false, not null"}},
      {R"([1])", {"E must be one JSON object, not a list"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Texts(c.json), c.problems) << c.json;
  }
  const auto broken = CheckJsonText(R"({"core": )", Schema());
  ASSERT_EQ(broken.size(), 1u);
  EXPECT_EQ(broken[0].kind, ConfigProblem::Kind::Syntax);
  // Finding the prefix at position 0 is a starts-with test; the rest is the parser's own wording
  // and is left open.
  EXPECT_EQ(broken[0].message.rfind("not JSON: ", 0), 0u);
}

// The second argument is the path of the object holding the unknown key, with "rules[]" standing
// for an element of the list. A match in that same object comes back as the bare key, a match
// elsewhere as its full path, so "regex" at the top yields "rules[].regex".
TEST(ConfigCheck, NearestKeyIgnoresCaseAndSeparators) {
  EXPECT_EQ(NearestKnownKey(Schema(), "", "REPORT-ONLY"), "reportOnly");
  EXPECT_EQ(NearestKnownKey(Schema(), "core", "moduleEnabled"), "module_enabled");
  EXPECT_EQ(NearestKnownKey(Schema(), "rules[]", "path_capture"), "path_capture_group");
  EXPECT_EQ(NearestKnownKey(Schema(), "", "regex"), "rules[].regex");
}

TEST(ConfigHealth, ProblemsAreNewOnceAndFailuresAreCounted) {
  ConfigHealth h;
  const ConfigProblem a{ConfigProblem::Severity::Error, ConfigProblem::Kind::UnknownKey, "x", "unknown"};
  const ConfigProblem b{ConfigProblem::Severity::Warning, ConfigProblem::Kind::WrongType, "y", "text"};
  // SetProblems returns the problems that were not in the file's previous set: first a, then just
  // b, then nothing when the same set comes again. A caller can thus report a problem once.
  EXPECT_EQ(h.SetProblems("f", {a}).size(), 1u);
  EXPECT_EQ(h.SetProblems("f", {a, b}), std::vector<ConfigProblem>{b});
  EXPECT_TRUE(h.SetProblems("f", {a, b}).empty());
  EXPECT_EQ(h.Status()["problems"], nlohmann::json({"f: x: unknown", "f: y: text"}));

  // Problems alone, even one with Error severity, leave the configuration valid; a failed load is
  // what turns this false.
  EXPECT_TRUE(h.Status()["valid"].get<bool>());
  h.LoadFailed("f", "broken", "the built-in defaults", {});
  h.LoadFailed("f", "broken again", "the built-in defaults", {});
  EXPECT_TRUE(h.Failed("f"));
  // Both failures of the same file are counted, while its entry in the status shows the latest
  // error.
  EXPECT_EQ(h.loadFailures(), 2u);
  const auto s = h.Status();
  EXPECT_FALSE(s["valid"].get<bool>());
  EXPECT_EQ(s["failed"][0]["error"], "broken again");
  EXPECT_GT(s["failed"][0]["since"]["unix"].get<int64_t>(), 0);
  h.Loaded("f");
  EXPECT_FALSE(h.Failed("f"));
  // Loaded has cleared the failure, so there is nothing left to compare a change against.
  EXPECT_FALSE(h.ChangedSinceFailure("f"));
}

}  // namespace
}  // namespace vx
