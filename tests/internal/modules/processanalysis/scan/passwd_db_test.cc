// The user database read from the passwd file, and the resolver where the
// host names other sources.

#include "internal/modules/processanalysis/scan/passwd_db.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_util.h"

namespace vx::processanalysis {
namespace {

namespace fs = std::filesystem;

TEST(PasswdParseTest, ReadsLinesAsTheFilesSourceDoes) {
  const auto entries = ParsePasswd(
      "root:x:0:0:root:/root:/bin/bash\n"
      "# a comment\n"
      "\n"
      "   web1:x:1001:1001:Web One,,,:/home/web1:/bin/sh\n"
      "badid:x:12a:1:x:/home/bad:/bin/sh\n"
      "emptyid:x::1:x:/home/empty:/bin/sh\n"
      "+nisuser::::::\n"
      "short:x:1002:1002\n"
      "web1:x:1003:1003::/home/second:/bin/sh\n"
      "huge:x:4294967296:1::/h:/bin/sh\n"
      "colon:x:1004:1004:gecos:/home/a:b:/bin/sh");
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[0].name, "root");
  EXPECT_EQ(entries[1].name, "web1");
  EXPECT_EQ(entries[1].uid, 1001u);
  EXPECT_EQ(entries[1].home, "/home/web1");
  EXPECT_EQ(entries[2].name, "short");
  EXPECT_EQ(entries[2].home, "");
  EXPECT_EQ(entries[3].home, "/home/second");
  EXPECT_EQ(entries[4].home, "/home/a");
}

TEST(PasswdParseTest, NsswitchSourcesForPasswd) {
  using V = std::vector<std::string>;
  EXPECT_EQ(ParseNsswitchPasswd("passwd:         files systemd\ngroup: files\n"), (V{"files", "systemd"}));
  EXPECT_EQ(ParseNsswitchPasswd("passwd:\tcompat\n"), (V{"compat"}));
  EXPECT_EQ(ParseNsswitchPasswd("passwd: files [NOTFOUND=return] ldap # comment\n"), (V{"files", "ldap"}));
  EXPECT_EQ(ParseNsswitchPasswd("passwd: sss files\n"), (V{"sss", "files"}));
  EXPECT_EQ(ParseNsswitchPasswd("# passwd: ldap\ngroup: files\n"), (V{"files"}));
  EXPECT_EQ(ParseNsswitchPasswd("passwdx: ldap\n"), (V{"files"}));
  EXPECT_EQ(ParseNsswitchPasswd(""), (V{"files"}));
}

class CountingResolver final : public PasswdResolver {
 public:
  [[nodiscard]] Result<std::optional<PasswdEntry>> ByUid(uint32_t uid) const override {
    ++calls;
    if (fail) return Fail("directory server unreachable");
    for (const auto& e : entries) {
      if (e.uid == uid) return e;
    }
    return std::nullopt;
  }
  [[nodiscard]] Result<std::optional<PasswdEntry>> ByName(const std::string& name) const override {
    ++calls;
    if (fail) return Fail("directory server unreachable");
    for (const auto& e : entries) {
      if (e.name == name) return e;
    }
    return std::nullopt;
  }
  std::vector<PasswdEntry> entries;
  bool fail = false;
  mutable std::atomic<int> calls{0};
};

class PasswdDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Write("passwd", "root:x:0:0:root:/root:/bin/bash\nweb1:x:1001:1001::/home/web1:/bin/sh\n");
    Write("nsswitch.conf", "passwd: files\n");
    resolver_->entries = {{"ldapuser", 5000, "/home/ldap/u"}, {"web1", 1001, "/srv/elsewhere"}};
  }
  void Write(const std::string& name, const std::string& text) { testing::WriteFile(dir_ / name, text); }
  // Replaces a file the way useradd and vipw do: a new file renamed over it.
  void Replace(const std::string& name, const std::string& text) {
    testing::WriteFile(dir_ / (name + ".new"), text);
    fs::rename(dir_ / (name + ".new"), dir_ / name);
  }
  // Every lookup examines the files unless `recheck` says otherwise.
  std::unique_ptr<PasswdUserDatabase> Db(std::chrono::milliseconds recheck = std::chrono::milliseconds(0)) {
    PasswdUserDatabase::Options o;
    o.recheck = recheck;
    o.passwdPath = (dir_ / "passwd").string();
    o.nsswitchPath = (dir_ / "nsswitch.conf").string();
    o.now = [this] { return now_; };
    return std::make_unique<PasswdUserDatabase>(o, resolver_);
  }

  testing::TempDir dir_;
  std::shared_ptr<CountingResolver> resolver_ = std::make_shared<CountingResolver>();
  std::chrono::steady_clock::time_point now_{};
};

TEST_F(PasswdDbTest, NamesHomesNumbersAndMissingUsers) {
  auto db = Db();
  EXPECT_EQ(db->NameOf(1001).value(), "web1");
  EXPECT_EQ(db->HomeOf("web1").value(), "/home/web1");
  // A numeric name is a user id, as `getent passwd 1001` takes it.
  EXPECT_EQ(db->HomeOf("1001").value(), "/home/web1");
  EXPECT_EQ(db->HomeOf("0").value(), "/root");
  auto missing = db->HomeOf("nobody-here");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "user: unknown user nobody-here");
  EXPECT_FALSE(db->HomeOf("4242"));
  EXPECT_FALSE(db->HomeOf(""));
  EXPECT_EQ(db->NameOf(4242).error().message(), "user: unknown userid 4242");
  EXPECT_FALSE(db->NameOf(-1));
  EXPECT_FALSE(db->NameOf(int64_t{1} << 33));
  // "files" alone: the resolver is never asked.
  EXPECT_EQ(resolver_->calls, 0);
}

