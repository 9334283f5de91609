// Cost of one scan's pure work: cutting a `ps aux` listing into records and
// matching the interpreter processes against the rules.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/modules/processanalysis/rules/rules.h"
#include "internal/modules/processanalysis/stages/analyzer.h"
#include "internal/modules/processanalysis/stages/ps_parse.h"
#include "internal/modules/processanalysis/stages/validating.h"
#include "support/fake_host.h"

namespace vx::processanalysis {
namespace {

// Builds a made-up listing as text and, line by line, a fake host holding the same pids, then
// times line parsing, analysis of the whole listing and rule matching on single titles. The
// analysis needs both halves to agree, so the listing and the validator must be given the same
// host. Setup stays outside the timed loops. These rules reach the validator as parsed text
// through SetValidationRules.
constexpr char kRules[] = R"j({"rules": [
  {"name": "php-running-code", "regex": "php[0-9.]*\\s+-r\\s", "action": "skip", "type": "running_code"},
  {"name": "php-fpm", "regex": "^php-fpm", "action": "skip", "type": "validating"},
  {"name": "lsphp", "regex": "^lsphp", "action": "skip", "type": "validating"},
  {"name": "php-file-option", "regex": "php[0-9.]*\\s+-f\\s+(\\S+\\.php)", "action": "extract_path",
   "path_capture_group": 1, "validate_path_exists": true, "type": "script"},
  {"name": "php-script", "regex": "php[0-9.]*(?:-cli)?\\s+(?:-\\S+\\s+)*(\\S+\\.php)", "action": "extract_path",
   "path_capture_group": 1, "validate_path_exists": true, "type": "script"},
  {"name": "python-script", "regex": "python[0-9.]*\\s+(\\S+\\.py)", "action": "extract_path",
   "path_capture_group": 1, "type": "script"}
]})j";

