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
  // Declares an option that takes a value ("-name value" or "-name=value").
  void String(const std::string& name, std::string default_value, const std::string& usage);
  [[nodiscard]] std::string GetString(const std::string& name) const;
  // Whether the option was given on the command line.
  [[nodiscard]] bool IsSet(const std::string& name) const;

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
  struct StringFlag {
    std::string value;
    std::string default_value;
    std::string usage;
  };
  std::map<std::string, BoolFlag> bools_;
  std::map<std::string, StringFlag> strings_;
  std::vector<std::string> set_;
  std::vector<std::string> rest_;
};

}  // namespace vx
