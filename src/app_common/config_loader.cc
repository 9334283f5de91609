#include "app_common/config_loader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <glog/logging.h>
#include <nlohmann/json.hpp>

#include "pkg/common/files.h"

namespace vx {
namespace {

constexpr mode_t kConfigDirMode = 0755;
constexpr mode_t kConfigFileMode = 0644;

Error PathError(std::string_view op, const std::string& path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, ErrnoText(err)));
}

// Created with its final mode from the start, so the file is never writable by
// others in between, whatever the umask.
Status WriteDefaultConfig(const std::string& path, std::string_view text) {
  if (!nlohmann::json::accept(text)) return Fail("default config for {} is not valid JSON", path);
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kConfigFileMode));
  if (!fd.valid()) return Fail(PathError("open", path, errno));
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("write", path, errno));
    }
    done += static_cast<size_t>(n);
  }
  if (::fchmod(fd.get(), kConfigFileMode) != 0) return Fail(PathError("chmod", path, errno));
  if (::close(fd.release()) != 0) return Fail(PathError("close", path, errno));
  return Ok();
}

}  // namespace

std::string UserConfigPath(const std::string& varDir, const std::string& moduleName) {
  std::string dir = varDir;
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir + "config/" + moduleName + ".json";
}

Status LoadModuleConfig(ConfigStore& store, const ModuleWorkerState& state, const std::string& varDir,
                        const std::map<std::string, std::string>& defaults) {
  const std::string& name = state.GetName();
  auto def = defaults.find(name);
  if (def == defaults.end()) return Fail("could not load default config: {}", Error("not found  " + name));
  if (auto loaded = store.LoadJsonText(def->second); !loaded) {
    return Fail("could not load default config: {}", loaded.error());
  }

  const std::string path = UserConfigPath(varDir, name);
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    // First start: write the defaults for people to edit. Any failure here
    // leaves the module on its defaults alone.
    const std::string dir = path.substr(0, path.rfind('/'));
    if (auto made = MkdirAll(dir, kConfigDirMode); !made) {
      LOG(INFO) << "Error: " << Errorf("could not create config directory: {}", made.error()).message();
      return Ok();
    }
    if (auto written = WriteDefaultConfig(path, def->second); !written) {
      LOG(INFO) << "Error: " << Errorf("could not write default config: {}", written.error()).message();
      return Ok();
    }
  }

  auto content = GetContent(path);
  if (!content) return Fail("could not load user config: {}", content.error());
  if (auto loaded = store.LoadJsonText(*content); !loaded) {
    return Fail("could not load user config: {}", loaded.error());
  }
  return Ok();
}

ConfigLoaderFn OwnJsonConfigLoaderFn(std::string varDir, std::map<std::string, std::string> defaults) {
  return [varDir = std::move(varDir), defaults = std::move(defaults)](ConfigStore& store, ModuleWorkerState& state) {
    return LoadModuleConfig(store, state, varDir, defaults);
  };
}

}  // namespace vx