// Splits a command line at blanks, as its arguments.
std::vector<std::string> Words(const std::string& cmd) {
  std::vector<std::string> out;
  size_t pos = 0;
  while ((pos = cmd.find_first_not_of(' ', pos)) != std::string::npos) {
    // The last word has no blank after it, so find gives npos and min turns that into the length.
    // In "php -f" the second word runs from 4 to 6; the next search starts at 6, finds nothing and
    // ends the loop.
    const size_t end = std::min(cmd.find(' ', pos), cmd.size());
    out.push_back(cmd.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

// A hosting server's listing: kernel threads, daemons, PHP-FPM pools, a few
// percent command-line PHP. Each process is also put in `host`: owned by one
// of a few users, with its script open.
std::vector<std::string> Listing(int n, testing::FakeHost& host) {
  // A header here and an empty string at the end frame the processes, so the result holds n + 2
  // lines: 2002 for n = 2000.
  std::vector<std::string> lines{"USER         PID %CPU %MEM    VSZ   RSS TTY      STAT START   TIME COMMAND"};
  const std::vector<std::string> others = {
      "[kworker/1:2-events]",
      "/usr/sbin/nginx -g daemon on; master_process on;",
      "nginx: worker process",
      "/usr/sbin/mysqld --basedir=/usr --datadir=/var/lib/mysql --plugin-dir=/usr/lib/mysql/plugin",
      "/usr/bin/redis-server 127.0.0.1:6379",
      "sshd: alice@pts/0",
      "-bash",
      "/usr/lib/systemd/systemd-journald",
      "[ksoftirqd/3]",
      "/usr/sbin/exim -bd -q1h",
      "/usr/sbin/crond -n",
      "/usr/local/cpanel/bin/cpsrvd",
      "/usr/sbin/pure-ftpd",
      "dovecot/imap",
      "/usr/sbin/named -u named",
      "[rcu_preempt]",
      "/usr/bin/memcached -m 64 -p 11211",
      "/usr/sbin/rsyslogd -n",
      "tailwatchd",
      "/usr/sbin/sshd -D",
  };
  for (int i = 0; i < n; ++i) {
    const int pid = 1000 + i;
    std::string cmd;
    // The first matching test wins where divisors meet: i = 561 divides by both 33 and 51 and gets
    // this command. For n = 2000 the chain gives 61 of these, 20 with -r, 36 with -f, 47 lsphp, 32
    // python and 63 php-fpm titles; the other 1741 come from the list above.
    if (i % 33 == 0) {
      cmd = fmt::format("/opt/cpanel/ea-php81/root/usr/bin/php   /home/user{}/public_html/index.php --cron", pid % 5);
    } else if (i % 97 == 0) {
      cmd = "php -r eval(base64_decode('ZWNobyAxOw=='));";
    } else if (i % 51 == 0) {
      cmd = "php8.1 -f ./index.php";
    } else if (i % 41 == 0) {
      cmd = "lsphp:/home/user2/public_html/wp-cron.php";
    } else if (i % 59 == 0) {
      cmd = "python3 /opt/agent/monitor.py --interval 5";
    } else if (i % 29 == 0) {
      cmd = "php-fpm: pool www";
    } else {
      cmd = others[static_cast<size_t>(i) % others.size()];
    }
    lines.push_back(fmt::format("user{:<6} {:>6}  0.{}  0.{} {:>7} {:>6} ?        S    02:13   0:{:02} {}", pid % 5,
                                pid, i % 10, i % 7, 100000 + i, 20000 + i, i % 60, cmd));
    // Runs of blanks vanish here: the three blanks in the ea-php81 command stay in the text line
    // but produce no empty argument.
    auto argv = Words(cmd);
    // Only the first word decides the executable. An lsphp title needs its own test, since its
    // "php" is neither at the start nor right after a slash. Commands from the list above get a
    // path numbered by their place in it, such as /usr/sbin/7 for i = 7.
    const std::string exe = argv[0].find("python") != std::string::npos  ? "/usr/bin/python3.11"
                            : argv[0].find("lsphp") != std::string::npos ? "/usr/local/bin/lsphp"
                            : argv[0].find("php") == 0 || argv[0].find("/php") != std::string::npos
                                ? "/usr/bin/php8.1"
                                : "/usr/sbin/" + std::to_string(i % 20);
    // The host's owner is set apart from the USER column: pid 1001 divides by 7, so it prints as
    // user1 but belongs to uid 0 here.
    const int64_t uid = pid % 7 == 0 ? 0 : 1000 + pid % 5;
    // Held by reference, so the descriptors set next land in the host's own entry. Every process
    // gets the same kind of index.php open, whatever its command.
    auto& p = host.Add(pid, uid, exe, argv, fmt::format("/home/user{}/public_html", pid % 5));
    p.handle->fds = {testing::FakeFd(0, "/dev/null", S_IFCHR | 0666), testing::FakeFd(1, "pipe:[1234]", S_IFIFO),
                     testing::FakeFd(3, fmt::format("/home/user{}/public_html/index.php", pid % 5))};
  }
  lines.emplace_back();
  return lines;
}

std::shared_ptr<ProcessAnalyzerValidating> Validator(std::shared_ptr<testing::FakeHost> host) {
  // Covers the uids 1000 to 1004 that the listing hands out, and must come before host is moved
  // into the validator.
  for (int64_t uid = 1000; uid < 1005; ++uid) host->users.names[uid] = "user" + std::to_string(uid);
  auto v = std::make_shared<ProcessAnalyzerValidating>(std::vector<std::string>{"nobody", "mailman"},
                                                       std::vector<std::string>{"wp-cli\\.phar", "^/usr/sbin/"},
                                                       "/nonexistent/rules.json", nullptr, std::move(host));
  v->SetValidationRules(LoadRules(kRules).rules);
  return v;
}

void BM_ParsePsLines(benchmark::State& state) {
  // Filled only because Listing requires a host; parsing a line does not use it.
  testing::FakeHost host;
  const auto lines = Listing(static_cast<int>(state.range(0)), host);
  for (auto _ : state) {
    size_t n = 0;
    for (const auto& l : lines) n += ParsePsLine(l).has_value();
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(lines.size()));
}
BENCHMARK(BM_ParsePsLines)->Arg(2000);

void BM_AnalyzeListing(benchmark::State& state) {
  auto host = std::make_shared<testing::FakeHost>();
  const auto lines = Listing(static_cast<int>(state.range(0)), *host);
  ProcessAnalyzerPs ps(Validator(host));
  size_t records = 0;
  for (auto _ : state) {
    // These numbers are the pids of entries i = 33 and i = 66, both running the ea-php81 command;
    // they depend on the base pid of 1000 and the divisor 33 in Listing.
    auto infos = ps.Analyzing(lines, {1033, 1066});
    // Overwritten rather than summed, so the counter shows the records of one pass.
    records = infos.size();
    benchmark::DoNotOptimize(infos);
  }
  state.counters["records"] = static_cast<double>(records);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(lines.size()));
}
BENCHMARK(BM_AnalyzeListing)->Arg(2000);

void BM_MatchRules(benchmark::State& state) {
  const auto v = Validator(std::make_shared<testing::FakeHost>());
  // The first four titles each fit at least one rule, and "php8.1 -f ./index.php" fits both
  // php-file-option and php-script, capturing ./index.php either way. The nginx title fits none of
  // the six, but starts with /usr/sbin/, one of the patterns given to the validator.
  const std::vector<std::string> titles = {
      "/opt/cpanel/ea-php81/root/usr/bin/php /home/user1/public_html/index.php --cron",
      "php -r eval(base64_decode('ZWNobyAxOw=='));",
      "php8.1 -f ./index.php",
      "lsphp:/home/user2/public_html/wp-cron.php",
      "/usr/sbin/nginx -g daemon on; master_process on;",
  };
  const std::vector<std::string> files = {"/home/user1/public_html/index.php"};
  for (auto _ : state) {
    for (const auto& t : titles) {
      benchmark::DoNotOptimize(v->ValidatingProcTitleByRegex(
          t, files, [] { return Result<std::string>(std::string("/home/user1/public_html")); }));
    }
  }
  // One item is one title, so a pass counts five.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(titles.size()));
}
BENCHMARK(BM_MatchRules);

}  // namespace
}  // namespace vx::processanalysis
