/*
 * Turns channel payloads into command messages and works out which command a message asks for.
 * parseMessage gets the text, a module name to look for and a receipt time; a payload with
 * commandData is taken as a full envelope, and another is read as the command itself and
 * completed. CommandToRun then looks at a finished command and unwraps the dispatcher form. Both
 * are driven by tables, and arguments are compared through ValueToJson.
 */
#include "pkg/channel/message_parse.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vx {
namespace {

// Passed in as the receipt time, so a message without sentAt gets a value the test can name.
constexpr int64_t kNow = 1714560000;

TEST(ParseMessageTest, CompletesShortFormsAndKeepsEnvelopes) {
  struct Case {
    std::string name;
    std::string payload;
    std::string find;  // findModuleName
    std::string module;
    std::string className;
    ValueList args;
    int64_t sentAt;
  } cases[] = {
      {"short form gets the ending",
       R"({"id":"1","moduleName":"ProcessAnalysis","className":"Status"})",
       "",
       "ProcessAnalysis",
       "StatusCommand",
       {},
       kNow},
      {"ending not doubled",
       R"({"moduleName":"ProcessAnalysis","className":"StatusCommand","args":[1]})",
       "",
       "ProcessAnalysis",
       "StatusCommand",
       {1.0},
       kNow},
      {"short name", R"({"moduleName":"M","className":"Go"})", "", "M", "GoCommand", {}, kNow},
      {"backslashes trimmed",
       R"({"moduleName":"M","className":"\\App\\StatusCommand\\"})",
       "",
       "M",
       "App\\StatusCommand",
       {},
       kNow},
      {"trailing backslash before the ending",
       R"({"moduleName":"M","className":"Status\\"})",
       "",
       "M",
       "StatusCommand",
       {},
       kNow},
      {"re-targeted on the shared channel",
       R"({"moduleName":"System","className":"ReloadConfig","args":[["ProcessAnalysis",1],"x"]})",
       "ProcessAnalysis",
       "ProcessAnalysis",
       "ReloadConfigCommand",
       {},
       kNow},
      {"plain text first argument is no match",
       R"({"moduleName":"System","className":"ReloadConfig","args":["ProcessAnalysis"]})",
       "ProcessAnalysis",
       "System",
       "ReloadConfigCommand",
       {"ProcessAnalysis"},
       kNow},
      {"first element not text",
       R"({"moduleName":"System","className":"X","args":[[1,"ProcessAnalysis"]]})",
       "ProcessAnalysis",
       "System",
       "XCommand",
       {ValueList{1.0, "ProcessAnalysis"}},
       kNow},
      {"exact comparison",
       R"({"moduleName":"System","className":"X","args":[["processanalysis"]]})",
       "ProcessAnalysis",
       "System",
       "XCommand",
       {ValueList{"processanalysis"}},
       kNow},
      {"no module to find",
       R"({"moduleName":"System","className":"X","args":[["ProcessAnalysis"]]})",
       "",
       "System",
       "XCommand",
       {ValueList{"ProcessAnalysis"}},
       kNow},
      {"envelope used unchanged",
       R"({"commandData":{"id":"7","moduleName":"System","className":"status\\","args":[["ProcessAnalysis"]]},)"
       R"("metadata":{"k":"v"},"sentAt":99,"retryAttempts":3})",
       "ProcessAnalysis",
       "System",
       "status\\",
       {ValueList{"ProcessAnalysis"}},
       99},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = parseMessage(c.payload, c.find, kNow);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->Data.ModuleName, c.module);
    EXPECT_EQ(m->Data.ClassName, c.className);
    EXPECT_EQ(ValueToJson(m->Data.Args), ValueToJson(c.args));
    EXPECT_EQ(m->SentAt, c.sentAt);
  }

  auto env = parseMessage(
      R"({"commandData":{"moduleName":"M","className":"C"},"metadata":{"k":"v"},"retryAttempts":3})", "", kNow);
  ASSERT_TRUE(env);
  EXPECT_EQ(env->Metadata, nlohmann::json({{"k", "v"}}));
  EXPECT_EQ(env->RetryAttempts, 3);
  // In a short form the top level is the command, so retryAttempts 4 lands in Data while the
  // envelope keeps 0 and an empty metadata object.
  auto shortForm = parseMessage(R"({"id":"9","moduleName":"M","className":"C","retryAttempts":4})", "", kNow);
  ASSERT_TRUE(shortForm);
  EXPECT_EQ(shortForm->Metadata, nlohmann::json::object());
  EXPECT_EQ(shortForm->RetryAttempts, 0);
  EXPECT_EQ(shortForm->Data.RetryAttempts, 4);
  EXPECT_EQ(shortForm->Data.Id, "9");
}

