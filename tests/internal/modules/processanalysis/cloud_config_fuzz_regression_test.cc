// Inputs found by fuzzing the repair of the downloaded configuration.

#include <string>

#include <gtest/gtest.h>

#include "internal/modules/processanalysis/cloud_config.h"
#include "support/test_util.h"

namespace vx::processanalysis {
namespace {

// Printing a file nested a hundred thousand levels deep overflowed the stack;
// such a file is refused as unparsable and left as it was.
TEST(ConfigFixIfEmptyFuzzRegression, RefusesAbsurdNesting) {
  vx::testing::TempDir dir;
  const auto path = (dir / "ProcessAnalysis_config.json").string();
  const std::string text = R"({"core": {"x": )" + std::string(100000, '[') + std::string(100000, ']') + "}}";
  vx::testing::WriteFile(path, text);
  auto fixed = configFixIfEmpty(path);
  ASSERT_FALSE(fixed);
  EXPECT_EQ(fixed.error().message(), "error parsing JSON: config is nested deeper than 512 levels");
  EXPECT_EQ(vx::testing::ReadFile(path), text);
}

}  // namespace
}  // namespace vx::processanalysis
