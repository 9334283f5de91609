#include "internal/modules/processanalysis/stages/grouping.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_util.h"

namespace vx::processanalysis {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;
using vx::testing::LogCapture;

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

  ASSERT_EQ(groups["unknown"].size(), 2u);
  EXPECT_EQ(groups["unknown"]["unknown"]->ProcessInfos.front().Pid, 5);
  EXPECT_EQ(groups["unknown"]["unknown"]->UserName, "unknown");
  EXPECT_EQ(groups["unknown"]["/x.php"]->Count, 1);
  EXPECT_EQ(groups["w"]["unknown"]->Script, "unknown");

  EXPECT_TRUE(grouper.GroupProcessInfo({}).empty());
  EXPECT_EQ(GroupProcesses::getDefaultUser(""), "unknown");
  EXPECT_EQ(GroupProcesses::getDefaultScript("s"), "s");
}

TEST(GroupProcessesTest, DumpShowsMarkersOrFileFacts) {
  GroupProcesses grouper;
  auto groups = grouper.GroupProcessInfo(
      {Proc("u", "code", 1), Proc("u", "gone.php", 2), Proc("u", "ok.php", 3), Proc("u", "ok.php", 4)});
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
  EXPECT_THAT(logs.messages(),
              ElementsAre("u", " - code [1 proc]", "   o File/path not found", " - gone.php [1 proc]",
                          "   o Path found, but script is missing. In-memory PHP hack detected!", " - ok.php [2 proc]",
                          "   o Full path: [/home/u/ok.php]", "   o Date created: 2024-01-02 03:04:05",
                          "   o Date updated: 2024-01-02 03:04:06", "   o MD5: d41d8cd98f00b204e9800998ecf8427e"));
}

}  // namespace
}  // namespace vx::processanalysis
