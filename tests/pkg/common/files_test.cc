/*
 * Exercises the file, directory, ownership, time and token helpers of vx against real files in
 * temporary directories. Tests typically prepare a path with the support helpers or plain system
 * calls, call one helper, then look at the result independently through ReadFile, ModeOf or stat.
 * Error cases compare message text, so the wording of those messages is part of what is checked.
 * The umask and the TZ variable belong to the whole process, so tests that change them put them
 * back.
 */
#include "pkg/common/files.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_util.h"

namespace vx {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using vx::testing::ReadFile;
using vx::testing::TempDir;

// Keeps the set-id and sticky bits as well as the nine permission bits, and follows symbolic
// links. If stat fails, the failure is recorded and the zeroed struct gives 0.
mode_t ModeOf(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Sets the umask for one test and puts the old one back.
class ScopedUmask {
 public:
  // umask returns the previous mask while setting the new one, so a single call does both. Copying
  // is deleted because a copy's destructor would restore the mask a second time, at the wrong
  // moment.
  explicit ScopedUmask(mode_t m) : old_(::umask(m)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

// A user id with no passwd entry.
uint32_t UnknownUid() {
  // Probes upwards until the lookup finds nothing, since a fixed number might be in use on some
  // machine.
  for (uint32_t uid = 54321;; ++uid) {
    if (::getpwuid(uid) == nullptr) return uid;
  }
}

TEST(GetContentTest, ReadsWholeFileAndNamesMissingAndUnreadablePaths) {
  TempDir tmp;
  // The explicit length 12 keeps the bytes after the embedded NUL, where a plain literal would end
  // at 3.
  const std::string data("bin\0ary\nline", 12);
  vx::testing::WriteFile(tmp / "f", data);
  EXPECT_EQ(GetContent(tmp / "f").value(), data);

  const std::string missing = tmp / "missing";
  auto r = GetContent(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "file does not exist: " + missing);

  // A directory does exist, so it must get the reading error and not the "does not exist" one.
  auto dir = GetContent(tmp.path());
  ASSERT_FALSE(dir);
  EXPECT_THAT(dir.error().message(), StartsWith("error while reading file: "));
  EXPECT_THAT(dir.error().message(), HasSubstr("Is a directory"));
}

TEST(WriteFileTest, TruncatesAndSetsModeOnExistingFile) {
  TempDir tmp;
  const fs::path p = tmp / "secret";
  // The old text is longer than "new", so a write without truncation would leave its tail visible.
  // The starting mode 0644 matters too: the mode given to open applies only when a file is
  // created, so an existing one needs an explicit change.
  vx::testing::WriteFile(p, "an old and much longer content");
  fs::permissions(p, fs::perms(0644));
  ASSERT_TRUE(WriteFile(p, "new", 0600));
  EXPECT_EQ(ReadFile(p), "new");
  EXPECT_EQ(ModeOf(p), 0600u);

  ASSERT_TRUE(WriteFile(tmp / "fresh", "", 0640));
  EXPECT_EQ(ReadFile(tmp / "fresh"), "");
  EXPECT_EQ(ModeOf(tmp / "fresh"), 0640u);

  auto bad = WriteFile(tmp / "no/such/dir/file", "x", 0600);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), HasSubstr("no/such/dir/file"));
}

TEST(ReplaceFileTest, NewContentHasItsModeFromTheStartAndOldReadersKeepTheOldFile) {
  TempDir tmp;
  const fs::path p = tmp / "secret";
  vx::testing::WriteFile(p, "old");
  fs::permissions(p, fs::perms(0644));
  // A reader that opened the file before keeps reading the old one.
  UniqueFd reader(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(reader.valid());
  // With umask 077 a plain create would cut 0644 down to 0600, so still finding 0644 shows that
  // the result does not depend on the mask. The second round also replaces the files made by the
  // first.
  for (mode_t um : {mode_t{0}, mode_t{077}}) {
    ScopedUmask scoped(um);
    ASSERT_TRUE(ReplaceFile(p, "new key", 0600));
    EXPECT_EQ(ReadFile(p), "new key");
    EXPECT_EQ(ModeOf(p), 0600u) << "umask " << um;
    ASSERT_TRUE(ReplaceFile(tmp / "public", "x", 0644));
    EXPECT_EQ(ModeOf(tmp / "public"), 0644u) << "umask " << um;
  }
  char buf[16] = {};
  // The open descriptor still refers to the old file, so it yields the 3 bytes of "old" and not
  // the 7 of "new key". The zeroed buffer supplies the terminator for the string comparison.
  EXPECT_EQ(::pread(reader.get(), buf, sizeof buf, 0), 3);
  EXPECT_STREQ(buf, "old");

  // A link at the name is replaced, its target left alone.
  vx::testing::WriteFile(tmp / "victim", "precious");
  fs::create_symlink(tmp / "victim", tmp / "planted");
  ASSERT_TRUE(ReplaceFile(tmp / "planted", "mine", 0600));
  EXPECT_FALSE(fs::is_symlink(tmp / "planted"));
  EXPECT_EQ(ReadFile(tmp / "victim"), "precious");

  // Failures leave no temporary file behind.
  fs::create_directory(tmp / "dir");
  // A regular file cannot take the place of a directory, so this replacement fails even though its
  // parent is writable.
  EXPECT_FALSE(ReplaceFile(tmp / "dir", "x", 0600));
  auto missing = ReplaceFile(tmp / "no/such/file", "x", 0600);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr("no/such/"));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(tmp.path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  // The exact list is what exposes a leftover temporary file under whatever name. It is sorted
  // because directory iteration has no defined order.
  EXPECT_EQ(names, (std::vector<std::string>{"dir", "planted", "public", "secret", "victim"}));
}

TEST(OpenOwnDirectoryTest, CreatesOrClosesOwnDirectoryAndRefusesLinksAndOthersDirectories) {
  TempDir tmp;
  // With no umask the modes below are exactly what the helper asked for.
  ScopedUmask um(0);
  auto made = OpenOwnDirectory((tmp / "a/b/logs").string(), 0750, 0770);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(ModeOf(tmp / "a/b/logs"), 0750u);
  // The mode 0750 is for the last component; parents made on the way get the ordinary 0777,
  // reduced by the umask.
  EXPECT_EQ(ModeOf(tmp / "a/b"), 0777u);

  // An existing directory loses what is outside the mask (its set-group-id bit stays).
  fs::create_directory(tmp / "open");
  // Starting from 02777, the mask 0770 removes the bits for others and leaves 02770. The creation
  // mode 0700 is not applied to a directory that is already there.
  ASSERT_EQ(::chmod((tmp / "open").c_str(), 02777), 0);
  auto closed = OpenOwnDirectory((tmp / "open").string(), 0700, 0770);
  ASSERT_TRUE(closed) << closed.error().message();
  EXPECT_EQ(ModeOf(tmp / "open"), 02770u);
  // The descriptor is the directory itself.
  struct stat a{}, b{};
  ASSERT_EQ(::fstat(closed->get(), &a), 0);
  ASSERT_EQ(::stat((tmp / "open").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);

  // A link planted at the name is neither followed nor changed through.
  fs::create_directory(tmp / "target");
  ASSERT_EQ(::chmod((tmp / "target").c_str(), 0777), 0);
  fs::create_directory_symlink(tmp / "target", tmp / "link");
  // Had the link been followed, the mask 0700 would have cut the target's 0777, which is checked
  // below.
  auto link = OpenOwnDirectory((tmp / "link").string(), 0700, 0700);
  ASSERT_FALSE(link);
  EXPECT_THAT(link.error().message(), HasSubstr("symbolic link"));
  EXPECT_EQ(ModeOf(tmp / "target"), 0777u);

  vx::testing::WriteFile(tmp / "file", "x");
  EXPECT_FALSE(OpenOwnDirectory((tmp / "file").string(), 0700, 0700));

  // Giving a directory to another user needs root, so this part is left out for ordinary users.
  // The refused directory must also keep its mode 0777.
  if (::geteuid() == 0) {
    fs::create_directory(tmp / "theirs");
    ASSERT_EQ(::chown((tmp / "theirs").c_str(), 4321, 4321), 0);
    ASSERT_EQ(::chmod((tmp / "theirs").c_str(), 0777), 0);
    auto theirs = OpenOwnDirectory((tmp / "theirs").string(), 0700, 0700);
    ASSERT_FALSE(theirs);
    EXPECT_THAT(theirs.error().message(), HasSubstr("belongs to uid 4321"));
    EXPECT_EQ(ModeOf(tmp / "theirs"), 0777u);
  }
}

TEST(CreateFileTest, AppendsAndCreatesWith0644) {
  TempDir tmp;
  // Under a common umask of 022, a request for 0666 would also end up as 0644. Clearing the mask
  // shows the mode that is really asked for.
  ScopedUmask um(0);
  const fs::path p = tmp / "log";
  // The file is opened anew for each part. Without append mode the second write would start at
  // offset 0 and leave "two " instead of "one two".
  for (const char* part : {"one ", "two"}) {
    auto fd = CreateFile(p);
    ASSERT_TRUE(fd) << fd.error().message();
    ASSERT_EQ(::write(fd->get(), part, strlen(part)), static_cast<ssize_t>(strlen(part)));
  }
  EXPECT_EQ(ReadFile(p), "one two");
  EXPECT_EQ(ModeOf(p), 0644u);

  auto bad = CreateFile(tmp / "missing/log");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), StartsWith("error while creating log file: "));
}

TEST(RemoveFileTest, RemovesOrSaysWhy) {
  TempDir tmp;
  vx::testing::WriteFile(tmp / "f", "x");
  ASSERT_TRUE(RemoveFile(tmp / "f"));
  EXPECT_FALSE(fs::exists(tmp / "f"));
  // Removing a missing file is an error, not a silent success, and the system's reason is kept in
  // the message.
  auto again = RemoveFile(tmp / "f");
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().message(), StartsWith("remove source file failed: "));
  EXPECT_THAT(again.error().message(), HasSubstr("No such file"));
}

TEST(GetConfigDirTest, CreatesMissingParentsOrFails) {
  TempDir tmp;
  auto dir = GetConfigDir(tmp / "a/b");
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(*dir, (tmp / "a/b/config").string());
  EXPECT_TRUE(fs::is_directory(*dir));
  // A second call finds the directory in place and returns the same path, so callers may repeat
  // it.
  EXPECT_EQ(GetConfigDir(tmp / "a/b").value(), *dir);

  vx::testing::WriteFile(tmp / "file", "x");
  // A regular file cannot hold a "config" entry, so creation fails below it.
  auto bad = GetConfigDir(tmp / "file");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), StartsWith("error while creating config directory: "));
}

