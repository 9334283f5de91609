/*
 * Checks that raw audit record text turns into the right process rows, from single helper
 * functions up to a recorded stream fed through the socket queue. Text goes into a message
 * handler, which gathers records by event id, builds a row once an event closes, and hands pids
 * and rows to an analyze callback that here just stores them. Expected rows are mostly written by
 * hand. For line and argument matching, the expected result is computed with RE2 expressions and
 * compared with the parser's. Randomised inputs use fixed seeds, and the clock and the cache limit
 * are set through the handler's options, so ageing and eviction can be tested without waiting.
 */
#include <chrono>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "internal/modules/processanalysis/audit/audit_handler.h"
#include "internal/modules/processanalysis/audit/audit_parse.h"
#include "internal/modules/processanalysis/audit/audit_socket.h"
#include "internal/modules/processanalysis/audit/execve_capture.h"
#include "support/test_util.h"

namespace vx::processanalysis {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// One element of pids stands for one analyze call, so its size tells how the events were batched.
// The rows of successive calls are run together in one list, which hides the batch borders.
struct Seen {
  std::vector<std::vector<int64_t>> pids;
  std::vector<ProcessDataRow> rows;
};

// The callback keeps a reference to seen, so seen must outlive the handler. The tests declare it
// first, which makes it the last of the two to be destroyed.
AuditDMessageHandler::Options Collecting(Seen& seen) {
  AuditDMessageHandler::Options o;
  o.analyze = [&seen](const std::vector<int64_t>& pids, const ProcessDataMap& data) {
    seen.pids.push_back(pids);
    // Rows come from a map keyed by pid, so a pid that occurs twice in one batch yields one row
    // here, while the same pid in two batches yields two.
    for (const auto& [pid, row] : data) seen.rows.push_back(row);
    return Ok();
  };
  return o;
}

// The default time is the number form of the stamp 1700000000.250 that the synthetic events carry.
// A quarter is exact in binary, so comparing with == is sound.
ProcessDataRow Row(const std::string& pid, const std::string& path, const std::string& code,
                   std::optional<double> time = 1700000000.25) {
  return {std::stoll(pid), path, code, time};
}

// The rows without their event times.
std::vector<ProcessDataRow> Timeless(std::vector<ProcessDataRow> rows) {
  // The rows were passed by value, so the caller's list keeps its times and can still be checked
  // for them afterwards.
  for (auto& r : rows) r.time.reset();
  return rows;
}

// A row has either a script path or inline code, and the other field is empty. The expected list
// is in rising pid order, which is also the order the rows must arrive in.
std::vector<ProcessDataRow> CaptureRows() {
  return Timeless({
      Row("7424", "/tmp/site/index.php", ""),
      Row("7425", "", "echo \"x y\\n\";"),
      Row("9575", "/tmp/site/index.php", ""),
      Row("9592", "/tmp/site/sub dir/x.php", ""),
      Row("9593", "", "echo 1;"),
      Row("9594", "", "system(\"ls /tmp\");"),
      Row("9684", "", "echo '" + std::string(9000, 'a') + "';"),
      Row("9685", "/tmp/site/index.php", ""),
  });
}

TEST(AuditCapture, EveryEventBecomesItsRow) {
  const std::string capture = testing::ReadFile(kExecveCapture);
  Seen seen;
  AuditDMessageHandler handler(Collecting(seen));
  handler.ProcessMessages(capture);

  EXPECT_EQ(Timeless(seen.rows), CaptureRows());
  ASSERT_FALSE(seen.rows.empty());
  // The time is compared exactly, so the parser must produce the double nearest to the decimal
  // text, not one that is merely close.
  EXPECT_EQ(seen.rows[0].time, 1797299692.103);
  // The events of one call are analysed together, in the order they came.
  ASSERT_EQ(seen.pids.size(), 1u);
  EXPECT_THAT(seen.pids[0], ElementsAre(7424, 7425, 9575, 9592, 9593, 9594, 9684, 9685));
  // Every event completed at its PROCTITLE; the EOE after it left nothing behind.
  EXPECT_TRUE(handler.WithCache([](const AuditRecordCache& cache) { return cache.empty(); }));
}

// There are kMaxBatch + 12 events but only kMaxBatch + 11 distinct pids, because pid 100 executes
// twice. The batch limit counts pids, not events, and the sizes checked below depend on that.
TEST(AuditCapture, BatchesAreBoundedAndAProcessExecutingTwiceKeepsItsLastRow) {
  Seen seen;
  AuditDMessageHandler handler(Collecting(seen));
  std::string text;
  // Appends one complete event to text. The four records share the same stamp and id, which ties
  // them together, and with no PROCTITLE it is the EOE that closes the event.
  auto event = [&text](int id, int pid, const std::string& script) {
    const std::string head = "msg=audit(1700000000.250:" + std::to_string(id) + "): ";
    text += "type=SYSCALL " + head + "syscall=59 ppid=1 pid=" + std::to_string(pid) + " key=\"vx_processmon\"\n";
    text += "type=EXECVE " + head + "argc=2 a0=\"php\" a1=\"" + script + "\"\n";
    text += "type=CWD " + head + "cwd=\"/w\"\n";
    text += "type=EOE " + head + "\n";
  };
  event(1, 100, "first.php");
  event(2, 100, "second.php");  // the same process executed another script
  // Ids start at 10 and pids at 1000, so they collide with neither the two events above nor each
  // other.
  for (int i = 0; i < static_cast<int>(AuditDMessageHandler::kMaxBatch) + 10; ++i) event(10 + i, 1000 + i, "x.php");
  handler.ProcessMessages(text);
  ASSERT_EQ(seen.pids.size(), 2u);
  EXPECT_EQ(seen.pids[0].size(), AuditDMessageHandler::kMaxBatch);
  EXPECT_EQ(seen.pids[0].front(), 100);
  // The first batch holds pid 100 and kMaxBatch - 1 of the later pids. That leaves kMaxBatch + 10
  // - (kMaxBatch - 1) = 11 for the second.
  EXPECT_EQ(seen.pids[1].size(), 11u);
  EXPECT_EQ(seen.rows.front(), Row("100", "/w/second.php", ""));
}

// The same rows whatever the read sizes and wherever a processing run cuts the stream.
TEST(AuditCapture, SameRowsForEveryChunkSize) {
  const std::string capture = testing::ReadFile(kExecveCapture);
  std::vector<size_t> sizes;
  // Small sizes put a cut at nearly any place in a line, including inside a record's head. The
  // larger ones that follow put several lines in one chunk.
  for (size_t size = 1; size <= 300; ++size) sizes.push_back(size);
  for (size_t size : {509, 1024, 4095, 4096, 8191, 20000, 40000}) sizes.push_back(size);
  for (size_t size : sizes) {
    Seen seen;
    AuditDSocket::Options so;
    so.process_on_arrival = false;  // the runs below are the only ones
    // Batches of one to three chunks: a batch may end anywhere in the stream.
    so.max_batch_bytes = (size % 3 + 1) * (size + 64);
    // Held bytes include a cost per chunk on top of the data, which dominates when chunks are one
    // byte long. The limit is set far above the capture's size so that no chunk is pushed out,
    // since a dropped one would change the rows.
    so.max_held_bytes = capture.size() * 200;
    AuditDSocket socket(so, Collecting(seen));
    socket.Enable();
    // Push returns false when it had to drop older chunks, so this also asserts that the whole
    // capture was queued. The last chunk may be shorter, as substr stops at the end.
    for (size_t at = 0; at < capture.size(); at += size) ASSERT_TRUE(socket.Push(capture.substr(at, size)));
    while (socket.QueuedChunks() > 0) socket.ProcessChunks();
    ASSERT_EQ(Timeless(seen.rows), CaptureRows()) << "chunk size " << size;
  }
}

TEST(AuditCapture, MutatedStreamsNeverCrash) {
  const std::string capture = testing::ReadFile(kExecveCapture);
  // The fixed seed gives the same edits on repeated runs, so a failing round can be reproduced.
  std::mt19937 rng(1234);
  for (int round = 0; round < 300; ++round) {
    // Damage starts from a fresh copy in each round and does not build up, so most of the stream
    // stays parseable and the deeper stages are reached too.
    std::string s = capture;
    const int edits = static_cast<int>(rng() % 40) + 1;
    for (int i = 0; i < edits; ++i) {
      const size_t at = rng() % s.size();
      switch (rng() % 4) {
        case 0: s[at] = static_cast<char>(rng() % 256); break;
        // Removes 0 to 63 bytes. Near the end erase takes only what is left, so this can empty a
        // short string.
        case 1: s.erase(at, rng() % 64); break;
        // Inserts one of 13 characters that have a meaning to the parser: line ends, quotes,
        // brackets, separators and the start of an argument name.
        case 2: s.insert(at, std::string(1, "\n\r\"=()[]:.a0 "[rng() % 13])); break;
        // Copies up to 199 bytes from elsewhere in the stream, which can repeat records or splice
        // the middle of one into another.
        default: s.insert(at, s.substr(rng() % s.size(), rng() % 200)); break;
      }
      // The string must not stay empty, because the next edit takes a remainder by its size and
      // would divide by zero.
      if (s.empty()) s = "x";
    }
    Seen seen;
    AuditDMessageHandler handler(Collecting(seen));
    handler.ProcessMessages(s);
    // Correct rows cannot be predicted for damaged input, but one rule must still hold: a row does
    // not carry both a path and code.
    for (const auto& row : seen.rows) EXPECT_TRUE(row.path.empty() || row.runningCode.empty());
  }
}

// Lines are matched with the record expression's head and the rest of the line
// taken as the message; that must agree with the whole expression.
TEST(AuditRecords, HeadMatchAgreesWithTheWholeExpression) {
  RE2::Options o;
  // RE2 reads UTF-8 by default. With Latin-1 one byte is one character, so bytes that are not
  // valid UTF-8 can still be matched.
  o.set_encoding(RE2::Options::EncodingLatin1);
  RE2 whole(kAuditRecordPattern, o);
  ASSERT_TRUE(whole.ok());
  std::string text = testing::ReadFile(kExecveCapture);
  // Adds shapes worth covering by hand: a node prefix, leading junk, an empty message, a stamp
  // without a fraction, extra blanks, and two records on one line.
  text +=
      "node=web1 type=SYSCALL msg=audit(1.5:9):   x=1\ntype=EOE msg=audit(1.5:9):\n type=A  msg=audit(2:3): m\n"
      "xx type=B msg=audit(3.1:4):\tm \ntype=C msg=audit(1:2):type=D msg=audit(5:6): n\n";
  std::mt19937 rng(99);
  // Overwrites 60 bytes with separators. The literal has nine characters, so index 9 picks its
  // terminating NUL, and NUL bytes are tried as well.
  for (int i = 0; i < 60; ++i) text[rng() % text.size()] = "\n \t:().=\x1d"[rng() % 10];
  AuditParser parser;
  int matched = 0;
  ForEachLine(text, [&](std::string_view line) {
    // The null arguments in the match below skip groups that are not compared; only type,
    // timestamp, id and message are captured.
    std::string type, ts, id, message;
    const bool full = RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), whole, nullptr, nullptr, nullptr,
                                        &type, nullptr, &ts, &id, &message);
    const auto r = parser.ParseRecord(line);
    // A line the expression rejects must be rejected by the parser too. Inside this lambda a
    // failed ASSERT leaves only the lambda, so the remaining lines are still checked.
    ASSERT_EQ(r.has_value(), full) << line;
    if (!full) return;
    ++matched;
    EXPECT_EQ(r->type, type);
    EXPECT_EQ(r->timestamp, ts);
    EXPECT_EQ(r->id, id);
    EXPECT_EQ(r->message, message);
  });
  // Guards against a hollow pass: if both sides rejected nearly all lines, they would agree
  // without the fields ever being compared.
  EXPECT_GT(matched, 30);
}

