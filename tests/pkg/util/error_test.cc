#include "pkg/util/error.h"

#include <gtest/gtest.h>

namespace vx {
namespace {

// A caller acts on the kind, never on the words: wrapping adds words and
// keeps the kind of the innermost cause; a text that reads like "not found"
// is no "not found".
TEST(Error, TheKindIsTheInnermostCausesAndNotTheText) {
  const Error gone("exit status 1", Error::Kind::NotFound);
  const Error wrapped = Errorf("listing: {}", gone);
  const Error twice = Errorf("audit: {}", wrapped);
  struct Case {
    const char* what;
    Error error;
    bool notFound;
  };
  const Case cases[] = {
      {"plain", Error("exit status 1"), false},
      {"not found", gone, true},
      {"wrapped", wrapped, true},
      {"wrapped twice", twice, true},
      {"formatted alike", Errorf("{}", gone.message()), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.IsNotFound(), c.notFound) << c.what;
  }
  EXPECT_EQ(twice.message(), "audit: listing: exit status 1");
  const Result<int> failed = Fail(gone);
  EXPECT_TRUE(failed.error().IsNotFound());
}

}  // namespace
}  // namespace vx
