/*
 * Checks the steps that decide whether a process may read a file: permission bits are weighed
 * against a user's credentials, credentials are parsed from status text, and open flags are parsed
 * from fdinfo text. The stats and texts are built by hand, so the outcome does not depend on the
 * account that runs the tests or on the files present.
 */
#include "internal/modules/processanalysis/scan/file_access.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vx::processanalysis {
namespace {

// Everything but owner, group and mode stays zero. The rows that speak of directories get S_IFREG
// as well, so they test the search bit and not the file type.
struct stat Stat(uid_t uid, gid_t gid, mode_t mode) {
  struct stat st{};
  st.st_uid = uid;
  st.st_gid = gid;
  st.st_mode = S_IFREG | mode;
  return st;
}

TEST(FileAccess, ModeBitsOfTheClassTheUserFallsIn) {
  // Group 33 is supplementary; the 0640 and 0604 rows owned by 33 rely on it.
  const ProcessCredentials user{1500, {1500, 33}};
  struct Case {
    std::string what;
    struct stat st;
    ProcessCredentials who;
    mode_t bits;
    bool want;
  };
  // Exactly one class decides, with no fallback to a wider one. For 0604 with group 33 the group
  // digit is 0, so the read is refused although the last digit is 4. In the last row others hold
  // 4, which is read without search, and asking for both bits needs both.
  const std::vector<Case> cases = {
      {"own file 0600", Stat(1500, 1500, 0600), user, kRead, true},
      {"own file 0044: the owner class decides", Stat(1500, 1500, 0044), user, kRead, false},
      {"another user's 0600", Stat(1501, 1501, 0600), user, kRead, false},
      {"another user's 0644", Stat(1501, 1501, 0644), user, kRead, true},
      {"group 0640, user in the group", Stat(1501, 33, 0640), user, kRead, true},
      {"group 0640, user not in it", Stat(1501, 34, 0640), user, kRead, false},
      {"group 0604, user in the group: the group class decides", Stat(1501, 33, 0604), user, kRead, false},
      {"no groups known: only the real group", Stat(1501, 1500, 0640), ProcessCredentials{1500, {1500}}, kRead, true},
      {"root reads anything", Stat(1501, 1501, 0000), ProcessCredentials{0, {0}}, kRead, true},
      {"directory 0711 of another user: searchable", Stat(1501, 1501, 0711), user, kSearch, true},
      {"directory 0750 of another user's group: not", Stat(1501, 99, 0750), user, kSearch, false},
      {"directory 0750 of the user's group: searchable", Stat(1501, 33, 0750), user, kSearch, true},
      {"read and search both asked", Stat(1501, 1501, 0704), user, kRead | kSearch, false},
  };
  for (const auto& c : cases) EXPECT_EQ(Grants(c.st, c.who, c.bits), c.want) << c.what;
}

TEST(FileAccess, CredentialsFromTheStatusFile) {
  // Groups repeats the real group 1500, yet the result lists it once, and first.
  auto c = ParseCredentials(
      "Name:\tphp\nUmask:\t0022\nUid:\t1500\t1500\t1500\t1500\nGid:\t1500\t0\t0\t0\nGroups:\t33 1500 1502 \n");
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->uid, 1500);
  // The real group and the supplementary ones, not the effective group 0.
  EXPECT_EQ(c->gids, (std::vector<gid_t>{1500, 33, 1502}));
  c = ParseCredentials("Uid:\t1500\t1500\t1500\t1500\nGid:\t1500\t1500\t1500\t1500\nGroups:\t\n");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->gids, std::vector<gid_t>{1500});
  // An empty Groups line is valid, as above, but a missing line or a value that is not a number
  // fails the whole parse.
  for (const char* bad : {"Gid:\t1\nGroups:\t\n", "Uid:\t1\nGroups:\t\n", "Uid:\t1\nGid:\t1\n",
                          "Uid:\tx\nGid:\t1\nGroups:\t\n", "Uid:\t1\nGid:\t1\nGroups:\t2 y\n"}) {
    EXPECT_FALSE(ParseCredentials(bad)) << bad;
  }
}

TEST(FileAccess, DescriptorFlagsShowWhatTheProcessMayDoThroughIt) {
  // The flags are octal: 012000000 is 010000000 (O_PATH) plus 02000000 (O_CLOEXEC).
  auto info = ParseFdinfo("pos:\t0\nflags:\t012000000\nmnt_id:\t27\nino:\t409610\n");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->flags, O_PATH | O_CLOEXEC);
  EXPECT_EQ(info->mntId, 27);
  EXPECT_EQ(info->ino, 409610u);
  EXPECT_FALSE(ReadsThrough(info->flags));
  // An older kernel shows no inode.
  info = ParseFdinfo("pos:\t0\nflags:\t0100000\nmnt_id:\t23\n");
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->ino);
  // The access mode bits of 0100000 are zero, which is O_RDONLY.
  EXPECT_TRUE(ReadsThrough(info->flags));
  EXPECT_TRUE(ReadsThrough(O_RDWR));
  EXPECT_FALSE(ReadsThrough(O_WRONLY | O_APPEND));
  EXPECT_FALSE(ParseFdinfo("pos:\t0\nmnt_id:\t23\n"));
  // 9 is not an octal digit, so the text is refused rather than read in part.
  EXPECT_FALSE(ParseFdinfo("flags:\t09\n"));
}

}  // namespace
}  // namespace vx::processanalysis
