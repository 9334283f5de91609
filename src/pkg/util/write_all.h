#pragma once

#include <string_view>

namespace vx {

// Writes all of `data` to `fd`, again after a short write or an interruption.
// False at the first failure, with errno telling why.
[[nodiscard]] bool WriteAll(int fd, std::string_view data);

}  // namespace vx
