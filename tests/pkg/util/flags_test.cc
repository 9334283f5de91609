#include "pkg/util/flags.h"

#include <sstream>

#include <glog/logging.h>
#include <gtest/gtest.h>

namespace vx {
namespace {

// The program's own options come first; of the logger's, only those that
// change anything here are shown, and the others are still accepted.
TEST(FlagSet, HelpShowsOwnOptionsFirstAndOnlyTheLoggerOptionsThatApply) {
  FlagSet flags("prog");
  flags.Bool("version", false, "Show version");
  flags.String("replay", "", "Decide FILE");
  std::ostringstream out;
  ASSERT_EQ(flags.Parse({"-help"}, out), FlagSet::Outcome::kHelp);
  const std::string usage = out.str();
  const size_t logging = usage.find("Logging options:\n");
  ASSERT_NE(logging, std::string::npos) << usage;
  EXPECT_LT(usage.find("  -replay string\n"), logging) << usage;
  EXPECT_LT(usage.find("  -version\n"), logging) << usage;
  for (const char* shown : {"  -v int", "  -logtostderr\n", "  -alsologtostderr\n", "  -vmodule string"}) {
    EXPECT_GT(usage.find(shown), logging) << shown << "\n" << usage;
  }
  for (const char* hidden : {"-log_dir", "-max_log_size", "-log_year_in_prefix", "-log_prefix", "-stderrthreshold"}) {
    EXPECT_EQ(usage.find(hidden), std::string::npos) << hidden << "\n" << usage;
  }
  std::ostringstream err;
  EXPECT_EQ(flags.Parse({"-log_dir=/nowhere", "-version"}, err), FlagSet::Outcome::kOk) << err.str();
  EXPECT_TRUE(flags.GetBool("version"));
}

}  // namespace
}  // namespace vx
