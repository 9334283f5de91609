#pragma once
// Reads the header and payload of a bearer token (three dot-separated parts,
// the first two JSON objects in URL-safe base64 without padding). The
// signature is not examined: the token is only read for the claims this
// server was given, never trusted for access decisions.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "pkg/util/error.h"

namespace vx {

class Parser {
 public:
  struct Parts {
    nlohmann::json Header;
    nlohmann::json Payload;
  };
  // "Invalid JWT format" unless there are exactly three parts; otherwise the
  // first decoding failure.
  [[nodiscard]] static Result<Parts> Parse(std::string_view token);
};

// "-" -> "+", "_" -> "/", "=" padding to a multiple of four, then strict
// standard base64.
[[nodiscard]] Result<std::string> urlsafeB64Decode(std::string_view text);

}  // namespace vx
