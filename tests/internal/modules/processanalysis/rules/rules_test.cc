/*
 * Checks the two steps that turn a rules file into usable rules. ParseValidationRules decodes the
 * JSON into rules or returns an error, and LoadRules goes on to compile each expression with RE2,
 * dropping those that fail. The flags of LoadRules keep a file that cannot be parsed apart from
 * one whose rules all fail to compile.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "internal/modules/processanalysis/rules/rules.h"

namespace vx::processanalysis {
namespace {

TEST(RulesFileTest, DecodesRulesWithEmptyDefaults) {
  // Unknown keys are ignored and a null value leaves its field at the default. A null entry still
  // counts as a rule, so three come out.
  auto parsed = ParseValidationRules(R"j({"version": 3, "rules": [
    {"name": "php-script", "description": "d", "regex": "php (\\S+)", "action": "extract_path",
     "path_capture_group": 1, "validate_path_exists": true, "type": "script", "extra": [1]},
    {"regex": "x", "type": null},
    null
  ]})j");
  ASSERT_TRUE(parsed) << parsed.error();
  ASSERT_EQ(parsed->rules.size(), 3u);
  const Rule& r = parsed->rules[0];
  EXPECT_EQ(r.Name, "php-script");
  EXPECT_EQ(r.Description, "d");
  EXPECT_EQ(r.Regex, "php (\\S+)");
  EXPECT_EQ(r.Action, "extract_path");
  EXPECT_EQ(r.PathCaptureGroup, 1);
  EXPECT_TRUE(r.ValidatePathExists);
  EXPECT_EQ(r.Type, "script");
  EXPECT_EQ(parsed->rules[1].Name, "");
  EXPECT_EQ(parsed->rules[1].PathCaptureGroup, 0);
  EXPECT_FALSE(parsed->rules[1].ValidatePathExists);
  EXPECT_EQ(parsed->rules[2].Regex, "");

  EXPECT_TRUE(ParseValidationRules("{}")->rules.empty());
  EXPECT_TRUE(ParseValidationRules("null")->rules.empty());
}

TEST(RulesFileTest, RefusesFilesOfTheWrongShape) {
  // A capture group must be a whole number in range: 1.5 is refused, and so is 2^64 - 1, which
  // exceeds a signed 64-bit integer.
  for (const char* bad :
       {"", "[]", "{\"rules\": {}}", "{\"rules\": [1]}", "{\"rules\": [{\"name\": 5}]}",
        "{\"rules\": [{\"path_capture_group\": 1.5}]}", "{\"rules\": [{\"path_capture_group\": 18446744073709551615}]}",
        "{\"rules\": [{\"validate_path_exists\": 1}]}", "{\"rules\": []} trailing"}) {
    EXPECT_FALSE(ParseValidationRules(bad)) << bad;
  }
}

TEST(RulesFileTest, LoadRulesCompilesInFileOrder) {
  // The repeat a{2,1} has its minimum above its maximum, so "bad" is dropped and "c" moves up to
  // index 1.
  auto load = LoadRules(R"j({"rules":[{"name":"a","regex":"a(b)"},{"name":"bad","regex":"a{2,1}"},
                                     {"name":"c","regex":"(?P<p>c)"}]})j");
  EXPECT_FALSE(load.parseError);
  EXPECT_FALSE(load.noneCompiled);
  ASSERT_EQ(load.rules.size(), 2u);
  EXPECT_EQ(load.rules[0].Name, "a");
  EXPECT_EQ(load.rules[1].Name, "c");
  ASSERT_NE(load.rules[1].CompiledRegex, nullptr);
  EXPECT_EQ(load.rules[1].CompiledRegex->NumberOfCapturingGroups(), 1);

  EXPECT_TRUE(LoadRules(R"j({"rules":[{"regex":"(?=x)"}]})j").noneCompiled);  // look-ahead is not RE2
  // With no rules there was nothing to fail, so an empty list does not set the flag.
  EXPECT_FALSE(LoadRules(R"j({"rules":[]})j").noneCompiled);
  EXPECT_TRUE(LoadRules("{").parseError);
}

TEST(RulesFileTest, StatusFormHasSortedKeysAndNoCompiledExpression) {
  auto rules = LoadRules(R"j({"rules":[{"name":"n","regex":"r","action":"skip","type":"t"}]})j").rules;
  // An ordered_json keeps keys in the order of insertion, so the sorted order checked here comes
  // from the conversion itself.
  nlohmann::ordered_json j = rules.at(0);
  EXPECT_EQ(j.dump(), R"j({"action":"skip","description":"","name":"n","path_capture_group":0,"regex":"r","type":"t",)j"
                      R"j("validate_path_exists":false})j");
}

}  // namespace
}  // namespace vx::processanalysis