TEST(ParseMessageTest, RefusesPayloadsThatDoNotDecode) {
  // Covers text that is no JSON, JSON that is no object, and objects with a member of the wrong
  // type, both at the top and inside commandData.
  for (const std::string payload :
       {"not json", "", "[1,2]", "\"text\"", R"({"commandData":5})", R"({"className":5})", R"({"args":{}})",
        R"({"sentAt":"now"})", R"({"commandData":{"moduleName":"M","args":7}})", R"({"moduleName":"M")"}) {
    EXPECT_FALSE(parseMessage(payload, "ProcessAnalysis", kNow)) << payload;
  }
  // Refused before the arguments are converted (which recurses).
  const auto nested = [](int depth) {
    // A depth of 2 gives "args":[[]]; the surrounding object adds one more level.
    return R"({"moduleName":"M","className":"C","args":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  // 400 nested arrays stay below the limit of 512 named in the message.
  EXPECT_TRUE(parseMessage(nested(400), "", kNow));
  auto deep = parseMessage(nested(100000), "", kNow);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "json: nested deeper than 512 levels");
}

TEST(CommandToRunTest, UnwrapsTheDispatcherFormOnly) {
  // For the dispatcher's class name the three arguments are module name, command name and argument
  // list: ["ProcessAnalysis","GetModuleConfig",[]] becomes ProcessAnalysis.GetModuleConfigCommand.
  // Further arguments are ignored, while a missing or wrongly typed one makes the command an
  // error.
  struct Case {
    std::string name;
    std::string className;
    ValueList args;
    std::string module;  // of the command to run; empty: not dispatchable
    std::string command;
    ValueList commandArgs;
  } cases[] = {
      {"ordinary command unchanged",
       "StatusCommand",
       {"ProcessAnalysis", "Go", ValueList{}},
       "System",
       "StatusCommand",
       {"ProcessAnalysis", "Go", ValueList{}}},
      {"dispatcher gets the ending",
       "ModuleCommandDispatcherCommand",
       {"ProcessAnalysis", "GetModuleConfig", ValueList{}},
       "ProcessAnalysis",
       "GetModuleConfigCommand",
       {}},
      {"ending not doubled, extra arguments ignored",
       "ModuleCommandDispatcherCommand",
       {"ProcessAnalysis", "StatusCommand", ValueList{"a", 2.0}, "extra"},
       "ProcessAnalysis",
       "StatusCommand",
       {"a", 2.0}},
      // Completed short forms already end in "Command"; only the exact name dispatches.
      {"other spelling is an ordinary command",
       "moduleCommandDispatcherCommand",
       {"ProcessAnalysis", "Go", ValueList{}},
       "System",
       "moduleCommandDispatcherCommand",
       {"ProcessAnalysis", "Go", ValueList{}}},
      {"no arguments", "ModuleCommandDispatcherCommand", {}, "", "", {}},
      {"no argument list", "ModuleCommandDispatcherCommand", {"ProcessAnalysis", "Status"}, "", "", {}},
      {"command name not text", "ModuleCommandDispatcherCommand", {"ProcessAnalysis", 1.0, ValueList{}}, "", "", {}},
      {"module name not text",
       "ModuleCommandDispatcherCommand",
       {ValueList{"ProcessAnalysis"}, "Status", ValueList{}},
       "",
       "",
       {}},
      {"argument list not a list", "ModuleCommandDispatcherCommand", {"ProcessAnalysis", "Status", "x"}, "", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommandData data;
    data.Id = "7";
    // Differs from the module in the dispatcher arguments, so the result shows which of the two
    // was used.
    data.ModuleName = "System";
    data.ClassName = c.className;
    data.Args = c.args;
    auto command = CommandToRun(data);
    // An empty module marks a row that must be refused; the message is the same whichever argument
    // is wrong.
    if (c.module.empty()) {
      ASSERT_FALSE(command);
      EXPECT_EQ(command.error().message(),
                "invalid arguments for ModuleCommandDispatcherCommand: expected module name, command name and "
                "argument list");
      continue;
    }
    ASSERT_TRUE(command) << command.error().message();
    // The id of the outer command is carried over, so later log lines can be matched to the
    // message received.
    EXPECT_EQ(command->Id, "7");
    EXPECT_EQ(command->ModuleName, c.module);
    EXPECT_EQ(command->ClassName, c.command);
    EXPECT_EQ(ValueToJson(command->Args), ValueToJson(c.commandArgs));
  }
}

}  // namespace
}  // namespace vx
