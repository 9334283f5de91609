// Interpreters and the dynamic loader are known by what they are: their
// build-id, which a copy keeps whatever its name, place or trailing bytes.
// The binaries of this machine are the samples.

#include "internal/modules/processanalysis/scan/interpreters.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "pkg/common/files.h"
#include "support/test_util.h"

namespace vx::processanalysis {
namespace {

namespace fs = std::filesystem;

// The first of `paths` that is a regular file here, "" when none is.
std::string FirstThere(std::initializer_list<const char*> paths) {
  for (const char* p : paths) {
    std::error_code ec;
    if (fs::is_regular_file(p, ec)) return fs::canonical(p).string();
  }
  return {};
}

std::string CopyWith(const std::string& from, const std::string& to, std::string_view tail = {}) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  std::ofstream(to, std::ios::app | std::ios::binary) << tail;
  return to;
}

TEST(InterpreterCatalog, CopiesAreKnownByTheirBuildIdWhateverTheirNameOrTrailingBytes) {
  const std::string php = FirstThere({"/usr/bin/php8.2", "/usr/bin/php"});
  const std::string loader = FirstThere({"/lib64/ld-linux-x86-64.so.2", "/lib/ld-linux-aarch64.so.1"});
  const std::string sleep = FirstThere({"/usr/bin/sleep", "/bin/sleep"});
  if (php.empty() || loader.empty() || sleep.empty()) GTEST_SKIP() << "needs php, the loader and sleep";
  UniqueFd fd(::open(php.c_str(), O_RDONLY | O_CLOEXEC));
  const auto id = ReadBuildId(fd.get());
  ASSERT_TRUE(id.has_value());
  if (id->empty()) GTEST_SKIP() << php << " has no build-id";

  vx::testing::TempDir dir;
  const std::string appended = CopyWith(php, (dir / "zz").string(), "x");
  const std::string renamed = CopyWith(php, (dir / "worker").string());
  const std::string ld = CopyWith(loader, (dir / "runner").string(), "\n");
  const std::string other = CopyWith(sleep, (dir / "php-ish").string());
  const std::string text = (dir / "notelf").string();
  vx::testing::WriteFile(text, "#!/bin/sh\n");

  InterpreterCatalog catalog({php, loader});
  const InterpreterMatch a = catalog.Identify(appended, appended);
  EXPECT_EQ(a.interpreter, Interpreter::PhpCli);
  EXPECT_EQ(a.path, php);
  EXPECT_FALSE(a.loader);
  EXPECT_EQ(catalog.Identify(renamed, renamed).interpreter, Interpreter::PhpCli);
  const InterpreterMatch l = catalog.Identify(ld, ld);
  EXPECT_EQ(l.interpreter, Interpreter::None);
  EXPECT_TRUE(l.loader);
  EXPECT_EQ(catalog.Identify(other, other).interpreter, Interpreter::None);
  EXPECT_FALSE(catalog.Identify(other, other).loader);
  EXPECT_EQ(catalog.Identify(text, text).interpreter, Interpreter::None);
  // Known by name, the loader too, without reading anything.
  EXPECT_TRUE(catalog.Identify("/lib64/ld-linux-x86-64.so.2", "/nonexistent").loader);
  EXPECT_EQ(catalog.Identify("/opt/x/php8.1", "/nonexistent").interpreter, Interpreter::PhpCli);

  // Each file version's headers are read once; no content was hashed.
  const uint64_t read = catalog.headersRead();
  EXPECT_EQ(catalog.Identify(appended, appended).interpreter, Interpreter::PhpCli);
  EXPECT_EQ(catalog.Identify(other, other).interpreter, Interpreter::None);
  EXPECT_EQ(catalog.headersRead(), read);
  EXPECT_EQ(catalog.hashed(), 0u);

  // Through a descriptor that only names the file (a program the loader runs).
  UniqueFd named(::open(appended.c_str(), O_PATH | O_CLOEXEC));
  EXPECT_EQ(catalog.IdentifyFile(named.get()).interpreter, Interpreter::PhpCli);
  UniqueFd dirFd(::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  EXPECT_EQ(catalog.IdentifyFile(dirFd.get()).interpreter, Interpreter::None);
}

TEST(InterpreterCatalog, ReadBuildIdReadsOnlyElfNotes) {
  vx::testing::TempDir dir;
  const std::string text = (dir / "x").string();
  vx::testing::WriteFile(text,
                         "\x7f"
                         "ELF but not really");
  UniqueFd fd(::open(text.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(ReadBuildId(fd.get()), std::string());
  const std::string empty = (dir / "e").string();
  vx::testing::WriteFile(empty, "");
  UniqueFd efd(::open(empty.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(ReadBuildId(efd.get()), std::string());
}

}  // namespace
}  // namespace vx::processanalysis
