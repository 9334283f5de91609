// Writes a large audit record stream for the throughput comparison: the real
// capture's events over and over with rising event ids and times, interleaved
// with the lone records a busy host sends besides (logins, credentials,
// service starts), about half of all lines.
//
//   audit_stream_gen CAPTURE OUT [MIN_LINES]

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace {

struct Record {
  std::string head;  // up to and including "msg=audit("
  std::string tail;  // from "):" on
  std::string id;    // the original event id
};

std::vector<Record> ReadCapture(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::cerr << "cannot read " << path << "\n";
    std::exit(1);
  }
  std::vector<Record> out;
  for (std::string l; std::getline(in, l);) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    const size_t open = l.find("msg=audit(");
    const size_t colon = l.find(':', open);
    const size_t close = l.find("):", colon);
    if (open == std::string::npos || colon == std::string::npos || close == std::string::npos) continue;
    out.push_back({l.substr(0, open + 10), l.substr(close), l.substr(colon + 1, close - colon - 1)});
  }
  return out;
}

// Lone records as auditd writes them for sshd, PAM and systemd.
const char* const kLone[] = {
    "type=USER_LOGIN msg=audit({}:{}): pid={} uid=0 auid=1000 ses=5 subj=unconfined msg='op=login id=1000 "
    "exe=\"/usr/sbin/sshd\" hostname=198.51.100.7 addr=198.51.100.7 terminal=/dev/pts/0 res=success'",
    "type=CRED_ACQ msg=audit({}:{}): pid={} uid=0 auid=4294967295 ses=4294967295 subj=unconfined "
    "msg='op=PAM:setcred grantors=pam_permit acct=\"alice\" exe=\"/usr/sbin/sshd\" hostname=198.51.100.7 "
    "addr=198.51.100.7 terminal=ssh res=success'",
    "type=SERVICE_START msg=audit({}:{}): pid={} uid=0 auid=4294967295 ses=4294967295 subj=unconfined "
    "msg='unit=php8.2-fpm comm=\"systemd\" exe=\"/usr/lib/systemd/systemd\" hostname=? addr=? terminal=? res=success'",
    "type=USER_ACCT msg=audit({}:{}): pid={} uid=0 auid=4294967295 ses=4294967295 subj=unconfined "
    "msg='op=PAM:accounting grantors=pam_permit acct=\"root\" exe=\"/usr/sbin/cron\" hostname=? addr=? "
    "terminal=cron res=success'",
    "type=CRED_DISP msg=audit({}:{}): pid={} uid=0 auid=0 ses=12 subj=unconfined msg='op=PAM:setcred "
    "grantors=pam_permit acct=\"root\" exe=\"/usr/sbin/cron\" hostname=? addr=? terminal=cron res=success'",
    "type=USER_START msg=audit({}:{}): pid={} uid=0 auid=0 ses=12 subj=unconfined msg='op=PAM:session_open "
    "grantors=pam_loginuid,pam_env,pam_unix acct=\"root\" exe=\"/usr/sbin/cron\" hostname=? addr=? terminal=cron "
    "res=success'",
    "type=SERVICE_STOP msg=audit({}:{}): pid={} uid=0 auid=4294967295 ses=4294967295 subj=unconfined "
    "msg='unit=logrotate comm=\"systemd\" exe=\"/usr/lib/systemd/systemd\" hostname=? addr=? terminal=? res=success'",
    "type=USER_END msg=audit({}:{}): pid={} uid=0 auid=0 ses=12 subj=unconfined msg='op=PAM:session_close "
    "grantors=pam_loginuid,pam_env,pam_unix acct=\"root\" exe=\"/usr/sbin/cron\" hostname=? addr=? terminal=cron "
    "res=success'",
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: audit_stream_gen CAPTURE OUT [MIN_LINES]\n";
    return 2;
  }
  const std::vector<Record> capture = ReadCapture(argv[1]);
  if (capture.empty()) {
    std::cerr << "no records in " << argv[1] << "\n";
    return 1;
  }
  const size_t minLines = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1000000;
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  if (!out) {
    std::cerr << "cannot write " << argv[2] << "\n";
    return 1;
  }
  std::string buf;
  buf.reserve(1 << 20);
  size_t lines = 0, interesting = 0, lone = 0, events = 0;
  uint64_t nextId = 1000;
  uint64_t millis = 1797299692000ull;  // event time in milliseconds
  size_t loneIndex = 0;
  auto stamp = [&] { return fmt::format("{}.{:03}", millis / 1000, millis % 1000); };
  // After each event of ours as many lone records (each its own event) as
  // that event had lines: about half of the stream.
  auto lones = [&](size_t n) {
    for (size_t i = 0; i < n; ++i) {
      const uint64_t id = nextId++;
      millis += 1;
      buf += fmt::format(fmt::runtime(kLone[loneIndex++ % std::size(kLone)]), stamp(), id, 20000 + id % 30000);
      buf += '\n';
      ++lone;
      ++lines;
    }
  };
  while (lines < minLines) {
    std::string lastId;
    uint64_t id = 0;
    size_t inEvent = 0;
    for (const Record& r : capture) {
      if (r.id != lastId) {
        lones(inEvent);
        lastId = r.id;
        id = nextId++;
        millis += 7;
        inEvent = 0;
        ++events;
      }
      buf += r.head;
      buf += stamp();
      buf += ':';
      buf += std::to_string(id);
      buf += r.tail;
      buf += '\n';
      ++interesting;
      ++lines;
      ++inEvent;
    }
    lones(inEvent);
    if (buf.size() > (1 << 20)) {
      out << buf;
      buf.clear();
    }
  }
  out << buf;
  out.close();
  if (!out) {
    std::cerr << "write failed: " << argv[2] << "\n";
    return 1;
  }
  std::cout << fmt::format("lines={} ours={} lone={} events={}\n", lines, interesting, lone, events);
  return 0;
}
