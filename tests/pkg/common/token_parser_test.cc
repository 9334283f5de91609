/*
 * Pins how a JWT is taken apart. A token made by the test helper must come back as readable header
 * and payload fields, and a malformed one must fail with an error that tells which step broke. The
 * base64 decoder is also tested alone, on inputs it must accept and inputs it must refuse.
 */
#include "pkg/common/token_parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/central_standin.h"

namespace vx {
namespace {

using ::testing::HasSubstr;

TEST(TokenParserTest, ReadsHeaderAndPayloadOfAnIssuedToken) {
  const std::string token = testing::CentralStandin::MakeToken({{"serverId", 4711}, {"license", "K"}});
  auto parts = Parser::Parse(token);
  ASSERT_TRUE(parts) << parts.error().message();
  EXPECT_EQ(parts->Header["typ"], "JWT");
  EXPECT_EQ(parts->Payload["serverId"], 4711);
  EXPECT_EQ(parts->Payload["license"], "K");
}

TEST(TokenParserTest, RefusesMalformedTokens) {
  const std::string good = testing::CentralStandin::MakeToken({{"serverId", 1}});
  // A valid header in every case but the empty token makes the failure come from the segment count
  // or the payload: header + ".e30" has two segments, good + ".x" has four.
  const std::string header = good.substr(0, good.find('.'));
  struct Case {
    std::string token;
    std::string error;  // substring
  } cases[] = {
      {header + ".e30", "Invalid JWT format"},       {good + ".x", "Invalid JWT format"}, {"", "Invalid JWT format"},
      {header + ".bm90IGpzb24.sig", "parse error"},   // "not json"
      {header + ".WzEsMl0.sig", "cannot unmarshal"},  // [1,2]
      {header + ".e30*.sig", "illegal base64 data"},
  };
  for (const auto& c : cases) {
    auto r = Parser::Parse(c.token);
    ASSERT_FALSE(r) << c.token;
    EXPECT_THAT(r.error().message(), HasSubstr(c.error)) << c.token;
  }
  // The signature is never examined.
  EXPECT_TRUE(Parser::Parse(header + ".e30."));
}

// Both alphabets decode, so "-_8" and "+/8" give the same two bytes. "QR" is refused because its
// last four bits are 0001; in "QQ" they are 0000.
TEST(TokenParserTest, UrlSafeBase64Decoding) {
  struct Case {
    std::string in;
    std::optional<std::string> out;  // nullopt: refused
  } cases[] = {
      {"eyJzZXJ2ZXJJZCI6MX0", R"({"serverId":1})"},
      {"YWJjZGVmZw", "abcdefg"},  // length 10: two "=" appended
      {"YWJjZA", "abcd"},
      {"YWJj", "abc"},
      {"YWJjZA==", "abcd"},  // padded input is taken as is
      {"-_8", "\xfb\xff"},
      {"+/8", "\xfb\xff"},
      {"", ""},
      {"YWJjZ", std::nullopt},  // remainder 1
      {"YW Jj", std::nullopt},
      {"YQ=A", std::nullopt},
      {"QR", std::nullopt},  // stray bits after the last byte
      {"QQ", "A"},
  };
  for (const auto& c : cases) {
    auto r = urlsafeB64Decode(c.in);
    if (c.out) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().message();
      EXPECT_EQ(*r, *c.out) << c.in;
    } else {
      EXPECT_FALSE(r) << c.in;
    }
  }
}

}  // namespace
}  // namespace vx