// The EXECVE arguments are matched by hand for speed; that must find what the
// argument expression (and the expression for pieces of split arguments) find.
TEST(AuditRecords, ArgumentMatchingAgreesWithTheExpressions) {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  // A quoted value needs at least one character here, so a0="" does not match and yields no
  // argument. The expression for pieces below does accept an empty quoted value.
  const RE2 whole(R"re(a(\d+)=("([^"]+)"|[0-9A-Fa-f]+))re", o);
  const RE2 piece(R"re(a(\d+)\[(\d+)\]=(?:"([^"]*)"|([0-9A-Fa-f]+)))re", o);
  ASSERT_TRUE(whole.ok() && piece.ok());
  // A quoted value is plain; any other is hexadecimal, decoded where it can be.
  auto decode = [](std::string_view hex) { return DecodeHex(hex).value_or(std::string(hex)); };
  // The arguments as the two expressions see them, joined like the parser joins.
  auto reference = [&](std::string_view message) -> std::optional<AuditArgs> {
    AuditArgs args;
    bool found = false;
    const re2::StringPiece text(message.data(), message.size());
    re2::StringPiece sub[5];
    // The search resumes after the whole match, so text inside a quoted value is not taken for an
    // argument: a0="a1=41" gives only a0. If a name occurs twice, the later value replaces the
    // earlier one.
    for (size_t pos = 0; pos < text.size() && whole.Match(text, pos, text.size(), RE2::UNANCHORED, sub, 4);) {
      found = true;
      args["a" + std::string(sub[1].data(), sub[1].size())] =
          sub[3].empty() ? decode({sub[2].data(), sub[2].size()}) : std::string(sub[3].data(), sub[3].size());
      pos = static_cast<size_t>(sub[0].data() - text.data()) + std::max<size_t>(sub[0].size(), 1);
    }
    std::map<std::string, std::map<uint64_t, std::string>> parts;
    for (size_t pos = 0; pos < text.size() && piece.Match(text, pos, text.size(), RE2::UNANCHORED, sub, 5);) {
      uint64_t index = 0;
      // Leading zeros vanish, so [01] and [1] are the same piece and the later one wins. An index
      // too long for 64 bits wraps around, which is well defined for unsigned values.
      for (char c : std::string_view(sub[2].data(), sub[2].size())) index = index * 10 + static_cast<uint64_t>(c - '0');
      // The null check tells a quoted empty piece from a group that took no part in the match.
      // Testing for emptiness would send a quoted empty piece to the hexadecimal branch.
      parts["a" + std::string(sub[1].data(), sub[1].size())][index] =
          sub[3].data() != nullptr ? std::string(sub[3].data(), sub[3].size()) : decode({sub[4].data(), sub[4].size()});
      pos = static_cast<size_t>(sub[0].data() - text.data()) + std::max<size_t>(sub[0].size(), 1);
    }
    // Pieces are joined in numeric order of their index, not in order of arrival. In the third
    // message below, 2F686F6D decodes to /hom and is followed by e/x.php, giving /home/x.php.
    for (auto& [key, byIndex] : parts) {
      std::string joined;
      for (auto& [i, p] : byIndex) joined += p;
      // A joined argument replaces a whole value found under the same name.
      args[key] = joined;
      found = true;
    }
    if (!found) return std::nullopt;
    return args;
  };
  // In the last message the quote opened at a3 closes only at the one after a6[=, so a3 swallows
  // a10 and xa5 as plain text. Both pieces of a7 have index 1, so a7 ends up as c.
  std::vector<std::string> messages = {
      R"(argc=3 a0="php" a1="-r" a2=6563686F20313B)",
      R"(argc=2 a0="php" a1="/home/u/x.php")",
      R"(argc=3 a0="php" a1_len=8 a1[0]=2F686F6D a1[1]="e/x.php" a2="\\x\\")",
      R"(a0="" a1=ZZ a2= a3="unterminated a10=41 xa5=42 a6[="7"] a7[01]=AB a7[1]="c")",
  };
  AuditParser parser;
  std::mt19937 rng(7);
  for (int i = 0; i < 3000; ++i) {
    // Only the four handwritten messages serve as a base, so the changes do not pile up as the
    // list grows.
    std::string m = messages[rng() % 4];
    for (int e = static_cast<int>(rng() % 6); e > 0; --e) {
      // Taking the remainder by size + 1 lets an insertion land after the last character too.
      const size_t at = rng() % (m.size() + 1);
      m.insert(at, std::string(1, "a0=\"[]_ 9F\\x"[rng() % 12]));
    }
    messages.push_back(m);
  }
  for (const auto& m : messages) {
    const auto want = reference(m);
    const auto got = parser.parseArgs(m);
    // Finding no argument must be reported as no value, which is distinct from an empty set of
    // arguments, so presence is compared before content.
    ASSERT_EQ(got.has_value(), want.has_value()) << m;
    if (want) {
      EXPECT_EQ(*got, *want) << m;
    }
  }
}

TEST(AuditRecords, MalformedLinesAreSkipped) {
  Seen seen;
  AuditDMessageHandler handler(Collecting(seen));
  const char* lines[] = {
      "",
      "garbage",
      "type=",
      "type=SYSCALL msg=audit(",
      "type=SYSCALL msg=audit(1.2:):",
      "type=SYSCALL msg=audit(abc:12): pid=1",
      "type=EXECVE msg=audit(1.0:5): argc=2 a0= a1=\"",
      "type=EXECVE msg=audit(1.0:5): a2[99999999999999999999999]=41 a2[0]=\"\"",
      "type=CWD msg=audit(1.0:5): cwd=\"",
      "type=PROCTITLE msg=audit(1.0:5): proctitle=00",
      "\x1d\x1d\xff\xfe type=EOE msg=audit(1.0:6):",
  };
  // All lines go to one handler, so what event 5 collects is still there when its PROCTITLE closes
  // it. It has no SYSCALL record and hence gives no row.
  for (const char* l : lines) handler.ProcessMessages(l);
  EXPECT_THAT(seen.rows, IsEmpty());
}

// Lines of one event: SYSCALL with our key, EXECVE, CWD, then the closing records.
std::string Event(const std::string& id, const std::string& execve, const std::string& cwd = "cwd=\"/srv/www\"",
                  const std::string& key = "key=\"vx_processmon\"", const std::string& pid = "ppid=12 pid=345") {
  auto rec = [&](const std::string& type, const std::string& msg) {
    return "type=" + type + " msg=audit(1700000000.250:" + id + "): " + msg + "\n";
  };
  // The text stops after CWD, so the event stays open until the caller adds a PROCTITLE or EOE
  // record.
  return rec("SYSCALL", "arch=c000003e syscall=59 success=yes " + pid + " comm=\"php\" " + key) +
         rec("EXECVE", execve) + rec("CWD", cwd);
}

TEST(AuditRecords, CompletionAtFirstProctitleOrEoe) {
  Seen seen;
  AuditDMessageHandler handler(Collecting(seen));
  // PROCTITLE completes; the EOE that follows finds no entry.
  handler.ProcessMessages(Event("1", "argc=2 a0=\"php\" a1=\"a.php\"") +
                          "type=PROCTITLE msg=audit(1700000000.250:1): proctitle=00\n"
                          "type=EOE msg=audit(1700000000.250:1):\n");
  // Without PROCTITLE the bare EOE completes.
  handler.ProcessMessages(Event("2", "argc=2 a0=\"php\" a1=\"b.php\"") + "type=EOE msg=audit(1700000000.250:2):\n");
  // A record after completion opens a fresh entry without SYSCALL: no row.
  handler.ProcessMessages(
      "type=PATH msg=audit(1700000000.250:2): item=0 name=\"/usr/bin/php\"\n"
      "type=EOE msg=audit(1700000000.250:2):\n");
  // Both rows have pid 345 and survive because each event was closed in its own ProcessMessages
  // call. Within one batch the second would have replaced the first.
  EXPECT_EQ(seen.rows,
            (std::vector<ProcessDataRow>{Row("345", "/srv/www/a.php", ""), Row("345", "/srv/www/b.php", "")}));
  EXPECT_TRUE(handler.WithCache([](const AuditRecordCache& cache) { return cache.empty(); }));
}

TEST(AuditRecords, OtherRulesEventsKeepNoArgumentsAndRecordOrderDoesNotMatter) {
  Seen seen;
  AuditDMessageHandler handler(Collecting(seen));
  const std::string longCode = "argc=3 a0=\"php\" a1=\"-r\" a2=" + std::string(20000, 'A');
  // The SYSCALL record comes first and carries another key, so the handler already knows that the
  // 20000-character argument and the cwd need not be stored. The event is left open so that its
  // entry can be inspected.
  handler.ProcessMessages(Event("1", longCode, "cwd=\"/srv\"", "key=\"other_rule\""));
  handler.WithCache([](AuditRecordCache& cache) {
    const AuditCacheEntry* e = cache.Find("1");
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->execve.empty());
    EXPECT_TRUE(e->cwd.empty());
  });
  handler.ProcessMessages("type=EOE msg=audit(1700000000.250:1):\n");
  // Our event with its EXECVE and CWD ahead of its SYSCALL still makes its row.
  handler.ProcessMessages(
      "type=EXECVE msg=audit(1700000000.250:2): argc=2 a0=\"php\" a1=\"b.php\"\n"
      "type=CWD msg=audit(1700000000.250:2): cwd=\"/srv/www\"\n"
      "type=SYSCALL msg=audit(1700000000.250:2): syscall=59 ppid=1 pid=9 key=\"vx_processmon\"\n"
      "type=EOE msg=audit(1700000000.250:2):\n");
  EXPECT_EQ(seen.rows, (std::vector<ProcessDataRow>{Row("9", "/srv/www/b.php", "")}));
}

