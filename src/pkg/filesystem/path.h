#pragma once
// Lexical path handling: no file system access, so a path that names a
// symbolic link keeps naming it.

#include <string>
#include <string_view>

namespace vx {

// Shortest lexically equivalent path: repeated separators, "." and ".." are
// resolved as text; ".." at the root stays at the root; "" becomes ".".
[[nodiscard]] std::string CleanPath(std::string_view path);

// Joins the non-empty elements with "/" and cleans the result; all empty
// gives "".
[[nodiscard]] std::string JoinPath(std::string_view a, std::string_view b);

// Everything but the last element, cleaned ("." when there is no directory).
[[nodiscard]] std::string DirName(std::string_view path);

// Last element after trailing separators are dropped; "" gives ".", a path of
// separators only gives "/".
[[nodiscard]] std::string BaseName(std::string_view path);

}  // namespace vx
