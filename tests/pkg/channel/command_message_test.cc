/*
 * Decodes a command envelope and encodes its command again, checking which fields survive and
 * which payloads are refused.
 */
#include "pkg/channel/command_message.h"

#include <gtest/gtest.h>

namespace vx {
namespace {

TEST(CommandMessage, DecodeAndEncode) {
  auto m = ParseCommandMessage(
      R"({"commandData":{"id":"9","moduleName":"ProcessAnalysis","className":"StatusCommand","args":[1,"x",null,[2]],"extra":1},"sentAt":5})");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Data.ClassName, "StatusCommand");
  ASSERT_EQ(m->Data.Args.size(), 4u);
  EXPECT_TRUE(m->Data.Args[0].Is<double>());
  EXPECT_EQ(m->SentAt, 5);
  // The unknown member extra is dropped, the absent methodName and retryAttempts come out as an
  // empty string and 0, and numbers are held as doubles, so 1 is written as 1.0.
  EXPECT_EQ(
      EncodeCommandData(m->Data).dump(),
      R"({"id":"9","moduleName":"ProcessAnalysis","className":"StatusCommand","methodName":"","args":[1.0,"x",null,[2.0]],"retryAttempts":0})");
  EXPECT_FALSE(ParseCommandMessage(R"({"commandData":{"moduleName":5}})"));
  EXPECT_FALSE(ParseCommandMessage("not json"));
  EXPECT_FALSE(ParseCommandMessage("[1]"));
}

}  // namespace
}  // namespace vx