TEST_F(PasswdDbTest, AChangedHomeDirectoryIsSeenAtTheNextLookup) {
  auto db = Db();
  ASSERT_EQ(db->HomeOf("web1").value(), "/home/web1");
  Replace("passwd", "root:x:0:0:root:/root:/bin/bash\nweb1:x:1001:1001::/home/moved/web1:/bin/sh\n");
  EXPECT_EQ(db->HomeOf("web1").value(), "/home/moved/web1");
  // Rewritten in place (same file): its size or times change.
  Write("passwd", "web1:x:1001:1001::/var/www/web1:/bin/sh\nweb2:x:1002:1002::/home/web2:/bin/sh\n");
  EXPECT_EQ(db->HomeOf("web1").value(), "/var/www/web1");
  EXPECT_EQ(db->NameOf(1002).value(), "web2");
  EXPECT_FALSE(db->NameOf(0));
  // Gone: nobody is known.
  fs::remove(dir_ / "passwd");
  EXPECT_FALSE(db->HomeOf("web1"));
}

// A scan looks up every process's owner: the files are examined once for
// all of them, and a change is seen once the recheck time has passed.
TEST_F(PasswdDbTest, TheFilesAreExaminedAgainOnlyAfterTheRecheckTime) {
  auto db = Db(std::chrono::milliseconds(500));
  ASSERT_EQ(db->HomeOf("web1").value(), "/home/web1");
  Replace("passwd", "web1:x:1001:1001::/home/moved/web1:/bin/sh\n");
  now_ += std::chrono::milliseconds(499);
  EXPECT_EQ(db->HomeOf("web1").value(), "/home/web1");
  now_ += std::chrono::milliseconds(1);
  EXPECT_EQ(db->HomeOf("web1").value(), "/home/moved/web1");
  EXPECT_FALSE(db->NameOf(0));
}

TEST_F(PasswdDbTest, OtherSourcesAnswerWhatTheFileDoesNotThroughAShortCache) {
  Write("nsswitch.conf", "passwd: files ldap\n");
  auto db = Db();
  EXPECT_EQ(db->HomeOf("web1").value(), "/home/web1");  // the file answers first
  EXPECT_EQ(resolver_->calls, 0);
  EXPECT_EQ(db->HomeOf("ldapuser").value(), "/home/ldap/u");
  EXPECT_EQ(db->NameOf(5000).value(), "ldapuser");
  EXPECT_EQ(resolver_->calls, 2);
  EXPECT_EQ(db->HomeOf("ldapuser").value(), "/home/ldap/u");
  EXPECT_FALSE(db->HomeOf("ghost"));
  EXPECT_FALSE(db->HomeOf("ghost"));
  EXPECT_EQ(resolver_->calls, 3);  // answers and misses reused within the time
  // The directory changes the home; the next scan, a second later, sees it.
  resolver_->entries[0].home = "/home/ldap/moved";
  now_ += std::chrono::milliseconds(1001);
  EXPECT_EQ(db->HomeOf("ldapuser").value(), "/home/ldap/moved");
  // A failing resolver is an error, not an unknown user.
  resolver_->fail = true;
  now_ += std::chrono::seconds(2);
  auto failed = db->NameOf(5000);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "directory server unreachable");
}

TEST_F(PasswdDbTest, SourcesBeforeTheFileAreAskedFirst) {
  Write("nsswitch.conf", "passwd: sss files\n");
  auto db = Db();
  EXPECT_EQ(db->HomeOf("web1").value(), "/srv/elsewhere");
  EXPECT_EQ(resolver_->calls, 1);
  // nsswitch.conf changed to files first: the file answers again.
  Replace("nsswitch.conf", "passwd: files sss\n");
  EXPECT_EQ(db->HomeOf("web1").value(), "/home/web1");
  EXPECT_EQ(resolver_->calls, 1);
}

// The scan and the audit stream look users up at the same time while the
// file changes under them.
TEST_F(PasswdDbTest, LookupsFromTwoThreadsWhileTheFileChanges) {
  Write("nsswitch.conf", "passwd: files ldap\n");
  auto db = Db();
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&db] {
      for (int i = 0; i < 300; ++i) {
        EXPECT_TRUE(db->NameOf(0));
        EXPECT_TRUE(db->HomeOf("ldapuser"));
      }
    });
  }
  for (int i = 0; i < 30; ++i) {
    Replace("passwd", "root:x:0:0:root:/root" + std::to_string(i) + ":/bin/bash\n");
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(db->HomeOf("root").value(), "/root29");
}

TEST(NssResolverTest, FindsRootAndNotAnUnusedId) {
  NssPasswdResolver nss;
  auto root = nss.ByUid(0);
  ASSERT_TRUE(root);
  ASSERT_TRUE(*root);
  EXPECT_EQ((*root)->name, "root");
  auto byName = nss.ByName("root");
  ASSERT_TRUE(byName && *byName);
  EXPECT_EQ((*byName)->uid, 0u);
  auto none = nss.ByUid(3999999999u);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

}  // namespace
}  // namespace vx::processanalysis
