// Every verdict rule, as one table: the facts about a group and the cache's
// answer in, the act and the reason out.

#include "internal/modules/processanalysis/decide/decision.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vx::processanalysis {
namespace {

using Runs = Facts::Runs;
using File = Facts::File;
using Lookup = Verdict::Lookup;

Facts Script(File file, bool hashed = true) {
  Facts f;
  f.runs = Runs::Script;
  f.file = file;
  f.hashed = hashed;
  return f;
}

Facts Code(bool startsProgram = false, bool fileExists = false) {
  Facts f;
  f.runs = Runs::InlineCode;
  f.startsProgram = startsProgram;
  f.codeFileExists = fileExists;
  return f;
}

Verdict Row(int64_t code) { return {Lookup::Row, code, true}; }

TEST(Decide, OneRuleForEveryVerdict) {
  struct Case {
    std::string what;
    Facts facts;
    Verdict verdict;
    Act act;
    std::string reason;
    bool recorded;  // written to the cache before the decision
  };
  Facts seenValidating = Script(File::Hashed);
  seenValidating.validating = true;
  seenValidating.validatingSeen = true;
  Facts firstValidating = Script(File::Hashed);
  firstValidating.validating = true;
  const Verdict noRow{Lookup::NoRow, 0, true};
  const Verdict noRowNotSaved{Lookup::NoRow, 0, false};
  const Verdict failed{Lookup::Failed, 0, true};
  const Verdict notAsked{};

  const std::vector<Case> cases = {
      // A script that was found and read: the cache's verdict decides.
      {"first seen, recorded", Script(File::Hashed), noRow, Act::Leave, kReasonUnknown, true},
      {"first seen, record failed", Script(File::Hashed), noRowNotSaved, Act::Wait, "", true},
      {"seen, no verdict yet", Script(File::Hashed), Row(0), Act::Drop, "", false},
      {"clean", Script(File::Hashed), Row(1), Act::Drop, "", false},
      {"whitelisted", Script(File::Hashed), Row(7), Act::Drop, "", false},
      {"malware", Script(File::Hashed), Row(2), Act::KillMalware, kReasonMalware, true},
      {"other verdict 3", Script(File::Hashed), Row(3), Act::Inspect, "", true},
      {"other verdict 6", Script(File::Hashed), Row(6), Act::Inspect, "", true},
      {"newer verdict 9", Script(File::Hashed), Row(9), Act::Inspect, "", true},
      {"malware, the record failed", Script(File::Hashed), Verdict{Lookup::Row, 2, false}, Act::KillMalware,
       kReasonMalware, true},
      // No answer from the cache is no verdict: never a kill, a signature or a report.
      {"lookup failed", Script(File::Hashed), failed, Act::Wait, "", false},
      // A script proven deleted while it runs.
      {"deleted, content unknown to the cache", Script(File::Deleted), noRow, Act::Kill, kReasonFileMissing, true},
      {"deleted, malware", Script(File::Deleted), Row(2), Act::Kill, kReasonFileMissing, true},
      {"deleted, seen without verdict", Script(File::Deleted), Row(0), Act::Kill, kReasonFileMissing, false},
      {"deleted, known clean", Script(File::Deleted), Row(1), Act::Drop, "", false},
      {"deleted, whitelisted", Script(File::Deleted), Row(7), Act::Drop, "", false},
      {"deleted, lookup failed", Script(File::Deleted), failed, Act::Wait, "", false},
      {"deleted, content unread", Script(File::Deleted, false), notAsked, Act::Kill, kReasonFileMissing, false},
      // Not knowing which file runs, or not reading it, is never a reason to act.
      {"unresolved", Script(File::Unresolved, false), notAsked, Act::Leave, kReasonNotFound, false},
      {"not a regular file", Script(File::NotRegular, false), notAsked, Act::Leave, kReasonNotFound, false},
      {"unreadable", Script(File::Unreadable, false), notAsked, Act::Leave, kReasonNotFound, false},
      // Inline code.
      {"code, new", Code(), notAsked, Act::Watch, "", false},
      {"code, already watched", Code(false, true), notAsked, Act::Drop, "", false},
      {"code starting a program of its user", Code(true), notAsked, Act::StartedProgram, kReasonBinaryCode, false},
      {"code starting a program, file there", Code(true, true), notAsked, Act::StartedProgram, kReasonBinaryCode,
       false},
      // Neither a script nor code (a "skip" rule, php -v).
      {"nothing runs", Facts{}, notAsked, Act::Drop, "", false},
      // A validating process is evaluated once.
      {"validating, first time", firstValidating, Row(2), Act::KillMalware, kReasonMalware, true},
      {"validating, seen before", seenValidating, Row(2), Act::Skip, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Decision d = Decide(c.facts, c.verdict);
    EXPECT_EQ(d.act, c.act);
    EXPECT_EQ(std::string(d.reason), c.reason);
    EXPECT_EQ(Recorded(c.facts, c.verdict), c.recorded);
  }
}

TEST(Decide, ObservedRunningCode) {
  struct Case {
    ObservedFacts facts;
    ObservedAct act;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {{.fileMissing = true}, ObservedAct::Kill, kReasonCodeFileMissing},
      {{.fileMissing = true, .createdReadable = false}, ObservedAct::Kill, kReasonCodeFileMissing},
      {{.createdReadable = false}, ObservedAct::Forget, ""},
      {{}, ObservedAct::Touch, ""},
      {{.olderThanLimit = true}, ObservedAct::Inspect, kReasonCodeFileOld},
  };
  for (const auto& c : cases) {
    const ObservedDecision d = DecideObserved(c.facts);
    EXPECT_EQ(d.act, c.act);
    EXPECT_EQ(std::string(d.reason), c.reason);
  }
}

}  // namespace
}  // namespace vx::processanalysis
