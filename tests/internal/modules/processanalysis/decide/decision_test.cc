// Every verdict rule, as one table: the facts about a group and the cache's
// answer in, the act and the reason out.

#include "internal/modules/processanalysis/decide/decision.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace vx::processanalysis {
namespace {

using Runs = Facts::Runs;
using File = Facts::File;
using Lookup = Verdict::Lookup;

// Facts for a group running a script. Rows whose file was never read pass hashed as false and pair
// it with a verdict that was not asked for.
Facts Script(File file, bool hashed = true) {
  Facts f;
  f.runs = Runs::Script;
  f.file = file;
  f.hashed = hashed;
  return f;
}

// Facts for a group running inline code. The file and hash fields keep their defaults, because the
// rows for code are decided without a cache lookup.
Facts Code(bool startsProgram = false, bool fileExists = false) {
  Facts f;
  f.runs = Runs::InlineCode;
  f.startsProgram = startsProgram;
  f.codeFileExists = fileExists;
  return f;
}

// A cache answer that found a row with this code, with the record saved. The row for a failed
// record spells out its Verdict to set the last field to false.
Verdict Row(int64_t code) { return {Lookup::Row, code, true}; }

// Each row feeds the same facts and verdict to both Decide and Recorded, so a change to either
// function shows up beside the other's expected result.
TEST(Decide, OneRuleForEveryVerdict) {
  struct Case {
    std::string what;
    Facts facts;
    Verdict verdict;
    Act act;
    std::string reason;
    // Tells whether a write is due, not whether it succeeded: the rows with a failed record still
    // expect true. Codes 0, 1 and 7 expect no write, and neither does a failed or unasked lookup.
    bool recorded;  // written to the cache before the decision
  };
  // Differs from firstValidating only in validatingSeen. With the same malware row, code 2, that
  // one flag turns KillMalware into Skip, though the record is still due.
  Facts seenValidating = Script(File::Hashed);
  seenValidating.validating = true;
  seenValidating.validatingSeen = true;
  Facts firstValidating = Script(File::Hashed);
  firstValidating.validating = true;
  // No row and a saved record means the content is new, and the group is left with the reason
  // "unknown". If the record was not saved, the same lookup gives Wait instead. For malware a
  // failed record changes nothing: the kill goes ahead.
  const Verdict noRow{Lookup::NoRow, 0, true};
  const Verdict noRowNotSaved{Lookup::NoRow, 0, false};
  // Failed and notAsked must stay distinct. A deleted script waits when the lookup failed, but is
  // killed when its content was never read and so no lookup was made.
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
    // Names the row in any failure below, since the expectations themselves don't print it.
    SCOPED_TRACE(c.what);
    const Decision d = Decide(c.facts, c.verdict);
    EXPECT_EQ(d.act, c.act);
    // Converted to std::string so that the text is compared; acts that carry no reason expect an
    // empty one.
    EXPECT_EQ(std::string(d.reason), c.reason);
    EXPECT_EQ(Recorded(c.facts, c.verdict), c.recorded);
  }
}

// The act stays StartedProgram for a validating process, but programUsers goes false, so the
// decision no longer extends to other processes using the program. A Kill for a deleted script
// doesn't set it either.
TEST(Decide, StartedProgramReachesItsOtherUsersUnlessValidating) {
  const Decision plain = Decide(Code(true), Verdict{});
  EXPECT_EQ(plain.act, Act::StartedProgram);
  EXPECT_TRUE(plain.programUsers);
  Facts validating = Code(true);
  validating.validating = true;
  const Decision v = Decide(validating, Verdict{});
  EXPECT_EQ(v.act, Act::StartedProgram);
  EXPECT_FALSE(v.programUsers);
  EXPECT_FALSE(Decide(Script(File::Deleted), Verdict{}).programUsers);
}

