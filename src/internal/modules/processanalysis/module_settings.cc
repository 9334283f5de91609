/*
 * Reads the module's settings into one snapshot and describes the same keys as a schema for
 * checking the configuration. The two sides share the key constants but work apart: Read takes
 * what is stored without running the checks, and the schema attaches to its keys the text that
 * tells what a wrong value leads to. A key added or a fallback changed on one side therefore needs
 * the same change on the other.
 */
#include "internal/modules/processanalysis/module_settings.h"

#include <memory>

#include <re2/re2.h>

namespace vx::processanalysis {

ModuleSettings ModuleSettings::Read(const ConfigStore& config) {
  ModuleSettings s;
  s.moduleEnabled = config.GetInt(kKeyModuleEnabled);
  // Exactly 1 switches on: a stored 2 gives false here, while moduleEnabled above keeps the number
  // for its users to compare.
  s.auditEnabled = config.GetInt(kKeyAuditEnabled) == 1;
  s.pythonEnabled = config.GetInt(kKeyPythonEnabled) == 1;
  s.processNames = config.GetStringList(kKeyProcessNames);
  s.excludedUsers = config.GetStringList(kKeyExcludedUsers);
  s.excludedCommands = config.GetStringList(kKeyExcludedCommands);
  // The type is tested first because get<std::string>() throws on a value that is not text;
  // execSource then stays empty.
  if (const auto v = config.Get(kKeyExecSource); v.is_string()) s.execSource = v.get<std::string>();
  return s;
}

const ObjectSchema& ModuleConfigSchema() {
  // Built once on the first call, even when several threads make it together; later calls return a
  // reference to the same object.
  static const ObjectSchema schema = [] {
    constexpr char kEmptyList[] = "read as an empty list";
    auto core = std::make_shared<ObjectSchema>();
    // Read uses dotted paths, but the nested schema lists names inside "core", so the first five
    // characters are cut: "core.exec_source" becomes "exec_source". The cut goes by length alone,
    // so each path passed here must begin with "core.".
    auto key = [](const char* path) { return std::string(path).substr(std::string_view("core.").size()); };
    for (const char* k : {kKeyModuleEnabled, kKeyPythonEnabled, kKeyAuditEnabled}) {
      core->keys.push_back({.key = key(k), .kind = ValueKind::Switch});
    }
    core->keys.push_back({.key = key(kKeyProcessNames),
                          .kind = ValueKind::TextList,
                          .whenWrong = kEmptyList,
                          .check = [](const nlohmann::json& v) -> std::string {
                            // get<std::string>() needs a text value, so this check relies on being
                            // handed a single entry and not the whole list.
                            if (v.get<std::string>().starts_with('/')) return "";
                            return "not an absolute path: no audit rule can watch it";
                          }});
    core->keys.push_back({.key = key(kKeyExcludedCommands),
                          .kind = ValueKind::TextList,
                          .whenWrong = kEmptyList,
                          .check = [](const nlohmann::json& v) -> std::string {
                            RE2::Options opts;
                            // RE2 would otherwise log a failed compile itself; the reason goes
                            // into the returned message instead.
                            opts.set_log_errors(false);
                            const RE2 re(v.get<std::string>(), opts);
                            if (re.ok()) return "";
                            return "does not compile (" + re.error() + "); it excludes nothing";
                          }});
    core->keys.push_back({.key = key(kKeyExcludedUsers),
                          .kind = ValueKind::TextList,
                          .whenWrong = kEmptyList,
                          .check = [](const nlohmann::json& v) -> std::string {
                            return v.get<std::string>().empty() ? "an empty user name excludes nobody" : "";
                          }});
    core->keys.push_back({.key = key(kKeyExecSource),
                          .kind = ValueKind::Text,
                          .whenWrong = "read as auto",
                          .check = [](const nlohmann::json& v) -> std::string {
                            for (const char* known : {"", "auto", "ebpf", "connector", "audit", "scan"}) {
                              if (v.get<std::string>() == known) return "";
                            }
                            return "not one of auto, ebpf, connector, audit, scan: the source is chosen as for auto";
                          }});
    ObjectSchema s;
    s.keys.push_back({.key = "core",
                      .kind = ValueKind::Object,
                      .nested = core,
                      .whenWrong = "every switch then reads as off and every list as empty"});
    return s;
  }();
  return schema;
}

}  // namespace vx::processanalysis
