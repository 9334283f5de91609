#include "app_common/config_loader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>

#include <glog/logging.h>
#include <nlohmann/json.hpp>

#include "internal/modules/processanalysis/status/status_report.h"
#include "pkg/common/files.h"
#include "pkg/util/config_filter.h"
#include "pkg/util/json_file.h"
#include "pkg/util/write_all.h"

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
  if (!WriteAll(fd.get(), text)) return Fail(PathError("write", path, errno));
  if (::fchmod(fd.get(), kConfigFileMode) != 0) return Fail(PathError("chmod", path, errno));
  if (::close(fd.release()) != 0) return Fail(PathError("close", path, errno));
  return Ok();
}

// The directory's mode does not follow the umask (a service may run with 0077).
Status MakeConfigDir(const std::string& dir) {
  const bool existed = std::filesystem::is_directory(dir);
  if (auto made = MkdirAll(dir, kConfigDirMode); !made) return made;
  if (!existed && ::chmod(dir.c_str(), kConfigDirMode) != 0) return Fail(PathError("chmod", dir, errno));
  return Ok();
}

std::string FileTime(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return "";
  return FormatDateTime(st.st_mtime);
}

// What the user file's check found: recorded, and each problem logged once.
void ReportProblems(const ModuleConfigOptions& o, const std::string& name, const std::string& path,
                    std::string_view text) {
  auto schema = o.schemas.find(name);
  if (schema == o.schemas.end() || schema->second == nullptr) return;
  std::vector<ConfigProblem> problems = CheckJsonText(text, *schema->second);
  if (o.health) problems = o.health->SetProblems(path, std::move(problems));
  for (const auto& p : problems) {
    if (p.error()) {
      LOG(ERROR) << "Error: " << path << ": " << p.Text();
    } else {
      LOG(WARNING) << "Warning: " << path << ": " << p.Text();
    }
  }
}

// The user file loaded: kept as the copy to fall back on, replaced at once so
// that a crash never leaves half a copy.
void KeepLastGood(const std::string& path, const std::string& text) {
  const std::string copy = LastGoodConfigPath(path);
  if (auto old = GetContent(copy); old && *old == text) return;
  if (auto s = processanalysis::ReplaceFileAtomically(copy, text, kConfigFileMode); !s) {
    LOG(INFO) << "Error: could not keep a copy of the loaded config: " << s.error();
  }
}

// The user file did not load: the store gets the last copy that did, over the
// defaults already in it. Says what is in force.
std::string FallBack(ConfigStore& store, const std::string& path) {
  const std::string copy = LastGoodConfigPath(path);
  auto text = GetContent(copy);
  if (text) {
    ConfigStore probe(store.separator());
    if (probe.LoadJsonText(*text) && store.LoadJsonText(*text)) {
      return fmt::format("the last good copy {} (written {})", copy, FileTime(copy));
    }
  }
  return "the built-in defaults";
}

}  // namespace

std::string UserConfigPath(const std::string& varDir, const std::string& moduleName) {
  std::string dir = varDir;
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir + "config/" + moduleName + ".json";
}

std::string LastGoodConfigPath(const std::string& userFile) { return userFile + ".last-good"; }

std::string CloudConfigPath(const std::string& userFile, const std::string& moduleName) {
  return (std::filesystem::path(userFile).parent_path() / (moduleName + "_config.json")).string();
}

Status LoadModuleConfig(ConfigStore& store, const ModuleWorkerState& state, const ModuleConfigOptions& o) {
  const std::string& name = state.GetName();
  auto def = o.defaults.find(name);
  if (def == o.defaults.end()) return Fail("could not load default config: {}", Error("not found  " + name));
  if (auto loaded = store.LoadJsonText(def->second); !loaded) {
    return Fail("could not load default config: {}", loaded.error());
  }

  const std::string path = UserConfigPath(o.varDir, name);
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    // First start: write the defaults for people to edit. Any failure here
    // leaves the module on its defaults alone.
    const std::string dir = path.substr(0, path.rfind('/'));
    if (auto made = MakeConfigDir(dir); !made) {
      LOG(INFO) << "Error: " << Errorf("could not create config directory: {}", made.error()).message();
      return Ok();
    }
    if (auto written = WriteDefaultConfig(path, def->second); !written) {
      LOG(INFO) << "Error: " << Errorf("could not write default config: {}", written.error()).message();
      return Ok();
    }
  }

  // Taken before the read: a change after it is a change the module retries on.
  const FileStamp stamp = FileStamp::Of(path);
  auto content = GetContent(path);
  Status loaded = content ? store.LoadJsonText(*content) : Fail(content.error());
  if (loaded) {
    ReportProblems(o, name, path, *content);
    KeepLastGood(path, *content);
    if (o.health) o.health->Loaded(path);
    return Ok();
  }
  // A broken file must not switch protection off: the module runs on what
  // loaded last, says so on standard error and in its status, and tries the
  // file again once it changes.
  const Error error = Errorf("could not load user config: {}", loaded.error());
  const std::string inForce = FallBack(store, path);
  LOG(ERROR) << "Error: " << error.message() << "; the module keeps running on " << inForce
             << " until the file loads (it is tried again whenever it changes)";
  if (o.health) o.health->LoadFailed(path, error.message(), inForce, stamp);
  return Ok();
}

Status LoadModuleConfig(ConfigStore& store, const ModuleWorkerState& state, const std::string& varDir,
                        const std::map<std::string, std::string>& defaults) {
  return LoadModuleConfig(store, state, ModuleConfigOptions{.varDir = varDir, .defaults = defaults});
}

ConfigLoaderFn OwnJsonConfigLoaderFn(ModuleConfigOptions options) {
  return [options = std::move(options)](ConfigStore& store, ModuleWorkerState& state) {
    return LoadModuleConfig(store, state, options);
  };
}

ConfigLoaderFn OwnJsonConfigLoaderFn(std::string varDir, std::map<std::string, std::string> defaults) {
  return OwnJsonConfigLoaderFn(ModuleConfigOptions{.varDir = std::move(varDir), .defaults = std::move(defaults)});
}

Status ReadModuleConfigAsRunning(ConfigStore& store, const std::string& moduleName, const std::string& userFile,
                                 const std::string& defaultText, std::vector<std::string>& notes) {
  if (auto loaded = store.LoadJsonText(defaultText); !loaded) {
    return Fail("could not load default config: {}", loaded.error());
  }
  if (!FileExists(userFile)) {
    notes.push_back(
        fmt::format("{} does not exist: the defaults (the daemon writes them there at its start)", userFile));
  } else {
    auto content = GetContent(userFile);
    Status loaded = content ? store.LoadJsonText(*content) : Fail(content.error());
    if (loaded) {
      notes.push_back(fmt::format("{}", userFile));
    } else {
      const std::string inForce = FallBack(store, userFile);
      notes.push_back(fmt::format("{} does not load ({}): {}, as the daemon does", userFile, loaded.error(), inForce));
    }
  }
  // The cloud layer as the module merges it.
  const std::string cloud = CloudConfigPath(userFile, moduleName);
  if (auto text = GetContent(cloud)) {
    if (auto parsed = ParseJsonObject(*text)) {
      store.LoadMap(DropBangEntries(*parsed));
      notes.push_back(fmt::format("{} (the downloaded cloud configuration)", cloud));
    } else {
      notes.push_back(fmt::format("{} is not used: {}", cloud, parsed.error()));
    }
  }
  return Ok();
}

}  // namespace vx