TEST(AuditRecords, IncompleteEventsStayUntilAgedOut) {
  using namespace std::chrono;
  system_clock::time_point now = system_clock::time_point(seconds(1700000000));
  Seen seen;
  auto options = Collecting(seen);
  // The callback reads now by reference, so moving the variable forward later moves the handler's
  // clock.
  options.now = [&now] { return now; };
  AuditDMessageHandler handler(options);
  handler.ProcessMessages(Event("7", "argc=2 a0=\"php\" a1=\"a.php\""));

  handler.WithCache([&](AuditRecordCache& cache) {
    ASSERT_EQ(cache.size(), 1u);
    const AuditCacheEntry& e = *cache.begin();
    EXPECT_EQ(e.id, "7");
    EXPECT_EQ(e.timestamp, "1700000000.250");
    // The cached cwd is the raw record text, prefix and quotes included; decoding is left to the
    // step that builds the row.
    EXPECT_EQ(e.cwd, "cwd=\"/srv/www\"");
    EXPECT_FALSE(e.eoe);
    // The event is stamped 0.25 s ahead of the clock at this point, and a negative age does not
    // count as old.
    EXPECT_FALSE(handler.OldMessage(e.timestamp, 20));
    now += seconds(19);
    // Its age is now 19 - 0.25 = 18.75 s, still below the limit of 20.
    EXPECT_FALSE(handler.OldMessage(e.timestamp, 20));
    now += milliseconds(1750);  // 20.5 s after the event
    EXPECT_TRUE(handler.OldMessage(e.timestamp, 20));
    // A stamp that cannot be read counts as old, so an entry carrying one can be purged instead of
    // staying for good.
    EXPECT_TRUE(handler.OldMessage("not a time", 20));
    EXPECT_TRUE(handler.OldMessage("", 20));
    cache.Erase("7");
    EXPECT_TRUE(cache.empty());
  });
  EXPECT_THAT(seen.rows, IsEmpty());
}

