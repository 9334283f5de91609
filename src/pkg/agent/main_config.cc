#include "pkg/agent/main_config.h"

#include "pkg/util/json_file.h"

namespace vx {

void from_json(const nlohmann::json& j, MainConfig& c) {
  JsonField(j, "apiUrl", c.ApiUrl);
  JsonField(j, "varDir", c.VarDir);
  JsonField(j, "etcDir", c.EtcDir);
  JsonField(j, "rulesUrl", c.RulesUrl);
  JsonField(j, "reportOnly", c.ReportOnly);
  JsonField(j, "prometheusTextFile", c.PrometheusTextFile);
}

nlohmann::ordered_json ToOrderedJson(const MainConfig& c) {
  nlohmann::ordered_json j;
  j["apiUrl"] = c.ApiUrl;
  j["varDir"] = c.VarDir;
  j["etcDir"] = c.EtcDir;
  return j;
}

}  // namespace vx
