#pragma once
// Keeps the local rules file in step with the rules download server: a small
// meta file carries the creation time of the published set, and the set is
// downloaded only when that time is newer than the local copy's.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/util/error.h"
#include "pkg/util/thread_annotations.h"

namespace vx::processanalysis {

inline constexpr char kDefaultRulesBaseUrl[] = "https://rules.vantrixo.com";
inline constexpr char kRulesMetaPath[] = "/process_analysis_rules.meta.json";
inline constexpr char kRulesSignaturePath[] = "/process_analysis_rules.json";

struct RulesUpdaterOptions {
  // Scheme and host of the rules download server, without a trailing "/".
  std::string baseUrl = kDefaultRulesBaseUrl;
  // Limit for each of the two downloads (connection and body); a stalled
  // server would otherwise hold the module's initialisation.
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  // Where the "rules_*" download files are created.
  std::string tempDir = "/tmp";
};

// "created_at" of a meta file: the instant and the zone offset it was written in.
struct MetaTime {
  std::chrono::sys_time<std::chrono::nanoseconds> instant;
  int offsetMinutes = 0;
};
// RFC 3339 with a zone ("Z" or +hh:mm); a fractional second is accepted.
[[nodiscard]] Result<MetaTime> ParseRfc3339(std::string_view text);
// Whole seconds, in the zone the time was read in ("Z" for offset zero).
[[nodiscard]] std::string FormatRfc3339(const MetaTime& t);

class RulesUpdater {
 public:
  RulesUpdater(std::string targetDir, RulesUpdaterOptions options = {});

  // True only when the rules and meta files were both replaced. An equal or
  // older published time is false without an error.
  [[nodiscard]] Result<bool> Update();

  // Downloads `url` into a new "rules_*" file in the temporary directory and
  // returns its path; the caller removes it. A status other than 2xx fails.
  [[nodiscard]] Result<std::string> downloadFile(const std::string& url) const;
  [[nodiscard]] static Result<MetaTime> readMetaFile(const std::string& path);
  // Rewrites `dst` in place (created 0666 less umask when missing) and flushes it.
  [[nodiscard]] static Status copyFile(const std::string& src, const std::string& dst);

  const std::string MetaURL;
  const std::string SignatureURL;
  const std::string TargetDir;
  const std::string MetaFilename = "rules.meta.json";
  const std::string SignatureFilename = "rules.json";

 private:
  [[nodiscard]] Result<bool> shouldUpdate(const std::string& localMetaPath, const MetaTime& newTime) const;

  const RulesUpdaterOptions options_;
  // Runs of Update never overlap (the start and the hourly task could).
  Mutex updateMu_;
};

// Creates the updater and runs one update at once; its failure is logged, never returned.
[[nodiscard]] std::shared_ptr<RulesUpdater> NewRulesUpdater(const std::string& targetDir,
                                                            RulesUpdaterOptions options = {});

}  // namespace vx::processanalysis
