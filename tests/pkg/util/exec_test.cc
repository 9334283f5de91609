/*
 * Starts real programs through ProcessRunner::Run and compares the returned output, exit status
 * and error text with what those programs are known to do. The tests need sh, printf, wc and sleep
 * in $PATH. Where a time limit or a leftover process matters, the elapsed time is checked too.
 */
#include "pkg/util/exec.h"

#include <signal.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/test_util.h"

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
  // printf repeats its format for each argument left, so three words give three "|". A shell would
  // have replaced $(id) and split at the semicolon.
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

TEST(ProcessRunner, TimeLimitHoldsAfterTheProgramClosesItsOutput) {
  ProcessRunner r;
  ExecOptions o;
  o.timeout = 1s;
  const auto start = std::chrono::steady_clock::now();
  // exec points the shell's own output elsewhere, so its output ends at once with 8 s still to
  // run. The lower bound fails if that end is taken for the exit, the upper one if the limit is
  // dropped.
  auto res = r.Run({"sh", "-c", "exec >/dev/null 2>&1; sleep 8"}, o);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 3s);
  ASSERT_TRUE(res.error);
  EXPECT_EQ(res.error->message(), "timed out after 1000ms");
}

// kill() with signal 0 sends nothing and only tells whether the process exists and may be
// signalled.
bool Alive(pid_t pid) { return ::kill(pid, 0) == 0; }

TEST(ProcessRunner, WhatTheProgramLeavesRunningWithItsOutputNeitherHoldsTheCallerNorIsKilled) {
  ProcessRunner r;
  ExecOptions o;
  o.timeout = 20s;
  const auto start = std::chrono::steady_clock::now();
  // The worker keeps the output it inherited, as `node app.js &` does.
  auto res = r.Run({"sh", "-c", "echo started; sleep 30 & echo $!"}, o);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_TRUE(res.ok()) << res.error->message();
  ASSERT_EQ(res.out.rfind("started\n", 0), 0u) << res.out;
  // "started\n" is 8 characters, so the rest begins with the number printed by echo $!; stoi stops
  // at the newline.
  const pid_t worker = std::stoi(res.out.substr(8));
  EXPECT_TRUE(Alive(worker));
  ::kill(worker, SIGKILL);
}

TEST(ProcessRunner, OutputFileTakesTheOutputOrNothingDoes) {
  vx::testing::TempDir tmp;
  const auto log = tmp / "service.log";
  vx::testing::WriteFile(log, "before\n");
  ProcessRunner r;
  ExecOptions o;
  o.output_file = log.string();
  auto res = r.Run({"sh", "-c", "echo out; echo err >&2"}, o);
  EXPECT_TRUE(res.ok());
  EXPECT_EQ(res.out, "");
  EXPECT_EQ(vx::testing::ReadFile(log), "before\nout\nerr\n");

  // Neither created nor written through a link: the output goes nowhere.
  std::filesystem::create_symlink(log, tmp / "link");
  // The link leads to the log itself, so a write through it would show in the comparison below.
  for (const char* name : {"missing.log", "link"}) {
    o.output_file = (tmp / name).string();
    EXPECT_TRUE(r.Run({"sh", "-c", "echo lost"}, o).ok()) << name;
  }
  EXPECT_FALSE(std::filesystem::exists(tmp / "missing.log"));
  EXPECT_EQ(vx::testing::ReadFile(log), "before\nout\nerr\n");

  o.output_file = log.string();
  auto failed = r.Run({"sh", "-c", "exit 3"}, o);
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->message(), "exit status 3");
}

TEST(ProcessRunner, MissingProgram) {
  ProcessRunner r;
  auto res = r.Run({"no-such-program-vx"});
  ASSERT_TRUE(res.error);
  EXPECT_EQ(res.error->message(), "exec: \"no-such-program-vx\": executable file not found in $PATH");
  // A name with a slash is a path and is not looked up in $PATH.
  auto res2 = r.Run({"/nonexistent/prog"});
  ASSERT_TRUE(res2.error);
  EXPECT_EQ(res2.exit_status, -1);
}

}  // namespace
}  // namespace vx