TEST(AuditRecords, EveryEntryOlderThanTheLimitIsPurgedWhereverItSits) {
  using namespace std::chrono;
  system_clock::time_point now = system_clock::time_point(seconds(1700000030));
  Seen seen;
  auto options = Collecting(seen);
  options.now = [&now] { return now; };
  AuditDMessageHandler handler(options);
  // Events whose end never arrived: 500 old ones, then a few recent ones
  // after them. Lone records of other kinds open no entry at all.
  std::string old, recent;
  for (int id = 1; id <= 500; ++id) old += "type=SYSCALL msg=audit(1700000000.000:" + std::to_string(id) + "): pid=1\n";
  for (int id = 501; id <= 503; ++id)
    recent += "type=SYSCALL msg=audit(1700000025.000:" + std::to_string(id) + "): pid=1\n";
  // These 97 records are as old as the first 500. Had they opened entries, the purge would return
  // 597.
  for (int id = 504; id <= 600; ++id)
    recent += "type=USER_LOGIN msg=audit(1700000000.000:" + std::to_string(id) + "): pid=1\n";
  // At the fixed clock the first 500 events are 30 s old and the three after them 5 s, on either
  // side of the 20 s limit.
  handler.ProcessMessages(old + recent);
  EXPECT_EQ(handler.PurgeOlderThan(20), 500u);
  std::vector<std::string> ids;
  handler.WithCache([&](const AuditRecordCache& cache) {
    for (const auto& e : cache) ids.push_back(e.id);
  });
  EXPECT_THAT(ids, ElementsAre("501", "502", "503"));
}

