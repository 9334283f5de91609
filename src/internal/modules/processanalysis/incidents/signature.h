#pragma once
// Malware signatures through the suite's command-line tool. The tool's
// program path and the process runner are injected so tests can stand in a
// recording script; neither keeps state between calls.

#include <string>

#include "pkg/util/error.h"
#include "pkg/util/exec.h"

namespace vx::processanalysis {

// Found through the search path.
inline constexpr char kDefaultVantrixoCli[] = "vantrixocli";
inline constexpr int kSignatureNameLength = 15;

// `length` characters drawn from [0-9a-zA-Z]; the generator is re-seeded from
// the current time in nanoseconds on each call.
[[nodiscard]] std::string generateRandomString(int length);

class Signature {
 public:
  Signature(std::string program, CommandRunner& runner);

  // Asks the tool for a signature of `filePath` under a random name; true when
  // the tool reports a new signature. Logs the tool's output line by line.
  [[nodiscard]] bool CreateSignature(const std::string& filePath) const;

  // Creates and publishes a signature named "ProcessAnalysis.<md5 of path>"
  // for a program that running code started, made from `filePath` (a private
  // copy of it; the program path itself when empty). Answers the tool's
  // combined output, or why the tool could not be run or failed.
  [[nodiscard]] Result<std::string> CreatePublishedSignature(const std::string& programPath,
                                                             const std::string& filePath = "") const;

  [[nodiscard]] const std::string& program() const { return program_; }

 private:
  std::string program_;
  CommandRunner* runner_;  // never null; outlives this object
};

}  // namespace vx::processanalysis
