#pragma once
// A stand-in of the suite's command-line tool for tests: a script in a
// temporary directory that records its arguments and answers as told.

#include <filesystem>
#include <string>
#include <vector>

#include "support/test_util.h"

namespace vx::testing {

// A stand-in of the suite's tool: records its arguments (each ended by a NUL,
// so that any byte of a hostile name survives; an empty word after each call),
// prints `output`, exits with `status`.
class FakeVantrixoCli {
 public:
  explicit FakeVantrixoCli(const TempDir& dir) : dir_(dir.path()) {
    WriteFile(dir_ / "vantrixocli",
              "#!/bin/sh\n"
              "for a in \"$@\"; do printf '%s\\0' \"$a\"; done >> '" +
                  (dir_ / "calls").string() +
                  "'\n"
                  "printf '\\0' >> '" +
                  (dir_ / "calls").string() +
                  "'\n"
                  "cat '" +
                  (dir_ / "output").string() +
                  "' 2>/dev/null\n"
                  "exit $(cat '" +
                  (dir_ / "status").string() + "' 2>/dev/null || echo 0)\n");
    std::filesystem::permissions(dir_ / "vantrixocli", std::filesystem::perms::owner_all);
  }
  [[nodiscard]] std::string path() const { return (dir_ / "vantrixocli").string(); }
  void Answer(const std::string& output, int status = 0) const {
    WriteFile(dir_ / "output", output);
    WriteFile(dir_ / "status", std::to_string(status));
  }
  // Arguments of each call so far.
  [[nodiscard]] std::vector<std::vector<std::string>> Calls() const {
    std::vector<std::vector<std::string>> calls;
    if (!std::filesystem::exists(dir_ / "calls")) return calls;
    std::vector<std::string> cur;
    std::string all = ReadFile(dir_ / "calls");
    size_t pos = 0;
    while (pos < all.size()) {
      const size_t nul = all.find('\0', pos);
      const std::string line = all.substr(pos, nul - pos);
      pos = nul + 1;
      if (line.empty()) {
        calls.push_back(std::move(cur));
        cur.clear();
      } else {
        cur.push_back(line);
      }
    }
    return calls;
  }

 private:
  std::filesystem::path dir_;
};

}  // namespace vx::testing
