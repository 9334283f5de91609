/*
 * Runs one redis-server child process for a test and talks to it over its Unix socket.
 * RedisServer's constructor calls Start, which spawns the process and polls with a PUBSUB NUMSUB
 * query until one is answered, so the server accepts commands once construction succeeds.
 * Subscribers and Publish each go through Command, which connects, authenticates if there is a
 * password, reads one integer and disconnects. Kill ends or freezes the child, and the destructor
 * kills it.
 */
#pragma once
// A real redis-server on a private Unix socket, started by the test, and a
// blocking client to look at it from the outside.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include "support/test_util.h"

extern char** environ;

namespace vx::testing {

// The predicate runs before the clock is checked, so it gets at least one try even with a zero
// timeout. The limit is tested between calls and does not interrupt a predicate that is slow.
inline bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// One blocking command on a fresh connection; nullopt when it fails.
inline std::optional<long long> Command(const std::string& sock, const std::string& password,
                                        const std::vector<std::string>& argv) {
  redisContext* c = redisConnectUnix(sock.c_str());
  if (c == nullptr) return std::nullopt;
  std::optional<long long> out;
  const auto run = [&](const std::vector<std::string>& a) -> redisReply* {
    std::vector<const char*> args;
    std::vector<size_t> lens;
    for (auto& s : a) {
      args.push_back(s.data());
      lens.push_back(s.size());
    }
    // Lengths travel beside the pointers, so a payload may contain spaces or NUL bytes and still
    // arrive as one argument.
    return static_cast<redisReply*>(redisCommandArgv(c, static_cast<int>(a.size()), args.data(), lens.data()));
  };
  // A refused connection still yields a context with err set, so it skips the commands but must
  // reach redisFree below.
  bool ok = c->err == 0;
  if (ok && !password.empty()) {
    redisReply* r = run({"AUTH", password});
    ok = r != nullptr && r->type != REDIS_REPLY_ERROR;
    if (r != nullptr) freeReplyObject(r);
  }
  if (ok) {
    if (redisReply* r = run(argv)) {
      if (r->type == REDIS_REPLY_INTEGER) out = r->integer;
      // PUBSUB NUMSUB: [channel, count]
      if (r->type == REDIS_REPLY_ARRAY && r->elements == 2) out = r->element[1]->integer;
      freeReplyObject(r);
    }
  }
  redisFree(c);
  return out;
}

class RedisServer {
 public:
  RedisServer(std::filesystem::path dir, std::string password) : dir_(std::move(dir)), password_(std::move(password)) {
    Start();
  }
  ~RedisServer() { Kill(SIGKILL); }

  // Overwrites pid_, so a restart needs a Kill that has reaped the previous child first.
  void Start() {
    std::vector<std::string> args = {"/usr/bin/redis-server",
                                     "--port",
                                     "0",
                                     "--unixsocket",
                                     Socket(),
                                     "--save",
                                     "",
                                     "--appendonly",
                                     "no",
                                     "--daemonize",
                                     "no",
                                     "--dir",
                                     dir_.string(),
                                     "--logfile",
                                     (dir_ / "redis.log").string()};
    if (!password_.empty()) args.insert(args.end(), {"--requirepass", password_});
    // These pointers refer into the strings of args, so nothing may be added to args from here
    // until the spawn.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    ASSERT_TRUE(WaitUntil([&] { return Command(Socket(), password_, {"PUBSUB", "NUMSUB", "x"}).has_value(); }))
        << ReadFile(dir_ / "redis.log");
  }
  void Kill(int sig) {
    if (pid_ <= 0) return;
    ::kill(pid_, sig);
    // A stopped child still exists, so pid_ is kept for a later Kill. Any other signal passed here
    // has to end the process, because waitpid blocks until it exits.
    if (sig == SIGSTOP) return;
    // A child frozen earlier by SIGSTOP would not act on SIGTERM until continued; SIGKILL needs no
    // such help.
    if (sig != SIGKILL) ::kill(pid_, SIGCONT);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  [[nodiscard]] std::string Socket() const { return (dir_ / "mq.sock").string(); }
  [[nodiscard]] const std::string& Password() const { return password_; }
  long long Subscribers(const std::string& channel) const {
    return Command(Socket(), password_, {"PUBSUB", "NUMSUB", channel}).value_or(-1);
  }
  long long Publish(const std::string& channel, const std::string& payload) const {
    return Command(Socket(), password_, {"PUBLISH", channel, payload}).value_or(-1);
  }
  // Publishes until a subscriber got it (the loop may be between attempts).
  bool PublishDelivered(const std::string& channel, const std::string& payload,
                        std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
    return WaitUntil([&] { return Publish(channel, payload) >= 1; }, timeout);
  }

 private:
  std::filesystem::path dir_;
  std::string password_;
  pid_t pid_ = -1;
};

}  // namespace vx::testing
