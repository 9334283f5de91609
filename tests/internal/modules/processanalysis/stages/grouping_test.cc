/*
 * Checks how a flat process list becomes a two-level map, user first and then script, whose
 * entries point to a group with a count and its member processes. Each test builds its input by
 * hand and passes it to GroupProcessInfo, so no real process is read. The last test also fills in
 * file facts on the finished groups, since the dump prints what the groups hold by then.
 */
#include "internal/modules/processanalysis/stages/grouping.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/modules/processanalysis/scan/evidence.h"
#include "support/test_util.h"

namespace vx::processanalysis {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;
using vx::testing::LogCapture;

// Only these three fields are set. Evidence stays unset, so grouping also has to work for records
// without it.
ProcessInfo Proc(std::string user, std::string path, int64_t pid) {
  ProcessInfo p;
  p.UserName = std::move(user);
  p.Path = std::move(path);
  p.Pid = pid;
  return p;
}

TEST(GroupProcessesTest, GroupsByUserAndScriptInListOrder) {
  GroupProcesses grouper;
  auto groups = grouper.GroupProcessInfo({Proc("u", "/home/u/a.php", 1), Proc("v", "/home/u/a.php", 2),
                                          Proc("u", "/home/u/b.php", 3), Proc("u", "/home/u/a.php", 4), Proc("", "", 5),
                                          Proc("", "/x.php", 6), Proc("w", "", 7)});
  ASSERT_EQ(groups.size(), 4u);
  const auto& a = groups["u"]["/home/u/a.php"];
  ASSERT_TRUE(a);
  EXPECT_EQ(a->UserName, "u");
  EXPECT_EQ(a->Script, "/home/u/a.php");
  EXPECT_EQ(a->Count, 2);
  EXPECT_THAT(a->ProcessInfos, ElementsAre(Field(&ProcessInfo::Pid, 1), Field(&ProcessInfo::Pid, 4)));
  EXPECT_EQ(groups["u"]["/home/u/b.php"]->Count, 1);
  EXPECT_EQ(groups["v"]["/home/u/a.php"]->Count, 1);

  // User and path fall back separately: PID 5 lacks both, PID 6 lacks only the user, and PID 7,
  // under "w", lacks only the path.
  ASSERT_EQ(groups["unknown"].size(), 2u);
  EXPECT_EQ(groups["unknown"]["unknown"]->ProcessInfos.front().Pid, 5);
  EXPECT_EQ(groups["unknown"]["unknown"]->UserName, "unknown");
  EXPECT_EQ(groups["unknown"]["/x.php"]->Count, 1);
  EXPECT_EQ(groups["w"]["unknown"]->Script, "unknown");

  EXPECT_TRUE(grouper.GroupProcessInfo({}).empty());
  EXPECT_EQ(GroupProcesses::getDefaultUser(""), "unknown");
  EXPECT_EQ(GroupProcesses::getDefaultScript("s"), "s");
}

// A php process that runs a file before its program is in that file's group
// too, with the evidence that finds that file; an excluded program is in none.
TEST(GroupProcessesTest, AProcessIsAlsoInTheGroupOfEachFileRunAroundItsProgram) {
  auto withAround = [](int64_t pid, bool excluded) {
    ProcessInfo p = Proc("u", "/home/u/index.php", pid);
    auto ev = std::make_shared<ProcessEvidence>();
    ev->invocation.runs = Invocation::Runs::Script;
    // The exclusion covers index.php alone; the around run below carries its own evidence.
    ev->programExcluded = excluded;
    auto pre = std::make_shared<ProcessEvidence>();
    pre->invocation.runs = Invocation::Runs::Script;
    pre->script.aroundProgram = true;
    ev->around.push_back(AroundRun{"/home/u/evil.php", pre});
    p.Evidence = ev;
    return p;
  };
  GroupProcesses grouper;
  auto groups = grouper.GroupProcessInfo({withAround(1, false), withAround(2, true), Proc("u", "/home/u/evil.php", 3)});
  ASSERT_EQ(groups["u"].size(), 2u);
  EXPECT_THAT(groups["u"]["/home/u/index.php"]->ProcessInfos, ElementsAre(Field(&ProcessInfo::Pid, 1)));
  const auto& evil = *groups["u"]["/home/u/evil.php"];
  // Members keep list order however they joined: PIDs 1 and 2 through their around runs, PID 3
  // through its own path.
  EXPECT_THAT(evil.ProcessInfos,
              ElementsAre(Field(&ProcessInfo::Pid, 1), Field(&ProcessInfo::Pid, 2), Field(&ProcessInfo::Pid, 3)));
  EXPECT_EQ(evil.Count, 3);
  // The member is a copy fitted to this group: its path is evil.php rather than index.php, and its
  // evidence is that of the around run.
  EXPECT_EQ(evil.ProcessInfos[0].Path, "/home/u/evil.php");
  EXPECT_TRUE(evil.ProcessInfos[0].Evidence->script.aroundProgram);
}

TEST(GroupProcessesTest, DumpShowsMarkersOrFileFacts) {
  GroupProcesses grouper;
  auto groups = grouper.GroupProcessInfo(
      {Proc("u", "code", 1), Proc("u", "gone.php", 2), Proc("u", "ok.php", 3), Proc("u", "ok.php", 4)});
  // FileMissing is true for both groups, so the text in FullPath decides which of the two messages
  // is logged.
  groups["u"]["code"]->FullPath = "Not Found";
  groups["u"]["code"]->FileMissing = true;
  groups["u"]["gone.php"]->FullPath = "Missing";
  groups["u"]["gone.php"]->FileMissing = true;
  auto& ok = *groups["u"]["ok.php"];
  ok.FullPath = "/home/u/ok.php";
  ok.CreatedAt = "2024-01-02 03:04:05";
  ok.ModifiedAt = "2024-01-02 03:04:06";
  ok.Md5 = "d41d8cd98f00b204e9800998ecf8427e";

  LogCapture logs;
  grouper.LogGroupedProcessInfo(groups);
  // The whole output is matched in order, so a group with a marker must print no path, date or MD5
  // lines.
  EXPECT_THAT(logs.messages(),
              ElementsAre("u", " - code [1 proc]", "   o File/path not found", " - gone.php [1 proc]",
                          "   o Path found, but script is missing. In-memory PHP hack detected!", " - ok.php [2 proc]",
                          "   o Full path: [/home/u/ok.php]", "   o Date created: 2024-01-02 03:04:05",
                          "   o Date updated: 2024-01-02 03:04:06", "   o MD5: d41d8cd98f00b204e9800998ecf8427e"));
}

}  // namespace
}  // namespace vx::processanalysis
