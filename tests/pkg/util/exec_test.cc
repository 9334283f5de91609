#include "pkg/util/exec.h"

#include <gtest/gtest.h>

namespace vx {
namespace {

using namespace std::chrono_literals;

TEST(ProcessRunner, CapturesOutputAndStatus) {
  ProcessRunner r;
  auto ok = r.Run({"sh", "-c", "echo out; echo err >&2"});
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.out, "out\n");
  EXPECT_EQ(ok.err, "err\n");
  EXPECT_EQ(ok.exit_status, 0);

  ExecOptions combined;
  combined.combine_output = true;
  auto both = r.Run({"sh", "-c", "echo a; echo b >&2; exit 1"}, combined);
  EXPECT_EQ(both.out, "a\nb\n");
  ASSERT_TRUE(both.error);
  EXPECT_EQ(both.error->message(), "exit status 1");
  EXPECT_EQ(both.exit_status, 1);
}

TEST(ProcessRunner, ArgumentsAreWordsNotShell) {
  ProcessRunner r;
  auto res = r.Run({"printf", "%s|", "a b", "$(id)", "; rm -rf /"});
  EXPECT_EQ(res.out, "a b|$(id)|; rm -rf /|");
}

TEST(ProcessRunner, InputIsFed) {
  ProcessRunner r;
  ExecOptions o;
  o.input = std::string(200000, 'z');  // larger than a pipe buffer
  auto res = r.Run({"wc", "-c"}, o);
  EXPECT_EQ(res.out, "200000\n");
}

TEST(ProcessRunner, TimeLimitKillsTheWholeGroup) {
  ProcessRunner r;
  ExecOptions o;
  o.timeout = 300ms;
  const auto start = std::chrono::steady_clock::now();
  auto res = r.Run({"sh", "-c", "sleep 30 & sleep 30"}, o);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_TRUE(res.error);
  EXPECT_EQ(res.error->message(), "timed out after 300ms");
}

TEST(ProcessRunner, MissingProgram) {
  ProcessRunner r;
  auto res = r.Run({"no-such-program-vx"});
  ASSERT_TRUE(res.error);
  EXPECT_EQ(res.error->message(), "exec: \"no-such-program-vx\": executable file not found in $PATH");
  auto res2 = r.Run({"/nonexistent/prog"});
  ASSERT_TRUE(res2.error);
  EXPECT_EQ(res2.exit_status, -1);
}

}  // namespace
}  // namespace vx