TEST(AuditRecords, CacheIsBoundedByDroppingTheOldest) {
  testing::LogCapture logs;
  Seen seen;
  auto options = Collecting(seen);
  options.max_cached_events = 3;
  AuditDMessageHandler handler(options);
  for (int id = 1; id <= 5; ++id) {
    handler.ProcessMessages("type=SYSCALL msg=audit(1.0:" + std::to_string(id) +
                            "): syscall=59 pid=" + std::to_string(70 + id) + " key=\"vx_processmon\"\n");
  }
  handler.WithCache([](const AuditRecordCache& cache) {
    std::vector<std::string> ids;
    for (const auto& e : cache) ids.push_back(e.id);
    EXPECT_THAT(ids, ElementsAre("3", "4", "5"));
    EXPECT_EQ(cache.evicted(), 2u);
  });
  // Two events were evicted but the message appears once, so a long overflow does not flood the
  // log.
  EXPECT_EQ(logs.Count("Audit record cache full"), 1);
  // A kept event still completes normally.
  handler.ProcessMessages(
      "type=EXECVE msg=audit(1.0:5): argc=2 a0=\"php\" a1=\"/x.php\"\n"
      "type=EOE msg=audit(1.0:5):\n");
  // Event 5 kept its SYSCALL record through the evictions, so pid 75 and time 1.0 come from there.
  // The script path is absolute, which is why no CWD record is needed.
  EXPECT_EQ(seen.rows, (std::vector<ProcessDataRow>{Row("75", "/x.php", "", 1.0)}));
}

