// Throughput of the audit stream: cutting 4096-byte reads into lines, parsing
// records and assembling events, over a stream built from the real capture
// (rising event ids) mixed with unrelated records.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/modules/processanalysis/audit/audit_parse.h"
#include "internal/modules/processanalysis/audit/audit_socket.h"

namespace {

using namespace vx::processanalysis;

// Measures the audit stream at two levels over one synthetic input. The capture file is read, its
// records are renumbered and mixed with unrelated ones, and the text is cut into fixed-size chunks
// that both benchmarks share. One benchmark queues the chunks on a socket object and processes
// them in batches on the calling thread; the other rejoins them and times record parsing alone.
std::string ReadCapture() {
  // Two parent steps lead from this source file through bench/ to the project root, where the
  // tests directory lies.
  const auto path = std::filesystem::path(__FILE__).parent_path().parent_path() /
                    "tests/internal/modules/processanalysis/audit/testdata/execve-php-records.txt";
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    // Stops here because an empty capture would still yield a stream of unrelated records, and so
    // plausible but meaningless figures.
    std::exit(1);
  }
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Rewrites the event id of one record line.
std::string WithId(const std::string& line, long id) {
  const size_t open = line.find("msg=audit(");
  const size_t colon = line.find(':', open);
  const size_t close = line.find(')', colon);
  // A search that starts at npos returns npos, so one missing marker carries through to this check
  // and the line comes back unchanged.
  if (open == std::string::npos || colon == std::string::npos || close == std::string::npos) return line;
  // With id 1001, "msg=audit(1797299700.100:55): x" becomes "msg=audit(1797299700.100:1001): x";
  // the timestamp stays.
  return line.substr(0, colon + 1) + std::to_string(id) + line.substr(close);
}

struct Stream {
  std::vector<std::string> chunks;
  size_t records = 0;
};

// About `target` records: copies of the capture's 8 events and, per copy, 34
// unrelated records (other rules' events with EOE and lone records).
Stream BuildStream(size_t target) {
  std::vector<std::string> capture;
  {
    std::stringstream ss(ReadCapture());
    for (std::string l; std::getline(ss, l);) capture.push_back(l);
  }
  std::string text;
  size_t records = 0;
  long id = 1000;
  // Checked once per copy, so the stream can overshoot the target by part of a copy; the real
  // count is kept for the rates.
  while (records < target) {
    long last = -1;
    std::string lastId;
    for (const auto& l : capture) {
      const size_t colon = l.find(':', l.find("msg=audit("));
      const std::string orig = l.substr(colon + 1, l.find(')', colon) - colon - 1);
      // Consecutive lines with the same original id share one new id: originals 55, 55, 56 become
      // 1001, 1001, 1002 in the first copy.
      if (orig != lastId) {
        lastId = orig;
        last = ++id;
      }
      text += WithId(l, last) + "\n";
      ++records;
    }
    for (int i = 0; i < 6; ++i) {
      const std::string eid = std::to_string(++id);
      auto rec = [&](const char* type, const std::string& msg) {
        return std::string("type=") + type + " msg=audit(1797299700.100:" + eid + "): " + msg + "\n";
      };
      text += rec("SYSCALL",
                  "arch=c000003e syscall=257 success=yes exit=3 ppid=1 pid=4242 comm=\"cron\" "
                  "exe=\"/usr/sbin/cron\" key=\"files\"");
      text += rec("CWD", "cwd=\"/\"");
      text += rec("PATH", "item=0 name=\"/etc/crontab\" inode=1 dev=fe:00 mode=0100644 nametype=NORMAL");
      text += rec("PROCTITLE", "proctitle=2F7573722F7362696E2F63726F6E002D66");
      text += rec("EOE", "");
      records += 5;
    }
    for (int i = 0; i < 4; ++i) {
      text +=
          "type=USER_ACCT msg=audit(1797299700.200:" + std::to_string(++id) +
          "): pid=900 uid=0 auid=0 ses=1 msg='op=PAM:accounting acct=\"root\" exe=\"/usr/sbin/sshd\" res=success'\n";
      ++records;
    }
  }
  Stream s;
  s.records = records;
  // Cuts fall anywhere, so a record may begin in one chunk and end in the next.
  for (size_t at = 0; at < text.size(); at += 4096) s.chunks.push_back(text.substr(at, 4096));
  return s;
}

const Stream& TheStream() {
  // Built on the first call only, which both benchmarks make before their timed loops.
  static const Stream s = BuildStream(200000);
  return s;
}

void BM_AuditStream(benchmark::State& state) {
  const Stream& s = TheStream();
  AuditDSocket::Options so;
  so.process_on_arrival = false;  // runs only when called below
  size_t rows = 0;
  AuditDMessageHandler::Options ho;
  ho.analyze = [&rows](const std::vector<int64_t>&, const ProcessDataMap& d) {
    rows += d.size();
    return vx::Ok();
  };
  AuditDSocket socket(so, ho);
  socket.Enable();
  for (auto _ : state) {
    // Up to 1000 chunks, about 4 MB, are queued before each processing call; std::min shortens the
    // last batch.
    for (size_t i = 0; i < s.chunks.size(); i += 1000) {
      for (size_t j = i; j < std::min(i + 1000, s.chunks.size()); ++j) socket.Push(s.chunks[j]);
      socket.ProcessChunks();
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * s.records));
  // The count grows over all iterations, so dividing gives rows per pass.
  state.counters["rows"] = static_cast<double>(rows) / static_cast<double>(state.iterations());
  state.counters["records"] = static_cast<double>(s.records);
  size_t bytes = 0;
  for (const auto& c : s.chunks) bytes += c.size();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_AuditStream)->Unit(benchmark::kMillisecond);

// Only the record expression, line by line.
void BM_ParseRecordLines(benchmark::State& state) {
  const Stream& s = TheStream();
  std::string text;
  for (const auto& c : s.chunks) text += c;
  // Holds views, not copies, so the joined text must stay alive and unmodified throughout the
  // loop.
  std::vector<std::string_view> lines;
  ForEachLine(text, [&](std::string_view l) { lines.push_back(l); });
  AuditParser parser;
  size_t matched = 0;
  for (auto _ : state) {
    for (auto l : lines) matched += parser.ParseRecord(l).has_value();
  }
  // Uses the count so that the compiler can't discard the parsing as dead work.
  benchmark::DoNotOptimize(matched);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * lines.size()));
}
BENCHMARK(BM_ParseRecordLines)->Unit(benchmark::kMillisecond);

}  // namespace