TEST(PermissionTextTest, ShowsOnlyTheNinePermissionBits) {
  // The first character stays "-" even for a directory, and set-user-id or sticky bits do not turn
  // an "x" into "s" or "t": 04755 reads the same as 0755.
  const std::vector<std::pair<mode_t, std::string>> cases = {
      {0755, "-rwxr-xr-x"}, {04755, "-rwxr-xr-x"}, {S_IFDIR | 0700, "-rwx------"},
      {0640, "-rw-r-----"}, {0, "----------"},     {01777, "-rwxrwxrwx"},
  };
  for (const auto& [mode, want] : cases) EXPECT_EQ(PermissionText(mode), want) << std::oct << mode;
}

TEST(GetFilePermAndOwnershipTest, ReportsModeIdsAndNames) {
  TempDir tmp;
  const fs::path p = tmp / "script.php";
  vx::testing::WriteFile(p, "<?php");
  ASSERT_EQ(::chmod(p.c_str(), 04755), 0);
  const auto info = GetFilePermAndOwnership(p);
  ASSERT_FALSE(info.error) << info.error->message();
  EXPECT_EQ(info.perm, "-rwxr-xr-x");
  EXPECT_EQ(info.uid, ::getuid());
  EXPECT_EQ(info.gid, ::getgid());
  // Names are compared with a lookup of the current ids because the account running the test
  // varies.
  EXPECT_EQ(info.user, LookupUserName(::getuid()).value());
  EXPECT_EQ(info.group, LookupGroupName(::getgid()).value());

  const auto missing = GetFilePermAndOwnership(tmp / "missing");
  ASSERT_TRUE(missing.error);
  EXPECT_THAT(missing.error->message(), StartsWith("error while getting file info: "));
  EXPECT_EQ(missing.perm, "");
}

