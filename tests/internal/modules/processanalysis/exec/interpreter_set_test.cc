/*
 * Checks which executables count as interpreters, by file identity (device and inode) or by name.
 * The first test builds sets directly; the second lets BuildInterpreterSet collect them from real
 * files in a temporary directory and from a list of running executables, under a limit.
 */
#include "internal/modules/processanalysis/exec/interpreter_set.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_util.h"

namespace vx::processanalysis {
namespace {

TEST(InterpreterSet, NamesAndFiles) {
  // The repeated {1, 10} is kept once, hence two files; {2, 11} below shares an inode with a
  // member but not the device.
  const InterpreterSet php({{1, 10}, {1, 11}, {1, 10}}, false);
  EXPECT_EQ(php.Files().size(), 2u);
  EXPECT_TRUE(php.Contains({1, 11}));
  EXPECT_FALSE(php.Contains({2, 11}));
  for (const char* name : {"php", "php8.2", "php-cgi", "lsphp", "lsphp74", "ea-php82", "php-fpm"}) {
    EXPECT_TRUE(php.NameMatches(name)) << name;
  }
  for (const char* name : {"python3", "bash", "xphp", "perl", "ea-pyth"}) EXPECT_FALSE(php.NameMatches(name)) << name;
  // Either test is enough: {9, 9} is not in the set but its file name fits, while {1, 10} is known
  // under a name that does not.
  EXPECT_TRUE(php.Matches({9, 9}, "/opt/cpanel/ea-php81/root/usr/bin/php"));
  EXPECT_TRUE(php.Matches({1, 10}, "/home/u/renamed"));
  EXPECT_FALSE(php.Matches({9, 9}, "/usr/bin/python3"));
  const InterpreterSet py({}, true);
  EXPECT_TRUE(py.Matches({9, 9}, "/usr/bin/python3.11"));
}

// Configured files and installed ones by pattern first; the executables of
// running interpreters, newest first, while there is room.
TEST(InterpreterSet, BuiltFromTheConfiguredFilesThePatternsAndTheRunning) {
  testing::TempDir dir;
  auto make = [&](const std::string& name) {
    testing::WriteFile(dir / name, "x");
    struct stat st{};
    EXPECT_EQ(::stat((dir / name).c_str(), &st), 0);
    return ExecutableId{st.st_dev, st.st_ino};
  };
  const ExecutableId configured = make("php-configured");
  const ExecutableId found = make("php7.4");
  const ExecutableId py = make("python3.9");
  InterpreterSetOptions o;
  // Each ? stands for one character, so the pattern finds php7.4 but not php-configured, which
  // gets in only as a configured file.
  o.patterns = {{"php", {(dir / "php?.?").string()}}, {"python", {(dir / "python*").string()}}};
  // The configured file and php7.4 take two of the four places, {7, 3} and {7, 2} the others. The
  // missing path takes none.
  o.maxFiles = 4;
  auto set = BuildInterpreterSet({(dir / "php-configured").string(), (dir / "missing").string()}, false,
                                 {{7, 1}, {7, 2}, {7, 3}}, o);
  EXPECT_TRUE(set->Contains(configured));
  EXPECT_TRUE(set->Contains(found));
  EXPECT_FALSE(set->Contains(py));
  EXPECT_FALSE(set->Contains({7, 1}));  // the oldest running one had no room left
  EXPECT_TRUE(set->Contains({7, 3}));
  EXPECT_EQ(set->Files().size(), 4u);

  set = BuildInterpreterSet({}, true, {}, o);
  EXPECT_TRUE(set->Contains(py));
  EXPECT_TRUE(set->Python());
}

}  // namespace
}  // namespace vx::processanalysis
