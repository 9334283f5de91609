#pragma once
// User names and home directories without a process per scan: the user
// database is read once and again only when it changes, so a changed home
// directory is still seen at the next scan.

#include <cstdint>
#include <string>

#include "pkg/util/error.h"

namespace vx::processanalysis {

class UserDatabase {
 public:
  virtual ~UserDatabase() = default;
  // Name of a user id; an error when the database has none.
  [[nodiscard]] virtual Result<std::string> NameOf(int64_t uid) const = 0;
  // Home directory of a user name (a numeric text is also tried as a user id,
  // as `getent passwd` does).
  [[nodiscard]] virtual Result<std::string> HomeOf(const std::string& name) const = 0;
};

}  // namespace vx::processanalysis
