// Feeds arbitrary bytes to the cloud configuration path as the download
// delivers it: the repair of missing exclusion lists (over a file, as the
// download leaves it), the "!" filter and the merge into a module's
// configuration that already holds the embedded defaults; then the worker's
// reads. Crashes, sanitizer reports, timeouts and broken invariants are
// findings.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <glog/logging.h>
#include <nlohmann/json.hpp>

#include "config/embedded_config.h"
#include "internal/modules/processanalysis/cloud_config.h"
#include "pkg/util/config_filter.h"
#include "pkg/util/config_store.h"

namespace {

using nlohmann::json;

std::string g_path;  // the downloaded file, rewritten for every input

void WriteAll(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out) std::abort();
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool HasText(const json& list) {
  if (!list.is_array()) return false;
  for (const auto& e : list) {
    if (e.is_string()) return true;
  }
  return false;
}

// The module's reload: parse, drop the "!" entries, merge over the defaults.
void Reload(std::string_view text) {
  auto parsed = vx::ParseJsonObject(text);
  if (!parsed) return;
  const json kept = vx::DropBangEntries(*parsed);
  for (auto it = kept.begin(); it != kept.end(); ++it) {
    if (it.key().find('!') != std::string::npos || vx::ContainsBang(*it)) std::abort();
  }
  vx::ConfigStore store;
  if (!store.LoadJsonText(vx::GetEmbeddedConfigs().at("ProcessAnalysis"))) std::abort();
  store.LoadMap(kept);
  (void)store.GetInt("core.module_enabled");
  (void)store.GetInt("core.python_process_enabled");
  (void)store.GetInt("core.is_enabled_auditd");
  (void)store.GetStringList("core.process_names");
  (void)store.GetStringList("core.excluded_users");
  (void)store.GetStringList("core.excluded_commands");
  (void)store.Snapshot().dump();

  vx::ConfigStore plain;
  if (!plain.LoadJsonText(text)) std::abort();  // it parsed above
  (void)plain.Get("core");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FLAGS_minloglevel = google::GLOG_FATAL;
  char dir[] = "/tmp/fuzz_config.XXXXXX";
  if (::mkdtemp(dir) == nullptr) std::abort();
  g_path = std::string(dir) + "/ProcessAnalysis.json";
  static const std::string kDir = dir;
  std::atexit([] {
    ::unlink(g_path.c_str());
    ::rmdir(kDir.c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view data(reinterpret_cast<const char*>(bytes), size);
  Reload(data);

  WriteAll(g_path, data);
  if (vx::processanalysis::configFixIfEmpty(g_path)) {
    const std::string fixed = ReadAll(g_path);
    const json root = json::parse(fixed, nullptr, false);
    if (root.is_discarded() || !root.is_object() || !root["core"].is_object() ||
        !HasText(root["core"]["excluded_users"]) || !HasText(root["core"]["excluded_commands"])) {
      std::abort();
    }
    Reload(fixed);
  } else if (ReadAll(g_path) != data) {
    std::abort();  // a failed repair leaves the file alone
  }
  return 0;
}