// Whom a kill aims at: (pid, uid, validating, pinned) in, (index, aim) out.
TEST(Decide, KillTargets) {
  struct Case {
    std::string what;
    std::vector<KillCandidate> processes;
    // Each index is a position in the input list, so a spared process leaves a gap: {system, user}
    // yields only index 1.
    std::vector<std::pair<size_t, Aim>> targets;
  };
  // Fields are pid, uid, validating, pinned. The three differ in what matters to the rules: user
  // is above 1000 on both numbers, system is below on both, and validating is a user process with
  // the third flag set.
  const KillCandidate user{5000, 1001, false, true};
  const KillCandidate system{900, 33, false, true};
  const KillCandidate validating{5001, 1001, true, true};
  // A process is spared only if pid and uid are both at most 1000, so 900 with uid 1001 is a
  // target, and so is 1001 with uid 33. The validating check comes before that exemption: pid 900
  // with uid 33 still stops the list. An unpinned process is reported as NotPinned and doesn't
  // stop it.
  const std::vector<Case> cases = {
      {"nothing listed", {}, {}},
      {"every user process", {user, user}, {{0, Aim::Kill}, {1, Aim::Kill}}},
      // Both at or below 1000: a system account's early process.
      {"system process spared", {system, user}, {{1, Aim::Kill}}},
      {"pid 1000, uid 1000", {{1000, 1000, false, true}}, {}},
      {"low pid of a hosting user", {{900, 1001, false, true}}, {{0, Aim::Kill}}},
      {"high pid of a system account", {{1001, 33, false, true}}, {{0, Aim::Kill}}},
      {"not pinned", {{5000, 1001, false, false}, user}, {{0, Aim::NotPinned}, {1, Aim::Kill}}},
      // A validating process ends the list, whatever follows.
      {"validating first", {validating, user}, {{0, Aim::StopAtValidating}}},
      {"validating after a user process", {user, validating, user}, {{0, Aim::Kill}, {1, Aim::StopAtValidating}}},
      {"validating system process", {{900, 33, true, true}, user}, {{0, Aim::StopAtValidating}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::pair<size_t, Aim>> got;
    // Flattened to pairs so that one comparison covers the number of targets, their order and each
    // aim.
    for (const KillTarget& t : KillTargets(c.processes)) got.emplace_back(t.index, t.aim);
    EXPECT_EQ(got, c.targets);
  }
}

// A holder is killed only when every condition is met at once. The first row meets them all, and
// each later row breaks exactly one, so a failing row points at the rule that was lost.
TEST(Decide, KillsHolderOfStartedProgram) {
  struct Case {
    std::string what;
    HolderFacts facts;
    bool kills;
  };
  // An unreadable uid arrives as -1, which must not match the program's owner. Pid 1 and the
  // daemon itself are refused even when the uid matches and the program is in use. Fields left out
  // of an initializer keep their defaults.
  const std::vector<Case> cases = {
      {"the user's process using it", {.pid = 5000, .uid = 1001, .programUid = 1001, .usesProgram = true}, true},
      {"another user's", {.pid = 5000, .uid = 1002, .programUid = 1001, .usesProgram = true}, false},
      {"uid unreadable", {.pid = 5000, .uid = -1, .programUid = 1001, .usesProgram = true}, false},
      {"not using it", {.pid = 5000, .uid = 1001, .programUid = 1001, .usesProgram = false}, false},
      {"init", {.pid = 1, .uid = 1001, .programUid = 1001, .usesProgram = true}, false},
      {"the daemon", {.pid = 5000, .self = true, .uid = 1001, .programUid = 1001, .usesProgram = true}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(KillsHolder(c.facts), c.kills) << c.what;
}

// Order matters between the checks: a missing file gives Kill even when the creation time can't be
// read, whereas an unreadable time alone gives Forget. With all defaults the entry is merely
// touched, and passing the age limit turns that into Inspect.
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
    // The rows have no label, so a failure shows only the two acts; the reason narrows down which
    // row it was.
    EXPECT_EQ(d.act, c.act);
    EXPECT_EQ(std::string(d.reason), c.reason);
  }
}

}  // namespace
}  // namespace vx::processanalysis