TEST(AuditRecords, PipelineFailures) {
  testing::LogCapture logs;
  // Selects how the pipeline fails. The callback holds it by reference, so the outcome can change
  // between calls on one handler.
  std::string fail = "ended";
  AuditDMessageHandler::Options o;
  o.analyze = [&fail](const std::vector<int64_t>&, const ProcessDataMap&) -> Status {
    if (fail == "throw") throw std::runtime_error("boom");
    // This error has the same text as a later one but the kind NotFound. The kind, not the
    // wording, decides whether the handler stays silent.
    if (fail == "ended") return Fail(Error("exit status 1", Error::Kind::NotFound));
    return Fail("{}", fail);
  };
  AuditDMessageHandler handler(o);
  // The same text is sent four times with one id. That works because the closing EOE removes the
  // entry, so the next round starts a new one.
  const std::string event = Event("9", "argc=2 a0=\"php\" a1=\"a.php\"") + "type=EOE msg=audit(1700000000.250:9):\n";
  handler.ProcessMessages(event);  // the process had ended: silent
  EXPECT_EQ(logs.Count("Error: analyzing processes"), 0);
  // A failure that only reads like it (a program's exit status) is said.
  fail = "exit status 1";
  handler.ProcessMessages(event);
  EXPECT_TRUE(logs.Contains("Error: analyzing processes: exit status 1"));
  fail = "exit status 2";
  handler.ProcessMessages(event);
  EXPECT_TRUE(logs.Contains("Error: analyzing processes: exit status 2"));
  fail = "throw";
  // The exception must be caught inside ProcessMessages and logged; if it escaped, the test would
  // fail here.
  handler.ProcessMessages(event);
  EXPECT_TRUE(logs.Contains("Error: analyzing processes: boom"));
  // The cache's lock is free again after every way out (else this would hang).
  EXPECT_TRUE(handler.WithCache([](const AuditRecordCache&) { return true; }));
}