TEST(GetFilePermAndOwnershipTest, UnknownOwnerKeepsPermissionAndIds) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a file to an unknown uid";
  TempDir tmp;
  const fs::path p = tmp / "orphan";
  vx::testing::WriteFile(p, "x");
  ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
  const uint32_t uid = UnknownUid();
  // Group 0 is known while the user is not, so the empty group name below shows that one failed
  // lookup blanks both names. Permission and numeric ids are still filled in, so a caller can use
  // them despite the error.
  ASSERT_EQ(::chown(p.c_str(), uid, 0), 0);

  const auto info = GetFilePermAndOwnership(p);
  ASSERT_TRUE(info.error);
  EXPECT_EQ(info.error->message(),
            fmt::format("error while getting file ownership: UID can not be found: unknown user id {}", uid));
  // The lookup error stays reachable as the cause, and its text is also part of the outer message.
  ASSERT_NE(info.error->cause(), nullptr);
  EXPECT_THAT(info.error->cause()->message(), StartsWith("UID can not be found: "));
  EXPECT_EQ(info.perm, "-rw-r-----");
  EXPECT_EQ(info.uid, uid);
  EXPECT_EQ(info.gid, 0u);
  EXPECT_EQ(info.user, "");
  EXPECT_EQ(info.group, "");
}

