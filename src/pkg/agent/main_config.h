#pragma once
// The main configuration shared by every daemon of the suite (main.json).

#include <string>

#include <nlohmann/json.hpp>

#include "pkg/util/config_check.h"

namespace vx {

// The central API's public base URL; a new main.json starts with it.
inline constexpr char kDefaultApiUrl[] = "https://api.vantrixo.com";
inline constexpr char kDefaultVarDir[] = "/var/lib/vantrixo";
inline constexpr char kDefaultEtcDir[] = "/etc/vantrixo";

struct MainConfig {
  std::string ApiUrl;
  std::string VarDir;
  std::string EtcDir;
  // Optional "rulesUrl": base URL of the rules download server. Never written
  // to a new main.json; empty means the built-in default.
  std::string RulesUrl;
  // Optional "reportOnly": decide as usual but only log and count what would
  // be done. Absent means off; never written to a new main.json.
  bool ReportOnly = false;
  // Optional "prometheusTextFile": where the module's counters are also
  // written in the Prometheus text format (for a textfile collector).
  std::string PrometheusTextFile;
};

// The keys of main.json and their types; from_json reads the same table.
[[nodiscard]] const ObjectSchema& MainConfigSchema();

// A value of the wrong type throws, naming its key; unknown keys are ignored.
void from_json(const nlohmann::json& j, MainConfig& c);
// Keys in the order apiUrl, varDir, etcDir.
nlohmann::ordered_json ToOrderedJson(const MainConfig& c);

}  // namespace vx