// Describes three outcomes: an error with its exact text, success without a row (an event of
// another rule), and a row with a path or code.
struct RowCase {
  const char* name;
  std::string syscall;
  std::string cwd;
  std::string execve;
  std::string error;  // "" when a row (or no row) is expected
  bool row;
  std::string path;
  std::string code;
};

TEST(AuditRecords, ProcessRowCases) {
  const std::string sc =
      "arch=c000003e syscall=59 ppid=12 pid=345 comm=\"php\" exe=\"/usr/bin/php8.2\" "
      "key=\"vx_processmon\"";
  const std::string py =
      "arch=c000003e syscall=59 ppid=12 pid=345 comm=\"python3\" exe=\"/usr/bin/python3.11\" "
      "key=\"vx_processmon\"";
  const std::string cwd = "cwd=\"/srv/www\"";
  // Some expectations are easy to misread. 6563686F0031 decodes to echo, a NUL and 1, and the NUL
  // becomes a space. A .. in a path is kept, not resolved. The pieces 6563 and 686F2031 join to
  // echo 1.
  const std::vector<RowCase> cases = {
      {"relative", sc, cwd, "argc=2 a0=\"php\" a1=\"index.php\"", "", true, "/srv/www/index.php", ""},
      {"dot slash python", py, cwd, "argc=2 a0=\"python3\" a1=\"./x.py\"", "", true, "/srv/www/x.py", ""},
      {"absolute", sc, cwd, "argc=2 a0=\"php\" a1=\"/opt/app/run.php\"", "", true, "/opt/app/run.php", ""},
      {"dot dot", sc, cwd, "argc=2 a0=\"php\" a1=\"../up.php\"", "", true, "/srv/www/../up.php", ""},
      // The first argument that is no option is the script; the rest are its arguments.
      {"two scripts", sc, "cwd=\"/srv\"", "argc=3 a0=\"php\" a1=\"a.php\" a2=\"b.php\"", "", true, "/srv/a.php", ""},
      {"any file php is told to run", sc, cwd, "argc=2 a0=\"php\" a1=\"X.PHP\"", "", true, "/srv/www/X.PHP", ""},
      {"options with values first", sc, cwd, "argc=5 a0=\"php\" a1=\"-d\" a2=\"k=v\" a3=\"-f\" a4=\"a.ico\"", "", true,
       "/srv/www/a.ico", ""},
      {"python options", py, cwd, "argc=4 a0=\"/usr/bin/python3\" a1=\"-W\" a2=\"ignore\" a3=\"bot.py\"", "", true,
       "/srv/www/bot.py", ""},
      {"-R hex code with NUL", sc, cwd, "argc=3 a0=\"php\" a1=\"-R\" a2=6563686F0031", "", true, "", "echo 1"},
      {"-r quoted code", sc, cwd, "argc=3 a0=\"php\" a1=\"-r\" a2=\"phpinfo();\"", "", true, "", "phpinfo();"},
      {"-r after -n", sc, cwd, "argc=4 a0=\"php\" a1=\"-n\" a2=\"-r\" a3=\"usleep(1);\"", "", true, "", "usleep(1);"},
      {"hex script name", sc, cwd, "argc=2 a0=\"php\" a1=2F612062", "", true, "/a b", ""},
      {"hex cwd", sc, "cwd=2F612062", "argc=2 a0=\"php\" a1=\"x.php\"", "", true, "/a b/x.php", ""},
      {"exact argument kept", sc, cwd, "argc=2 a0=\"php\" a1=\"\\\\x.php\\\\\"", "", true, "/srv/www/\\\\x.php\\\\",
       ""},
      // What names no file: nothing the path could be built from, or a program other than a script.
      {"no cwd", sc, "", "argc=2 a0=\"php\" a1=\"x.php\"", "Not found php file in args [a0:php a1:x.php]", false, "",
       ""},
      {"no script", sc, cwd, "argc=2 a0=\"php\" a1=\"-v\"", "Not found php file in args [a0:php a1:-v]", false, "", ""},
      {"script on standard input", sc, cwd, "argc=3 a0=\"php\" a1=\"--\" a2=\"x.php\"",
       "Not found php file in args [a0:php a1:-- a2:x.php]", false, "", ""},
      {"argv[0] is not the program", py, cwd, "argc=3 a0=\"/usr/bin/bash\" a1=\"-c\" a2=\"print(8)\"",
       "Not found php file in args [a0:/usr/bin/bash a1:-c a2:print(8)]", false, "", ""},
      {"no args", sc, cwd, "argc=0", "no argc matches found", false, "", ""},
      {"no pid", "ppid=12 key=\"vx_processmon\"", cwd, "a0=\"php\"",
       "Not found pid in syscall [ppid=12 key=\"vx_processmon\"]", false, "", ""},
      {"other rule", "ppid=12 pid=345 key=\"other\"", cwd, "a0=\"php\" a1=\"x.php\"", "", false, "", ""},
      {"split argument over records", sc, cwd, "argc=3 a0=\"php\" a1=\"-r\" a2_len=8 a2[0]=6563 a2[1]=686F2031", "",
       true, "", "echo 1"},
  };
  AuditParser parser;
  for (const auto& c : cases) {
    // The entry is filled by hand with raw record text, so only the step from entry to row is
    // under test, without line matching or caching.
    AuditCacheEntry e;
    e.syscall = c.syscall;
    e.cwd = c.cwd;
    e.execve = c.execve;
    e.timestamp = "1700000000.250";
    auto row = parser.ProcessRow(e);
    if (!c.error.empty()) {
      ASSERT_FALSE(row) << c.name;
      EXPECT_EQ(row.error().message(), c.error) << c.name;
      continue;
    }
    // The result has two layers: the outer one tells whether building failed, the inner one
    // whether there is a row at all. Both are checked before the double dereference below.
    ASSERT_TRUE(row) << c.name << ": " << row.error();
    ASSERT_EQ(row->has_value(), c.row) << c.name;
    if (c.row) {
      EXPECT_EQ(**row, Row("345", c.path, c.code)) << c.name;
    }
  }
}

