#pragma once
// Small text helpers shared across the framework.

#include <algorithm>
#include <string>
#include <string_view>

namespace vx {

// Names here are ASCII; ASCII folding stands in for full Unicode simple case
// folding.
[[nodiscard]] inline bool EqualFold(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

[[nodiscard]] inline std::string TrimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

}  // namespace vx
