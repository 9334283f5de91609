#include "pkg/agent/main_config.h"

#include <stdexcept>

#include "pkg/util/json_file.h"

namespace vx {
namespace {

// Every key of main.json, read by from_json and checked by MainConfigSchema
// from this one table.
struct TextKey {
  const char* key;
  std::string MainConfig::* field;
};
constexpr TextKey kTextKeys[] = {
    {"apiUrl", &MainConfig::ApiUrl},
    {"varDir", &MainConfig::VarDir},
    {"etcDir", &MainConfig::EtcDir},
    {"rulesUrl", &MainConfig::RulesUrl},
    {"prometheusTextFile", &MainConfig::PrometheusTextFile},
};
struct BoolKey {
  const char* key;
  bool MainConfig::* field;
};
constexpr BoolKey kBoolKeys[] = {{"reportOnly", &MainConfig::ReportOnly}};

}  // namespace

const ObjectSchema& MainConfigSchema() {
  static const ObjectSchema schema = [] {
    ObjectSchema s;
    s.nullIsAbsent = true;
    for (const auto& k : kTextKeys) s.keys.push_back({.key = k.key, .kind = ValueKind::Text});
    for (const auto& k : kBoolKeys) s.keys.push_back({.key = k.key, .kind = ValueKind::Bool});
    return s;
  }();
  return schema;
}

void from_json(const nlohmann::json& j, MainConfig& c) {
  // A value of the wrong type fails the file, named by its key; unknown keys
  // are ignored here (the daemon reports them at start).
  for (const auto& p : CheckJson(j, MainConfigSchema())) {
    if (p.error() && p.kind != ConfigProblem::Kind::UnknownKey) throw std::invalid_argument(p.Text());
  }
  for (const auto& k : kTextKeys) JsonField(j, k.key, c.*k.field);
  for (const auto& k : kBoolKeys) JsonField(j, k.key, c.*k.field);
}

nlohmann::ordered_json ToOrderedJson(const MainConfig& c) {
  nlohmann::ordered_json j;
  j["apiUrl"] = c.ApiUrl;
  j["varDir"] = c.VarDir;
  j["etcDir"] = c.EtcDir;
  return j;
}

}  // namespace vx
