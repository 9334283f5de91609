// serverInfo.json from the main agent's identity files, in a temporary directory.

#include "app_linux/server_info.h"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <exception>
#include <string>

#include <gtest/gtest.h>

#include "support/test_util.h"

namespace vx::app {
namespace {

using vx::testing::ReadFile;
using vx::testing::TempDir;
using vx::testing::WriteFile;

struct Identity {
  TempDir etc;
  std::string info = etc / "serverInfo.json";
  Identity(const std::string& app_id, const std::string& provision_key) {
    WriteFile(etc / "app_id", app_id);
    WriteFile(etc / "agent.key", "provision_key = " + provision_key + "\n");
    WriteFile(etc / "license.json", R"({"licenseKey": "LIC", "type": "t", "associationId": 1})");
  }
  [[nodiscard]] Status Build() const { return createServerInfoJson(info, "", "", etc.path().string()); }
};

// The JSON writer cannot take bytes that are not UTF-8: the start ends with an
// error naming the value, instead of the exception ending the process.
TEST(ServerInfo, ValuesThatAreNotUtf8AreRefused) {
  {
    Identity id("app\xff\n", "prov");
    auto s = id.Build();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "the application id in " + (id.etc / "app_id").string() +
                                       " is not valid UTF-8: [json.exception.type_error.316] invalid UTF-8 byte at "
                                       "index 3: 0xFF");
    EXPECT_EQ(ReadFile(id.info), "");
  }
  {
    Identity id("app\n", "pr\xc3(v");
    auto s = id.Build();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message().rfind(
                  "the provisioning key in " + (id.etc / "agent.key").string() + " is not valid UTF-8: ", 0),
              0u)
        << s.error();
  }
  {
    Identity id("app-\xc3\xa9\n", "prov");  // é is UTF-8
    ASSERT_TRUE(id.Build());
    EXPECT_NE(ReadFile(id.info).find("\"appId\": \"app-\xc3\xa9\""), std::string::npos);
  }
}

// The host name, in a UTS namespace of a child process of its own.
TEST(ServerInfo, HostNameThatIsNotUtf8IsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a UTS namespace";
  Identity id("app\n", "prov");
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(out[0]);
    const char name[] = "host\xfe";
    std::string msg = "could not set the host name";
    if (::unshare(CLONE_NEWUTS) == 0 && ::sethostname(name, sizeof name - 1) == 0) {
      // Whatever happens, the child only reports: it must not go on to run
      // the rest of the suite as a second copy.
      try {
        auto s = id.Build();
        msg = s ? "built" : s.error().message();
      } catch (const std::exception& e) {
        msg = std::string("threw: ") + e.what();
      }
    }
    (void)!::write(out[1], msg.data(), msg.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string msg;
  char buf[512];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) msg.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int st = 0;
  ::waitpid(child, &st, 0);
  EXPECT_EQ(msg,
            "the host name is not valid UTF-8: [json.exception.type_error.316] invalid UTF-8 byte at index 4: 0xFE");
}

}  // namespace
}  // namespace vx::app
