// A stand-in for the audit dispatcher's af_unix plugin: listens on SOCKET,
// and to the first client sends RECORDS unrelated records (logins, cron), then
// creates DIR/flooded. It then waits for DIR/pid, a line "PID CWD SCRIPT", and
// sends the execve event of our rule for that process, as the kernel reports
// `php SCRIPT` started in CWD. Stays connected until the client hangs up.
//
//   vx_audit_feeder SOCKET DIR RECORDS

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>

namespace {

bool SendAll(int c, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = ::send(c, s.data() + done, s.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string Now() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return fmt::format("{}.{:03}", ms / 1000, ms % 1000);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    (void)std::fprintf(stderr, "usage: vx_audit_feeder SOCKET DIR RECORDS\n");
    return 2;
  }
  const std::string path = argv[1], dir = argv[2];
  const long records = std::atol(argv[3]);
  ::mkdir(dir.c_str(), 0755);
  ::unlink(path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 1) != 0) {
    std::perror("listen");
    return 1;
  }
  const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return 1;
  std::string batch;
  uint64_t id = 5'000'000;
  const std::string stamp = Now();
  for (long i = 0; i < records; ++i) {
    batch += fmt::format(
        "type=CRED_ACQ msg=audit({}:{}): pid={} uid=0 auid=0 ses=4 subj=unconfined msg='op=PAM:setcred "
        "grantors=pam_permit acct=\"root\" exe=\"/usr/sbin/cron\" hostname=? addr=? terminal=cron res=success'\n",
        stamp, id++, 20000 + i % 30000);
    if (batch.size() >= 65536) {
      if (!SendAll(c, batch)) return 1;
      batch.clear();
    }
  }
  if (!SendAll(c, batch)) return 1;
  std::ofstream(dir + "/flooded") << records << "\n";

  long pid = 0;
  std::string cwd, script;
  for (int i = 0; i < 1200 && pid == 0; ++i) {
    std::ifstream in(dir + "/pid");
    if (!(in >> pid >> cwd >> script)) pid = 0;
    if (pid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (pid == 0) return 1;
  const std::string ev = fmt::format("{}:{}", Now(), id);
  const std::string event = fmt::format(
      "type=SYSCALL msg=audit({0}): arch=c000003e syscall=59 success=yes exit=0 a0=1 a1=2 a2=3 a3=0 items=2 ppid=1 "
      "pid={1} auid=1500 uid=1500 gid=1500 euid=1500 comm=\"php\" exe=\"/usr/bin/php\" key=\"vx_processmon\"\n"
      "type=EXECVE msg=audit({0}): argc=2 a0=\"php\" a1=\"{2}\"\n"
      "type=CWD msg=audit({0}): cwd=\"{3}\"\n"
      "type=PROCTITLE msg=audit({0}): proctitle=706870\n"
      "type=EOE msg=audit({0}):\n",
      ev, pid, script, cwd);
  if (!SendAll(c, event)) return 1;
  std::ofstream(dir + "/sent") << pid << "\n";
  char b[256];
  while (::read(c, b, sizeof b) > 0) {}
  return 0;
}
