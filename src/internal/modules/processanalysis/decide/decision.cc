#include "internal/modules/processanalysis/decide/decision.h"

namespace vx::processanalysis {
namespace {

bool KnownHarmless(const Verdict& v) {
  return v.lookup == Verdict::Lookup::Row &&
         (v.code == kVerdictUnknown || v.code == kVerdictClean || v.code == kVerdictWhitelisted);
}

// A file whose content was read: the verdict decides.
Decision DecideHashed(const Verdict& v) {
  switch (v.lookup) {
    case Verdict::Lookup::Row:
      switch (v.code) {
        case kVerdictClean:
        case kVerdictWhitelisted:
        case kVerdictUnknown: return {Act::Drop, {}};
        case kVerdictMalware: return {Act::KillMalware, kReasonMalware};
        default:  // 3 to 6 and anything newer: the suite wants the file looked at
          return {Act::Inspect, {}};
      }
    case Verdict::Lookup::NoRow:
      // First seen: recorded now with "no verdict yet". Without that record
      // there is no answer at all.
      return v.saved ? Decision{Act::Leave, kReasonUnknown} : Decision{Act::Wait, {}};
    default: return {Act::Wait, {}};
  }
}

// A script proven deleted while it runs: an in-memory hack, unless the cache
// knows the very content it ran as harmless.
Decision DecideDeleted(const Facts& f, const Verdict& v) {
  if (f.hashed) {
    if (v.lookup == Verdict::Lookup::Failed || v.lookup == Verdict::Lookup::NotAsked) return {Act::Wait, {}};
    if (v.lookup == Verdict::Lookup::Row && (v.code == kVerdictClean || v.code == kVerdictWhitelisted)) {
      return {Act::Drop, {}};
    }
  }
  return {Act::Kill, kReasonFileMissing};
}

}  // namespace

bool Recorded(const Facts& facts, const Verdict& beforeSave) {
  if (facts.runs != Facts::Runs::Script || !facts.hashed) return false;
  if (facts.file != Facts::File::Hashed && facts.file != Facts::File::Deleted) return false;
  if (beforeSave.lookup == Verdict::Lookup::Failed || beforeSave.lookup == Verdict::Lookup::NotAsked) return false;
  return !KnownHarmless(beforeSave);
}

Decision Decide(const Facts& f, const Verdict& v) {
  if (f.validating && f.validatingSeen) return {Act::Skip, {}};
  switch (f.runs) {
    case Facts::Runs::Nothing: return {Act::Drop, {}};
    case Facts::Runs::InlineCode:
      if (f.startsProgram) return {Act::StartedProgram, kReasonBinaryCode, !f.validating};
      if (f.codeFileExists) return {Act::Drop, {}};
      return {Act::Watch, {}};
    case Facts::Runs::Script: break;
  }
  switch (f.file) {
    case Facts::File::Hashed: return DecideHashed(v);
    case Facts::File::Deleted: return DecideDeleted(f, v);
    default:
      // Not knowing which file runs, or not being able to read it, is never
      // a reason to act: nothing is killed, signed or reported.
      return {Act::Leave, kReasonNotFound};
  }
}

std::vector<KillTarget> KillTargets(std::span<const KillCandidate> processes) {
  std::vector<KillTarget> out;
  for (size_t i = 0; i < processes.size(); ++i) {
    const KillCandidate& p = processes[i];
    if (p.validating) {
      out.push_back({i, Aim::StopAtValidating});
      break;
    }
    if (p.pid <= 1000 && p.uid <= 1000) continue;
    out.push_back({i, p.pinned ? Aim::Kill : Aim::NotPinned});
  }
  return out;
}

bool KillsHolder(const HolderFacts& f) { return f.pid > 1 && !f.self && f.uid == f.programUid && f.usesProgram; }

ObservedDecision DecideObserved(const ObservedFacts& f) {
  if (f.fileMissing) return {ObservedAct::Kill, kReasonCodeFileMissing};
  if (!f.createdReadable) return {ObservedAct::Forget, {}};
  if (!f.olderThanLimit) return {ObservedAct::Touch, {}};
  return {ObservedAct::Inspect, kReasonCodeFileOld};
}

}  // namespace vx::processanalysis
