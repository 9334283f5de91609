#include "app_linux/admin.h"

#include <filesystem>

#include "internal/modules/processanalysis/analyzer/rule_tester.h"
#include "pkg/common/files.h"

namespace vx::app {

int TestRulesCommand(const std::string& file, std::vector<std::string> titles, std::istream& in, bool readInput,
                     std::ostream& out) {
  auto bytes = GetContent(file);
  if (!bytes) {
    out << "Cannot read " << file << ": " << bytes.error().message() << "\n";
    return 1;
  }
  if (titles.empty() && readInput) {
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty()) titles.push_back(std::move(line));
    }
  }
  // "./" paths are shown joined to the directory the tester runs in.
  std::error_code ec;
  const std::filesystem::path here = std::filesystem::current_path(ec);
  const std::string cwd = ec ? std::string(1, '.') : here.string();
  const auto test = processanalysis::TestRules(*bytes, titles, cwd);
  processanalysis::PrintRulesTest(test, out);
  return test.Valid() ? 0 : 1;
}

}  // namespace vx::app
