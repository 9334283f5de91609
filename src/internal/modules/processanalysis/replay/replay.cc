/*
 * Takes recorded audit records or process lines through the decision code and prints what would
 * happen to each process. Replay looks through the input for an audit record and then gives all of
 * it to ReplayAudit or ReplayLines. Both build an Entry per process and pass it to Report, which
 * decides, prints and counts it in the one ReplaySummary they share, printed at the end. Where an
 * answer would need the live host, Decide is called with assumed facts and each outcome is
 * printed.
 */
#include "internal/modules/processanalysis/replay/replay.h"

#include <pwd.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "internal/modules/processanalysis/audit/audit_parse.h"
#include "internal/modules/processanalysis/decide/decision.h"
#include "internal/modules/processanalysis/replay/recorded_process.h"
#include "internal/modules/processanalysis/respond/evaluation.h"
#include "internal/modules/processanalysis/rules/rule_tester.h"
#include "internal/modules/processanalysis/stages/ps_parse.h"

namespace vx::processanalysis {
namespace {

using Outcome = RecordedDecision::Outcome;

// These texts are also the keys of the summary tables, so two outcomes given the same wording
// would be counted in one row.
constexpr char kActExcludedUser[] = "left out: excluded user";
constexpr char kActExcludedCommand[] = "left out: excluded command";
constexpr char kActNotInterpreter[] = "left out: not an interpreter";
constexpr char kActNoRule[] = "left out: no rule decides";
constexpr char kActNothing[] = "nothing to do: no script or code";
constexpr char kActLookUp[] = "look up the script in the cache";
constexpr char kActWatch[] = "watch the running code";
constexpr char kActProgram[] = "check the program the code starts";
constexpr char kNoRule[] = "(no rule)";

// A record's text on one line of the report: control bytes escaped, and cut
// when long (code handed over on the command line can be 128 KiB).
std::string Shown(std::string_view text) {
  constexpr size_t kMax = 200;
  std::string out;
  // The limit counts bytes of the input, not of the output: 200 newlines come out as 400
  // characters. A text of 250 bytes ends with "... (250 bytes)".
  for (size_t i = 0; i < text.size() && i < kMax; ++i) {
    // As a signed char, bytes from 0x80 up would be negative and be escaped as control bytes,
    // which would garble UTF-8 text.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  if (text.size() > kMax) out += fmt::format("... ({} bytes)", text.size());
  return out;
}

// The value of `name=` in an audit message: quoted text as it is, anything
// else as written, or decoded from hexadecimal when `hex`; "" when absent.
// `name` must follow a blank (or start the message), so "uid=" does not find
// "auid=".
std::string Field(std::string_view message, std::string_view name, bool hex = false) {
  // In "auid=0 uid=33" the search for "uid=" first hits position 1, after an 'a', and goes on; the
  // hit at position 7 follows a blank and yields "33".
  for (size_t at = 0; (at = message.find(name, at)) != std::string_view::npos; at += name.size()) {
    if (at > 0 && message[at - 1] != ' ') continue;
    const size_t start = at + name.size();
    if (start < message.size() && message[start] == '"') {
      const size_t end = message.find('"', start + 1);
      // Without a closing quote the value runs to the end of the message.
      return std::string(message.substr(start + 1, end == std::string_view::npos ? end : end - start - 1));
    }
    // The byte 0x1d parts the raw fields from the translated ones in the enriched format, so it
    // ends a value just as a blank does.
    const size_t end = message.find_first_of(" \x1d", start);
    const std::string_view value = message.substr(start, end == std::string_view::npos ? end : end - start);
    return hex ? HexLookUp(value) : std::string(value);
  }
  return "";
}

// The user of an audit event: the name the recording host's audit daemon
// wrote beside the number (its enriched format), or else the local user
// database's name for the number.
std::string UserOf(std::string_view syscall, std::string& uidText) {
  // Set before any name is looked for, so the report can show the number even when the user stays
  // unknown.
  uidText = Field(syscall, "uid=");
  if (const size_t gs = syscall.find('\x1d'); gs != std::string_view::npos) {
    // The search begins right after the separator, because Field accepts a name at the very start
    // of a message but not one that follows the 0x1d byte.
    std::string named = Field(syscall.substr(gs + 1), "UID=");
    if (!named.empty()) return named;
  }
  uid_t uid = 0;
  const auto [end, ec] = std::from_chars(uidText.data(), uidText.data() + uidText.size(), uid);
  // An absent field leaves the text empty, which fails here like a number that is malformed or too
  // large: the user is then unknown.
  if (ec != std::errc() || end != uidText.data() + uidText.size()) return "";
  struct passwd pw{};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return "";
  // `pw_name` points into `buf`; the returned string copies it before `buf` is freed.
  return found->pw_name;
}

// There is no default case, so a compiler that checks enum switches can point at an Act missing
// here; until it is added, that Act reads "nothing".
const char* Verb(Act act) {
  switch (act) {
    case Act::Kill:
    case Act::KillMalware: return "kill";
    case Act::StartedProgram: return "kill, with the processes of the program it starts";
    case Act::Inspect: return "sign and report";
    case Act::Watch: return "watch";
    case Act::Wait: return "wait for the next scan";
    case Act::Skip:
    case Act::Drop:
    case Act::Leave: break;
  }
  return "nothing";
}

// What the live host would tell, answer by answer, as Decide takes it.
std::string ScriptOutcomes(const Facts& base) {
  struct Case {
    const char* answer;
    Facts::File file;
    Verdict verdict;
  };
  // One code stands for its whole label: 3 for "3 to 6", kVerdictClean for clean, seen and
  // whitelisted. This holds as long as Decide treats the codes of a label alike; if it comes to
  // tell them apart, the label needs a case for each.
  const Case cases[] = {
      {"malware (2)", Facts::File::Hashed, {Verdict::Lookup::Row, kVerdictMalware}},
      {"3 to 6", Facts::File::Hashed, {Verdict::Lookup::Row, 3}},
      {"clean (1), seen (0) or whitelisted (7)", Facts::File::Hashed, {Verdict::Lookup::Row, kVerdictClean}},
      {"not in the cache", Facts::File::Hashed, {Verdict::Lookup::NoRow, 0}},
      {"the script deleted while it runs", Facts::File::Deleted, {Verdict::Lookup::NotAsked, 0}},
  };
  std::string out;
  for (const auto& c : cases) {
    // Starts from a copy of the caller's facts, so a validating process gets the outcomes that
    // apply to it.
    Facts f = base;
    f.file = c.file;
    f.hashed = c.file == Facts::File::Hashed;
    if (!out.empty()) out += "; ";
    out += fmt::format("{}: {}", c.answer, Verb(Decide(f, c.verdict).act));
  }
  return out;
}

// What Report needs from either kind of input. `row` is borrowed and need only live until Report
// returns; it stays null for process lines.
struct Entry {
  std::string head;  // "event ..." or "line ..."
  RecordedProcess process;
  std::string pid;
  std::string uid;
  std::string note;  // what the audit path says of the event, when it leaves it to the scan
  const ProcessDataRow* row = nullptr;
};

// Both kinds of input end here. Each call adds one to `events`, one to an action and one to a
// rule, so the counts of either table add up to `events`.
void Report(const Entry& e, const ProcessAnalyzerValidating& v, ReplaySummary& sum, std::ostream& out) {
  RecordedDecision d = DecideRecorded(v, e.process);
  // The audit path takes what runs from the event (the working directory it
  // was started in), as the daemon does.
  if (e.row != nullptr && d.outcome == Outcome::Decided && d.runs != Invocation::Runs::InlineCode) {
    if (!e.row->runningCode.empty()) {
      d.runs = Invocation::Runs::InlineCode;
      d.code = e.row->runningCode;
    } else if (!e.row->path.empty()) {
      d.runs = Invocation::Runs::Script;
      d.script = e.row->path;
    }
  }
  ++sum.events;
  const std::string user = e.process.user.empty() ? "?" : Shown(e.process.user);
  out << fmt::format("{}: pid {}, user {}{}: {}\n", e.head, e.pid.empty() ? "?" : e.pid, user,
                     e.uid.empty() ? "" : fmt::format(" (uid {})", e.uid), Shown(d.title));
  if (!e.note.empty()) out << "  " << e.note << "\n";
  std::string action;
  switch (d.outcome) {
    case Outcome::ExcludedUser:
      action = kActExcludedUser;
      out << fmt::format("  left out: excluded by the excluded user '{}'\n", d.excludedBy);
      break;
    case Outcome::ExcludedCommand:
      action = kActExcludedCommand;
      out << fmt::format("  left out: excluded by the excluded command pattern '{}'\n", d.excludedBy);
      break;
    case Outcome::NotInterpreter:
      action = kActNotInterpreter;
      out << "  left out: its program is no php or python interpreter by its name\n";
      break;
    case Outcome::NoRule:
      action = kActNoRule;
      out << fmt::format("  left out: {}\n", d.refusal);
      break;
    case Outcome::Decided: {
      out << fmt::format("  rule '{}' ({}, type {}), {}\n", d.rule.Name, d.rule.Action,
                         d.rule.Type.empty() ? "(none)" : d.rule.Type, Shown(RunsText(d)));
      Facts f;
      f.validating = d.rule.Type == kRuleTypeValidating;
      if (f.validating) out << "  a validating process: evaluated once, never killed\n";
      // Standard input is treated as a script, since a file may be behind it; only the printed
      // wording differs.
      if (d.runs == Invocation::Runs::Script || d.runs == Invocation::Runs::Stdin) {
        f.runs = Facts::Runs::Script;
        action = kActLookUp;
        const std::string what =
            d.runs == Invocation::Runs::Stdin ? "its standard input (when that is a file)" : Shown(d.script);
        out << fmt::format(
            "  would read {} and look up its MD5 and size for user {} in the scan result cache; "
            "no verdict is guessed here:\n    {}\n",
            what, user, ScriptOutcomes(f));
      } else if (d.runs == Invocation::Runs::InlineCode) {
        f.runs = Facts::Runs::InlineCode;
        // The same wrapping that EvaluateResult puts around running code. The two must stay alike,
        // or the replay would match another text than the daemon does.
        const auto programs = ResultEvaluation::CheckRegexContent("<?php\n" + d.code + "\n");
        if (programs.empty()) {
          action = kActWatch;
          out << fmt::format(
              "  would {} the code for 3 hours (a file named by its MD5 in the running-code "
              "directory)\n",
              Verb(Decide(f, {}).act));
        } else {
          // Whether the program is a file of the user's own can only be seen on the host, so
          // Decide is asked twice, with `startsProgram` set and without, and both answers are
          // printed.
          action = kActProgram;
          Facts starts = f;
          starts.startsProgram = true;
          // back() is the last candidate CheckRegexContent gives: the captured part, or the whole
          // match when the capture is empty.
          out << fmt::format(
              "  the code starts {}: would check whether that is a regular file of user {} "
              "(uid above 1000); if so: {}; otherwise: {}\n",
              Shown(programs.back()), user, Verb(Decide(starts, {}).act), Verb(Decide(f, {}).act));
        }
      } else {
        action = kActNothing;
        out << "  nothing to do: it runs no script file and no code\n";
      }
      break;
    }
  }
  ++sum.byAction[action];
  // Only a decided process counts under its rule; excluded ones and those of other programs go to
  // the "(no rule)" row.
  ++sum.byRule[d.outcome == Outcome::Decided ? d.rule.Name : kNoRule];
}

// Works in two passes: first all lines are put together into events, then each event is decided
// and reported. The report therefore follows the order in which events were completed, not that of
// their first lines.
void ReplayAudit(std::string_view input, const ProcessAnalyzerValidating& v, ReplaySummary& sum, std::ostream& out) {
  AuditParser parser;
  AuditRecordCache cache;
  std::vector<AuditCacheEntry> events;
  ForEachLine(input, [&](std::string_view line) {
    const auto record = parser.ParseRecord(line);
    if (!record) {
      // ausearch prints "----" between events.
      if (!line.starts_with("----")) ++sum.unreadableLines;
      return;
    }
    if (!AuditParser::Relevant(record->type)) return;
    // The records of one event gather in `cache` until Assemble hands the event back; only events
    // handed back reach the second loop.
    if (auto done = parser.Assemble(cache, *record)) events.push_back(std::move(*done));
  });
  for (const auto& entry : events) {
    auto row = parser.ProcessRow(entry);
    // `row` has three states. Success without a value is an event of another audit rule, which is
    // only counted. An error is still decided below, with a note saying why the audit path leaves
    // it. A value goes to Report as `e.row`.
    if (row && !row->has_value()) {
      ++sum.foreignEvents;
      continue;
    }
    Entry e;
    e.head = fmt::format("event {}:{}", entry.timestamp, entry.id);
    e.pid = Field(entry.syscall, "pid=");
    e.process.user = UserOf(entry.syscall, e.uid);
    // The audit log writes a path that holds blanks or control bytes as unquoted hexadecimal,
    // hence the decoding.
    e.process.exe = Field(entry.syscall, "exe=", true);
    e.process.cwd = parser.parseCwd(entry.cwd);
    e.process.exactArgs = true;
    // When the arguments cannot be parsed `argv` stays empty, and the interpreter can still be
    // told from `exe`.
    if (auto args = parser.parseArgs(entry.execve)) {
      for (auto& [key, arg] : *args) e.process.argv.push_back(arg);
    }
    if (!row) {
      e.note = fmt::format("the audit path leaves it to the 5-second scan: {}", row.error().message());
    } else {
      // Points into `row`, which lives until the end of this round and so outlasts the call of
      // Report.
      e.row = &**row;
    }
    Report(e, v, sum, out);
  }
}

void ReplayLines(std::string_view input, const ProcessAnalyzerValidating& v, ReplaySummary& sum, std::ostream& out) {
  size_t n = 0;
  ForEachLine(input, [&](std::string_view line) {
    ++n;
    if (line.find_first_not_of(" \t") == std::string_view::npos || line.starts_with("#")) return;
    const auto fields = ParsePsLine(line);
    // Tested only when the line did not parse, so a process line that happens to begin with "USER"
    // is still reported.
    if (!fields && line.starts_with("USER")) return;  // the header of `ps aux`
    Entry e;
    e.head = fmt::format("line {}", n);
    e.process = RecordedFromLine(line);
    // A pid field that is not a decimal number is left empty and shown as "?".
    if (fields && ParseDecimal(fields->Pid)) e.pid = fields->Pid;
    Report(e, v, sum, out);
  });
}

}  // namespace

ReplaySummary Replay(std::string_view input, const ProcessAnalyzerValidating& v, std::ostream& out) {
  ReplaySummary sum;
  AuditParser probe;
  bool audit = false;
  // One readable record makes the whole input audit records; process lines mixed into it then
  // count as unreadable. Once one is found, the remaining lines are no longer parsed here.
  ForEachLine(input, [&](std::string_view line) { audit = audit || probe.ParseRecord(line).has_value(); });
  sum.audit = audit;
  if (audit) {
    ReplayAudit(input, v, sum, out);
  } else {
    ReplayLines(input, v, sum, out);
  }
  PrintReplaySummary(sum, out);
  return sum;
}

void PrintReplaySummary(const ReplaySummary& sum, std::ostream& out) {
  out << fmt::format("Summary: {} {} decided", sum.events, sum.audit ? "audit events" : "process lines");
  if (sum.audit) out << fmt::format(", {} events of other audit rules left out", sum.foreignEvents);
  if (sum.unreadableLines > 0) out << fmt::format(", {} lines not read", sum.unreadableLines);
  out << "\n";
  auto table = [&out](const char* heading, const std::map<std::string, size_t>& counts) {
    // The map yields the rows by name and the stable sort keeps that order among equal counts: a =
    // 2, b = 5, c = 2 prints b, a, c.
    std::vector<std::pair<std::string, size_t>> rows(counts.begin(), counts.end());
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    out << heading << "\n";
    for (const auto& [name, n] : rows) out << fmt::format("  {:>6}  {}\n", n, name);
  };
  table("By action:", sum.byAction);
  table("By rule:", sum.byRule);
}

}  // namespace vx::processanalysis
