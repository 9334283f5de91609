#pragma once
// Every verdict rule of the analysis in one place. The facts about a group are
// gathered first (listing, enrichment, the scan result cache), the decision is
// made here by pure functions, and the response (kill, sign, report, watch) is
// carried out afterwards by the evaluation. Nothing here reads a file, runs a
// program or sends a request.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace vx::processanalysis {

// Reasons written into a group's Reason.
inline constexpr char kReasonBinaryCode[] = "Running code contains binary code";
inline constexpr char kReasonNotFound[] = "Script and directory match not found. Skipping.";
inline constexpr char kReasonFileMissing[] = "File is missing, but directory matched";
inline constexpr char kReasonClean[] = "Process is clean. Skipping.";
inline constexpr char kReasonWhitelisted[] = "Process is whitelisted. Skipping.";
inline constexpr char kReasonUnknown[] = "Process is unknown. Skipping.";
inline constexpr char kReasonMalware[] = "Malware detected";
inline constexpr char kReasonCodeFileMissing[] = "Running code file is missing";
inline constexpr char kReasonCodeFileOld[] = "Running code file is older than 3 hours";

// Verdict codes of the scan result cache.
inline constexpr int64_t kVerdictUnknown = 0;
inline constexpr int64_t kVerdictClean = 1;
inline constexpr int64_t kVerdictMalware = 2;
inline constexpr int64_t kVerdictWhitelisted = 7;

// What is known about one group when it is decided.
struct Facts {
  enum class Runs {
    Nothing,     // no script file and no inline code (a "skip" rule, php -v, ...)
    Script,      // a script file (or a file on standard input)
    InlineCode,  // php -r and friends
  };
  enum class File {
    Hashed,      // found and read: the MD5 is known
    Deleted,     // proven deleted while the process runs it
    Unresolved,  // which file runs cannot be told
    NotRegular,  // the name leads to a directory, device, pipe or socket
    Unreadable,  // found but not read (too large, read error)
  };
  Runs runs = Runs::Nothing;
  File file = File::Unresolved;  // Runs::Script
  bool hashed = false;           // Runs::Script: the content was read (a Deleted file may still be)
  bool validating = false;       // the rule of the first process has the type "validating"
  bool validatingSeen = false;   // that process was evaluated before
  bool startsProgram = false;    // Runs::InlineCode: the code starts a program file of the process's user
  bool codeFileExists = false;   // Runs::InlineCode: its running-code file exists (it is observed)
};

// What the scan result cache said about the group's file (user, MD5, size).
struct Verdict {
  enum class Lookup {
    NotAsked,  // no hash, nothing to ask
    Row,       // a row with `code`
    NoRow,     // the file is not known
    Failed,    // the cache could not be read (locked, not open, ...): no answer
  };
  Lookup lookup = Lookup::NotAsked;
  int64_t code = 0;
  // The group was written to the cache before the decision (false: the
  // write failed; only matters for a file the cache did not know).
  bool saved = true;
};

enum class Act {
  Skip,            // not evaluated at all: a validating process already evaluated once
  Drop,            // nothing to do, nothing said (the cache knows the file as seen, clean or whitelisted)
  Leave,           // left alone, with a reason
  Wait,            // no answer from the cache: left alone until the next scan
  Kill,            // kill the processes; report "Killed"
  KillMalware,     // renew the file's times, kill the processes; report "Killed"
  Inspect,         // sign a private copy of the file; report "Inspecting"
  Watch,           // write the code to its running-code file and observe it
  StartedProgram,  // sign the program the code starts, kill the processes and those of the user running the program
};

struct Decision {
  Act act = Act::Drop;
  std::string_view reason;  // empty: the group's Reason is left as it is
  // Act::StartedProgram: the other processes of the program's user that run
  // or hold the program are killed too (not when the group's first process
  // is validating).
  bool programUsers = false;
};

// Whether the group is written to the scan result cache before it is
// decided: a group whose file was read, unless the cache could not be asked
// or already knows it as seen, clean or whitelisted. A group without a hash
// has nothing to key a row on.
[[nodiscard]] bool Recorded(const Facts& facts, const Verdict& beforeSave);

[[nodiscard]] Decision Decide(const Facts& facts, const Verdict& verdict);

// One process of a group, as the choice of whom a kill aims at sees it.
struct KillCandidate {
  int64_t pid = 0;
  int64_t uid = 0;
  bool validating = false;  // its rule has the type "validating"
  bool pinned = false;      // a handle on it was taken when it was listed
};

enum class Aim {
  Kill,              // killed once its handle proves it is still the listed process
  NotPinned,         // left alone, and said: nothing acts on a PID alone
  StopAtValidating,  // left alone, said, and no process after it is killed
};

struct KillTarget {
  size_t index = 0;  // into the group's processes
  Aim aim = Aim::Kill;
};

// Whom a kill of a group aims at, in list order: up to the first validating
// process (which ends the list), without the processes whose id and user id
// are both 1000 or below (system accounts, left alone silently).
[[nodiscard]] std::vector<KillTarget> KillTargets(std::span<const KillCandidate> processes);

// A process found holding a program that running code started, as the kill
// of that program's users sees it.
struct HolderFacts {
  int64_t pid = 0;
  bool self = false;         // the daemon itself
  int64_t uid = -1;          // its real user id; -1 when it could not be read
  int64_t programUid = 0;    // the user whose program it is
  bool usesProgram = false;  // its executable or an open descriptor is that very file
};

// Only that user's processes that run or hold the program, never init or the
// daemon.
[[nodiscard]] bool KillsHolder(const HolderFacts& facts);

// A running-code file under observation, at one round of the check.
struct ObservedFacts {
  bool fileMissing = false;     // the file is gone (the suite's scanner removed it)
  bool createdReadable = true;  // the group's CreatedAt reads as a date
  bool olderThanLimit = false;  // observed for longer than 3 hours
};

enum class ObservedAct {
  Kill,     // kill the processes; report "Killed"
  Forget,   // remove the file and stop observing, silently
  Touch,    // renew the file's times and keep observing
  Inspect,  // sign the file, report "Inspecting", remove it, stop observing
};

struct ObservedDecision {
  ObservedAct act = ObservedAct::Touch;
  std::string_view reason;
};

[[nodiscard]] ObservedDecision DecideObserved(const ObservedFacts& facts);

}  // namespace vx::processanalysis
