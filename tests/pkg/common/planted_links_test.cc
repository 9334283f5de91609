// Files the daemon writes as root, in directories an administrator may have
// opened to others: a link or a FIFO planted at the name is never written
// through, and the writer never blocks on it.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "pkg/common/files.h"
#include "pkg/util/logging.h"
#include "support/test_util.h"

namespace vx {
namespace {

namespace fs = std::filesystem;
using vx::testing::ReadFile;
using vx::testing::TempDir;

TEST(PlantedLinks, WritersRefuseLinksAndFifosAtTheirName) {
  struct Case {
    const char* name;
    std::function<bool(const std::string&)> write;
  };
  const Case cases[] = {
      {"WriteFile (PID file, configuration, token)",
       [](const std::string& p) { return WriteFile(p, "1234", 0644).has_value(); }},
      {"CreateFile (log file)", [](const std::string& p) { return CreateFile(p).has_value(); }},
      {"RotatingFileWriter (daemon log)",
       [](const std::string& p) {
         logging::RotationOptions o;
         o.file = p;
         logging::RotatingFileWriter w(o);
         return w.Write("line\n").has_value();
       }},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path victim = dir / "victim";
    vx::testing::WriteFile(victim, "precious");
    const fs::path link = dir / "planted";
    fs::create_symlink(victim, link);
    EXPECT_FALSE(c.write(link.string())) << c.name;
    EXPECT_EQ(ReadFile(victim), "precious") << c.name;
    EXPECT_TRUE(fs::is_symlink(link)) << c.name;

    const fs::path fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(c.write(fifo.string())) << c.name;  // and returns at once

    // The ordinary case still works.
    EXPECT_TRUE(c.write((dir / "fresh").string())) << c.name;
  }
}

}  // namespace
}  // namespace vx
