/*
 * Exercises the named-dependency container: objects are registered under a name as shared
 * pointers, or as plain text, and are resolved by name and expected type. The tests fix which
 * failures exist and their exact messages: duplicate name, missing name and wrong type. They also
 * check that the container shares objects instead of copying them, that it withstands several
 * threads at once, and that the global instance is one object for the whole process.
 */
#include "pkg/di/container.h"

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vx_di_test {
struct DatabaseManager {
  int id = 0;
};
struct RedisManager {};
}  // namespace vx_di_test

namespace vx {
namespace {

using vx_di_test::DatabaseManager;
using vx_di_test::RedisManager;

TEST(Container, RegisterAndResolveKeepTheSameObject) {
  Container c;
  auto db = std::make_shared<DatabaseManager>();
  ASSERT_TRUE(c.RegisterDependency("databaseManager", db).has_value());
  auto got = c.ResolveDependency<DatabaseManager>("databaseManager");
  ASSERT_TRUE(got.has_value());
  // Comparing addresses, not contents, shows that the caller gets the registered object itself and
  // not a copy.
  EXPECT_EQ(got->get(), db.get());
}

// The two objects carry ids 1 and 2, so reading id 1 at the end proves that neither later attempt
// replaced the first.
TEST(Container, DuplicateRegistrationFailsAndKeepsTheFirst) {
  Container c;
  auto first = std::make_shared<DatabaseManager>(DatabaseManager{1});
  ASSERT_TRUE(c.RegisterDependency("databaseManager", first).has_value());
  auto again = c.RegisterDependency("databaseManager", std::make_shared<DatabaseManager>(DatabaseManager{2}));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "dependency already registered with name databaseManager");
  // The name alone decides what is a duplicate: text is refused under a name that already holds an
  // object.
  auto as_text = c.RegisterDependency("databaseManager", std::string("apt"));
  ASSERT_FALSE(as_text.has_value());
  EXPECT_EQ((*c.ResolveDependency<DatabaseManager>("databaseManager"))->id, 1);
}

TEST(Container, RemoveMissingFailsAndRemoveThenRegisterReplaces) {
  Container c;
  auto missing = c.RemoveDependency("ProcessAnalyzerPs");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "there is no dependency with the name ProcessAnalyzerPs");

  auto old_obj = std::make_shared<DatabaseManager>(DatabaseManager{1});
  // The weak pointer watches the object without keeping it alive. After the removal old_obj is
  // still an owner, so the object must not have expired.
  std::weak_ptr<DatabaseManager> watch = old_obj;
  ASSERT_TRUE(c.RegisterDependency("ProcessAnalyzerPs", old_obj).has_value());
  ASSERT_TRUE(c.RemoveDependency("ProcessAnalyzerPs").has_value());
  EXPECT_FALSE(watch.expired());  // removal does not destroy what others hold

  auto gone = c.ResolveDependency<DatabaseManager>("ProcessAnalyzerPs");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message(), "could not find dependency with name ProcessAnalyzerPs");

  // Replacing an entry takes a removal first, since registering over an existing name fails.
  ASSERT_TRUE(
      c.RegisterDependency("ProcessAnalyzerPs", std::make_shared<DatabaseManager>(DatabaseManager{2})).has_value());
  EXPECT_EQ((*c.ResolveDependency<DatabaseManager>("ProcessAnalyzerPs"))->id, 2);
}

// A cast error names the dependency, the type asked for and then, after "expected", the type that
// is stored. Text takes part as std::string, so the message has the same form in both directions.
TEST(Container, TypeMismatchesGiveTheCastMessage) {
  Container c;
  ASSERT_TRUE(c.RegisterDependency("PackageManager", std::string("apt")).has_value());
  ASSERT_TRUE(c.RegisterDependency("redisManager", std::make_shared<RedisManager>()).has_value());

  auto text_as_object = c.ResolveDependency<DatabaseManager>("PackageManager");
  ASSERT_FALSE(text_as_object.has_value());
  EXPECT_EQ(text_as_object.error().message(),
            "could not cast dependency with name PackageManager to vx_di_test::DatabaseManager, expected std::string");

  auto wrong_object = c.ResolveDependency<DatabaseManager>("redisManager");
  ASSERT_FALSE(wrong_object.has_value());
  EXPECT_EQ(wrong_object.error().message(),
            "could not cast dependency with name redisManager to vx_di_test::DatabaseManager, expected "
            "vx_di_test::RedisManager");

  auto object_as_text = c.ResolveText("redisManager");
  ASSERT_FALSE(object_as_text.has_value());
  EXPECT_EQ(object_as_text.error().message(),
            "could not cast dependency with name redisManager to std::string, expected vx_di_test::RedisManager");

  auto text = c.ResolveText("PackageManager");
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "apt");
  EXPECT_EQ(c.ResolveText("nothing").error().message(), "could not find dependency with name nothing");
  // Only a name that is not there is "not found"; one of another type is.
  EXPECT_TRUE(c.ResolveText("nothing").error().IsNotFound());
  EXPECT_FALSE(object_as_text.error().IsNotFound());
}

TEST(Container, NamesAreCaseSensitiveAndClearEmptiesEverything) {
  Container c;
  // The two names differ only in the case of the first letter and hold different kinds of value,
  // so a lookup that folded case would make the second registration fail.
  ASSERT_TRUE(c.RegisterDependency("redisManager", std::make_shared<RedisManager>()).has_value());
  ASSERT_TRUE(c.RegisterDependency("RedisManager", std::string("other")).has_value());
  EXPECT_FALSE(c.ResolveDependency<RedisManager>("redismanager").has_value());
  EXPECT_TRUE(c.ResolveDependency<RedisManager>("redisManager").has_value());
  EXPECT_EQ(*c.ResolveText("RedisManager"), "other");

  c.Clear();
  EXPECT_FALSE(c.ResolveDependency<RedisManager>("redisManager").has_value());
  EXPECT_FALSE(c.ResolveText("RedisManager").has_value());
  // Registering the name again succeeds only if Clear released it; a leftover entry would make
  // this a duplicate.
  EXPECT_TRUE(c.RegisterDependency("redisManager", std::make_shared<RedisManager>()).has_value());
}

TEST(Container, ConcurrentUseIsSafe) {
  Container c;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&c, t] {
      for (int i = 0; i < 200; ++i) {
        // Only ten names serve four threads, so the threads keep colliding on the same entries.
        // Any single call may fail because another thread got there first, which is why the
        // results are discarded.
        const std::string name = "dep" + std::to_string(i % 10);
        (void)c.RegisterDependency(name, std::make_shared<DatabaseManager>(DatabaseManager{t}));
        (void)c.ResolveDependency<DatabaseManager>(name);
        (void)c.RemoveDependency(name);
      }
    });
  }
  for (auto& th : threads) th.join();
  // Nothing may remain: a thread that manages to register a name goes on to remove that name in
  // the same round, unless another thread has already done so.
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(c.ResolveDependency<DatabaseManager>("dep" + std::to_string(i)));
}

// Process-wide, not per thread: what the main thread registers at start the
// module and channel threads look up.
TEST(GlobalContainer, IsSharedByEveryThread) {
  Container* seen = nullptr;
  // Joining at once makes the write to `seen` complete before the main thread reads it.
  std::thread([&] { seen = &GlobalContainer(); }).join();
  EXPECT_EQ(seen, &GlobalContainer());
}

}  // namespace
}  // namespace vx
