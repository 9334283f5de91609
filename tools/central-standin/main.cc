// Runs the central service stand-in until SIGINT or SIGTERM.
//
//   central-standin --port 0 --record requests.jsonl
//
// The first line on standard output is the port it listens on (127.0.0.1).
// Faults, stalls and answers are set through its /_standin/ requests; it
// hangs (accepts, never answers) or refuses (nothing listens) with
// /_standin/mode, and SIGUSR1 makes it answer again.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>

#include <gflags/gflags.h>

#include "internal/modules/processanalysis/rules/default_rules.h"
#include "support/central_standin.h"

DEFINE_int32(port, 0, "port on 127.0.0.1 to listen on; 0 picks a free one");
DEFINE_string(record, "", "append every request to this file as one JSON line");
DEFINE_string(license, "", "server key accepted at login; empty accepts any");
DEFINE_int64(server_id, 1, "\"serverId\" carried by issued tokens");
DEFINE_string(tls_cert, "", "serve HTTPS with this PEM certificate");
DEFINE_string(tls_key, "", "PEM key of --tls_cert");
DEFINE_string(rules, "",
              "also serve rules as the rules server does: a rules file, or \"builtin\" for the daemon's own set");

namespace {

std::string RulesJson(const std::string& source) {
  if (source.empty()) return "";
  if (source == "builtin") return std::string(vx::processanalysis::DefaultRulesJson());
  std::ifstream in(source, std::ios::binary);
  if (!in) {
    std::cerr << "central-standin: cannot read " << source << "\n";
    std::exit(1);
  }
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
  gflags::SetUsageMessage("local stand-in of the central service");
  gflags::ParseCommandLineFlags(&argc, &argv, true);

  // Block the stop signals before any thread starts, then wait for one here.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  (void)std::signal(SIGPIPE, SIG_IGN);

  vx::testing::CentralStandin standin(vx::testing::CentralStandin::Options{
      .license = FLAGS_license,
      .server_id = FLAGS_server_id,
      .record_file = FLAGS_record,
      .tls_cert = FLAGS_tls_cert,
      .tls_key = FLAGS_tls_key,
      .rules_json = RulesJson(FLAGS_rules),
  });
  if (auto st = standin.Start(FLAGS_port); !st) {
    std::cerr << "central-standin: " << st.error().message() << "\n";
    return 1;
  }
  std::cout << standin.port() << std::endl;

  for (int sig = 0; sigwait(&stop, &sig) == 0 && sig == SIGUSR1;) {
    standin.SetMode(vx::testing::CentralStandin::Mode::Answer);
  }
  standin.Stop();
  return 0;
}
