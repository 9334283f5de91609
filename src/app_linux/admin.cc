#include "app_linux/admin.h"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "internal/modules/processanalysis/rules/rule_tester.h"
#include "internal/modules/processanalysis/status/status_report.h"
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

int PrintStatusCommand(const std::string& statusFile, std::ostream& out) {
  auto bytes = GetContent(statusFile);
  if (!bytes) {
    out << "No status: cannot read " << statusFile << ": " << bytes.error().message()
        << " (the daemon writes it once a minute while it runs)\n";
    return 1;
  }
  const auto status = nlohmann::json::parse(*bytes, nullptr, false);
  if (status.is_discarded() || !status.is_object()) {
    out << "No status: " << statusFile << " is not a status file\n";
    return 1;
  }
  out << processanalysis::StatusForPerson(status);
  return 0;
}

}  // namespace vx::app