TEST(GetFileOwnershipNameTest, NamesBothOrFailsWithBothEmpty) {
  auto ok = GetFileOwnershipName(0, 0);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->user, "root");

  auto badUser = GetFileOwnershipName(UnknownUid(), 0);
  ASSERT_FALSE(badUser);
  EXPECT_THAT(badUser.error().message(), StartsWith("UID can not be found: "));

  uint32_t gid = 54321;
  while (::getgrgid(gid) != nullptr) ++gid;
  auto badGroup = GetFileOwnershipName(0, gid);
  ASSERT_FALSE(badGroup);
  EXPECT_EQ(badGroup.error().message(), fmt::format("GID can not be found: unknown group id {}", gid));
}

TEST(FileTimesTest, FormatsLocalTimeAndAgreeAfterAWrite) {
  const char* oldTz = std::getenv("TZ");
  // The value is copied because setenv may invalidate the pointer that getenv returned; afterwards
  // oldTz serves just as a "was it set" flag.
  const std::string saved = oldTz ? oldTz : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(FormatDateTime(0), "1970-01-01 00:00:00");
  EXPECT_EQ(FormatDateTime(1700000000), "2023-11-14 22:13:20");
  // A TZ that was unset is removed again, since an empty value would mean UTC rather than the
  // system's zone.
  if (oldTz) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();

  TempDir tmp;
  vx::testing::WriteFile(tmp / "f", "content");
  struct stat st{};
  ASSERT_EQ(::stat((tmp / "f").c_str(), &st), 0);
  // Writing content updates both times together, so their texts agree to the second.
  EXPECT_EQ(GetCTime(st), GetMTime(st));
  EXPECT_EQ(GetCTime(&st), GetMTime(st));
  EXPECT_THAT(GetMTime(st), ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"));
  EXPECT_EQ(GetCTime(nullptr), "");
}

TEST(Md5HashFromByteTest, LowerCaseHexDigest) {
  EXPECT_EQ(Md5HashFromByte(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Md5HashFromByte("abc"), "900150983cd24fb0d6963f7d28e17f72");
  // NUL and 0xff are ordinary input bytes; the 16-byte digest still prints as 32 hex digits.
  EXPECT_EQ(Md5HashFromByte(std::string("\0\xff", 2)).size(), 32u);
}

TEST(ObscuredFormTest, Rot13RotatesLettersOnly) {
  EXPECT_EQ(Rot13Decode("Hello, World! 123+/=xyzXYZ"), "Uryyb, Jbeyq! 123+/=klmKLM");
  // Two shifts of 13 make 26, a full turn of the alphabet, so the function is its own inverse.
  EXPECT_EQ(Rot13Decode(Rot13Decode("round Trip")), "round Trip");
}

TEST(ObscuredFormTest, ProcessTokenIgnoresLayoutWhitespace) {
  // The text is base64-encoded first and its letters rotated afterwards: "abc" gives "YWJj", then
  // "LJWw".
  EXPECT_EQ(ProcessToken("abc"), "LJWw");
  EXPECT_EQ(ProcessToken(""), "");
  // Whitespace inside quoted values goes too, so "a b" comes back as "ab". Decoding therefore
  // returns the squeezed text, not the input.
  const std::string indented = "{\n\t\"token\": \"t1\",\r\n\t\"accessToken\": \"a b\"\n}";
  const std::string oneLine = R"({"token":"t1","accessToken":"ab"})";
  EXPECT_EQ(ProcessToken(indented), ProcessToken(oneLine));
  EXPECT_EQ(DecodeObscured(ProcessToken(indented)).value(), oneLine);
}

TEST(ObscuredFormTest, DecodeTrimsThenRejectsBadBase64) {
  EXPECT_EQ(DecodeObscured("  LJWw\n").value(), "abc");
  // Lengths 1, 2 and 4 need two, one and two padding characters, so both kinds of padded ending
  // make the round trip.
  for (const std::string plain : {"a", "ab", "abcd", "pass+word/with=signs"}) {
    EXPECT_EQ(DecodeObscured(ProcessToken(plain)).value(), plain) << plain;
  }
  // In turn: a length that is not a multiple of four, a space inside, padding before the end,
  // characters outside the alphabet, and surplus padding. Trimming applies to the ends alone.
  for (const char* bad : {"LJW", "LJ W", "LJ=w", "!!!!", "LJWw===="}) {
    auto r = DecodeObscured(bad);
    EXPECT_FALSE(r) << bad;
    // The expectation above does not stop the test, so error() is read only when there is one.
    if (!r) {
      EXPECT_THAT(r.error().message(), HasSubstr("base64")) << bad;
    }
  }
}

TEST(MkdirAllTest, CreatesWithModeAndRefusesFiles) {
  TempDir tmp;
  ScopedUmask um(0);
  // Here the parent gets the requested mode as well, unlike with OpenOwnDirectory, and the
  // trailing slash does no harm.
  ASSERT_TRUE(MkdirAll(tmp / "x/y/", 0750));
  EXPECT_EQ(ModeOf(tmp / "x"), 0750u);
  EXPECT_EQ(ModeOf(tmp / "x/y"), 0750u);
  // An existing directory counts as success, while a regular file, at the end of the path or in
  // the middle, does not.
  ASSERT_TRUE(MkdirAll(tmp / "x/y", 0700));
  vx::testing::WriteFile(tmp / "f", "x");
  EXPECT_FALSE(MkdirAll(tmp / "f", 0755));
  EXPECT_FALSE(MkdirAll(tmp / "f/sub", 0755));
}

}  // namespace
}  // namespace vx
