#pragma once
// Command line with Go flag semantics: "-name" or "--name", "-name=value",
// "-name value" for non-boolean options, parsing stops at the first non-option
// word or after "--". The program's own boolean options are declared here; the
// logger's options (glog's "v", "logtostderr", ...) are set through gflags'
// registry so one command line serves both.

#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace vx {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Declares a boolean option of the program itself.
  void Bool(const std::string& name, bool default_value, const std::string& usage);
  [[nodiscard]] bool GetBool(const std::string& name) const;

  enum class Outcome { kOk, kHelp, kError };
  // Parses args (without the program name). Help and errors write the usage to `err`.
  Outcome Parse(const std::vector<std::string>& args, std::ostream& err);
  void PrintUsage(std::ostream& out) const;
  [[nodiscard]] const std::vector<std::string>& Rest() const { return rest_; }

 private:
  struct BoolFlag {
    bool value;
    bool default_value;
    std::string usage;
  };
  std::string program_;
  std::map<std::string, BoolFlag> bools_;
  std::vector<std::string> rest_;
};

}  // namespace vx
