/*
 * Checks how signature requests are turned into a command line for an external tool, and how the
 * tool's output and exit status become a result. The tests share a fixture that points the object
 * under test at a scripted fake, so no real scanner runs. A test sets the reply with Answer before
 * making the call, then inspects the recorded arguments or the captured log. One creation method
 * reports a bool and explains itself in the log, while the publishing one returns the tool's
 * output or an error.
 */
#include "internal/modules/processanalysis/incidents/signature.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/modules/processanalysis/incidents/fake_vantrixocli.h"
#include "pkg/common/files.h"
#include "support/test_util.h"

namespace vx::processanalysis {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using vx::testing::LogCapture;
using vx::testing::TempDir;

TEST(GenerateRandomStringTest, DrawsFromDigitsAndLetters) {
  EXPECT_THAT(generateRandomString(15), MatchesRegex("[0-9a-zA-Z]{15}"));
  EXPECT_EQ(generateRandomString(0), "");
  EXPECT_EQ(generateRandomString(-3), "");
}

class SignatureTest : public ::testing::Test {
 protected:
  // Declaration order matters: cli_ is built from dir_, and signature_ takes its path from cli_.
  TempDir dir_;
  vx::testing::FakeVantrixoCli cli_{dir_};
  Signature signature_{cli_.path(), DefaultRunner()};
  LogCapture log_;
};

TEST_F(SignatureTest, CreateSignaturePassesTheOptionsInOrder) {
  cli_.Answer("Signature created.\n");
  EXPECT_TRUE(signature_.CreateSignature("/home/u/public_html/x.php"));
  const auto calls = cli_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].size(), 6u);
  EXPECT_EQ(calls[0][0], "--module=MalwareDetection");
  EXPECT_EQ(calls[0][1], "--create-signature");
  EXPECT_EQ(calls[0][2], "--non-interactive");
  EXPECT_EQ(calls[0][3], "--generated-by=ProcessAnalysis");
  // The suffix is random, so only its alphabet and length can be checked.
  EXPECT_THAT(calls[0][4], MatchesRegex("--name=proc_analyzer_[0-9a-zA-Z]{15}"));
  EXPECT_EQ(calls[0][5], "--path=/home/u/public_html/x.php");
  EXPECT_TRUE(log_.Contains(" Signature created."));
  EXPECT_TRUE(log_.Contains("Vantrixo signature created for: /home/u/public_html/x.php"));
}

TEST_F(SignatureTest, ToolAnswersDecideTheOutcome) {
  struct Case {
    std::string output;
    int status;
    bool created;
    std::vector<std::string> expectedLines;
  };
  // Exit status alone does not decide: the first two rows exit with 0 yet fail because of their
  // text, while empty output with status 0 succeeds.
  const std::vector<Case> cases{
      {"line one\nSignature already created!\n",
       0,
       false,
       {" line one", " Signature already created!", "Error: creating Vantrixo signature, signature already exists.."}},
      {"Error creating new signature: db locked",
       0,
       false,
       {" Error creating new signature: db locked", "Error: creating Vantrixo signature, signature already exists.."}},
      {"", 0, true, {"Vantrixo signature created for: /f.php"}},
      {"boom: cannot read\n", 1, false, {"Error: executing vantrixocli: boom: cannot read"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    // Hides the fixture's log_ so each row counts only its own lines; the first two rows expect
    // the same error line, which one shared capture would hold twice.
    LogCapture log;
    cli_.Answer(c.output, c.status);
    EXPECT_EQ(signature_.CreateSignature("/f.php"), c.created);
    for (const auto& line : c.expectedLines) EXPECT_EQ(log.Count(line), 1) << line;
    EXPECT_FALSE(log.Contains("exit status"));
  }
}

TEST_F(SignatureTest, MissingToolIsAFailureThatSaysWhy) {
  Signature missing((dir_ / "nowhere/vantrixocli").string(), DefaultRunner());
  EXPECT_FALSE(missing.CreateSignature("/f.php"));
  EXPECT_TRUE(log_.Contains("Error: executing vantrixocli: "));
  EXPECT_FALSE(missing.CreatePublishedSignature("/f"));
}

TEST_F(SignatureTest, PublishedSignatureIsNamedAfterThePathHash) {
  cli_.Answer("published\n");
  auto out = signature_.CreatePublishedSignature("/home/u/bin/miner");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "published\n");
  ASSERT_EQ(cli_.Calls().size(), 1u);
  // The name is derived from the path text, so unlike the random one it can be compared exactly.
  EXPECT_THAT(cli_.Calls()[0],
              ElementsAre("--module=MalwareDetection", "--create-signature", "--path=/home/u/bin/miner",
                          "--non-interactive", "--name=ProcessAnalysis." + Md5HashFromByte("/home/u/bin/miner"),
                          "--generated-by=ProcessAnalysis", "--force-md5", "--publish"));

  // On a non-zero exit the error carries the status, not the printed "denied".
  cli_.Answer("denied\n", 2);
  auto failed = signature_.CreatePublishedSignature("/home/u/bin/miner");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "exit status 2");
}

}  // namespace
}  // namespace vx::processanalysis