// Real records of the ways hosting accounts start scripts (testdata README).
TEST(AuditCapture, LaunchFormsGiveTheScriptOrCodeTheInterpreterRuns) {
  Seen seen;
  AuditDMessageHandler handler(Collecting(seen));
  handler.ProcessMessages(testing::ReadFile(std::string(VX_SOURCE_DIR) +
                                            "/tests/internal/modules/processanalysis/audit/testdata/"
                                            "execve-launch-forms.txt"));
  // The expected paths include a.ico and names without an extension, so a script is recognised by
  // its place among the arguments and not by its suffix.
  EXPECT_EQ(Timeless(seen.rows), Timeless({
                                     Row("11063", "", "echo 6;"),
                                     Row("11065", "", "echo 7;"),
                                     Row("11067", "/tmp/site/my site/cron.php", ""),
                                     Row("11069", "/tmp/site/bin/backdoor", ""),
                                     Row("11071", "/tmp/site/index.php", ""),
                                     Row("11073", "/tmp/site/uploads/a.ico", ""),
                                     Row("11075", "/tmp/site/bot.py", ""),
                                     Row("11079", "/tmp/site/vendor-less-tool", ""),
                                     Row("11249", "", "sleep(0);"),
                                     Row("11251", "", "usleep(1);"),
                                 }));
  ASSERT_FALSE(seen.rows.empty());
  EXPECT_EQ(seen.rows[0].time, 1797339742.551);
}

TEST(AuditHelpers, PathsHexAndLines) {
  EXPECT_EQ(convertPath("/srv", "./x.php"), "/srv/x.php");
  // Just the leading ./ is removed; the .. after it stays in the result.
  EXPECT_EQ(convertPath("/srv", "./../x.php"), "/srv/../x.php");
  EXPECT_EQ(convertPath("/srv", "/x.php"), "/x.php");
  EXPECT_EQ(convertPath("/srv", "x.php"), "/srv/x.php");

  EXPECT_EQ(HexLookUp("2F746D70"), "/tmp");
  EXPECT_EQ(HexLookUp("2f746d70"), "/tmp");
  EXPECT_EQ(HexLookUp(""), "");
  EXPECT_EQ(HexLookUp("\"/tmp\""), "/tmp");
  // Text that cannot be decoded comes back unchanged.
  EXPECT_EQ(HexLookUp("ABC"), "ABC");  // odd length

  std::vector<std::string> lines;
  // Both \n and \r end a line, and empty lines are skipped, so \r\n does not produce an extra one.
  ForEachLine("a\n\nb\r\nc\rd", [&](std::string_view l) { lines.emplace_back(l); });
  EXPECT_THAT(lines, ElementsAre("a", "b", "c", "d"));

  std::string rest;
  // Complete lines are returned without their last line end, and the unfinished tail goes to rest.
  EXPECT_EQ(CutBatch("one\ntwo\nthr", rest, 100), "one\ntwo");
  EXPECT_EQ(rest, "thr");
  // The earlier rest, thr, is overwritten and not put in front, so a caller must join the old tail
  // to the new text itself.
  EXPECT_EQ(CutBatch("partial", rest, 100), "");
  EXPECT_EQ(rest, "partial");
  // With no line end in 22 characters and a limit of 5, the text is handed out as it is. Otherwise
  // an endless line would make the kept tail grow without bound.
  EXPECT_EQ(CutBatch("too long for the limit", rest, 5), "too long for the limit");
  EXPECT_EQ(rest, "");
}

}  // namespace
}  // namespace vx::processanalysis
