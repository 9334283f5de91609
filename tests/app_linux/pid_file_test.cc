// The single-instance test and the PID file, in a temporary directory.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "app_linux/daemon.h"
#include "support/test_util.h"

namespace vx::app {
namespace {

namespace fs = std::filesystem;
using vx::testing::ReadFile;
using vx::testing::TempDir;
using vx::testing::WriteFile;

TEST(PidFile, TheLockRefusesASecondInstanceFromTheStartOn) {
  TempDir dir;
  const std::string pid_file = dir / "daemon.pid";
  auto first = ensureSingleInstance(pid_file);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(first->valid());
  // Still bootstrapping: the file exists, empty, and is held.
  EXPECT_EQ(ReadFile(pid_file), "");
  // Both calls come from one process, so the refusal shows that the lock conflicts between two
  // descriptors of the same process. Classic fcntl record locks would let the second call through.
  auto second = ensureSingleInstance(pid_file);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(),
            "already running (PID file " + pid_file + " is locked by an instance that is still starting)");

  // The PID is written through the descriptor that holds the lock. 4242 need not be a live
  // process: while the lock is held, the refusal below takes the number from the file.
  ASSERT_TRUE(createPidFile(pid_file, 4242, first->get()));
  EXPECT_EQ(ReadFile(pid_file), "4242");
  struct stat st{};
  ASSERT_EQ(::stat(pid_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  auto third = ensureSingleInstance(pid_file);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().message(), "already running (PID 4242)");

  // Once the holder is gone, a file naming this very process is stale.
  ASSERT_TRUE(createPidFile(pid_file, static_cast<int>(::getpid()), first->get()));
  // Closing the descriptor gives up the lock but leaves the file with this process's PID. That PID
  // is alive, yet the next call must succeed and empty the file; otherwise a restarted daemon that
  // got its old PID again could not start.
  first->reset();
  auto next = ensureSingleInstance(pid_file);
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(ReadFile(pid_file), "");
}

TEST(PidFile, UnlockedFiles) {
  TempDir dir;
  const std::string pid_file = dir / "daemon.pid";
  WriteFile(pid_file, "1\n");  // pid 1 always lives
  auto live = ensureSingleInstance(pid_file);
  ASSERT_FALSE(live);
  EXPECT_EQ(live.error().message(), "already running (PID 1)");
  EXPECT_EQ(ReadFile(pid_file), "1\n");

  // Text, zero, a negative number and a number above the largest PID Linux hands out (4194304)
  // name no process, so each file is taken over and emptied.
  for (const char* stale : {"abc", "0", "-5", "999999999"}) {
    WriteFile(pid_file, stale);
    auto got = ensureSingleInstance(pid_file);
    ASSERT_TRUE(got) << stale << ": " << got.error();
    EXPECT_TRUE(got->valid());
    EXPECT_EQ(ReadFile(pid_file), "") << stale;
  }
}

TEST(PidFile, OnlyTheOwnFileIsRemoved) {
  TempDir dir;
  const std::string pid_file = dir / "daemon.pid";
  auto held = ensureSingleInstance(pid_file);
  ASSERT_TRUE(held && held->valid());
  ASSERT_TRUE(createPidFile(pid_file, static_cast<int>(::getpid()), held->get()));

  // Another file put in its place (another instance's, say) stays.
  WriteFile(dir / "other", "4242");
  // The rename changes what the path names, while the held descriptor still refers to the first
  // file, so the two no longer match and the path is left alone.
  fs::rename(dir / "other", pid_file);
  removeOwnPidFile(pid_file, held->get());
  EXPECT_EQ(ReadFile(pid_file), "4242");

  // Without a lock the PID decides.
  removeOwnPidFile(pid_file, -1);
  EXPECT_TRUE(fs::exists(pid_file));
  WriteFile(pid_file, std::to_string(::getpid()));
  removeOwnPidFile(pid_file, -1);
  EXPECT_FALSE(fs::exists(pid_file));

  // No PID is written this time. The file is empty and is still removed, because path and
  // descriptor refer to the same file.
  auto own = ensureSingleInstance(pid_file);
  ASSERT_TRUE(own && own->valid());
  removeOwnPidFile(pid_file, own->get());
  EXPECT_FALSE(fs::exists(pid_file));
}

}  // namespace
}  // namespace vx::app
