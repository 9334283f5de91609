#pragma once
// Logging in to the central service with the server key.

#include <string>

#include <nlohmann/json.hpp>

#include "pkg/util/error.h"

namespace vx::api {
class VantrixoApi;
}

namespace vx::auth {

inline constexpr char kLoginPath[] = "/v2/authentication/login/license";

struct LoginRequestDto {
  std::string LicenseOrProvisionKey;  // "licenseKey"
  bool IsWindows = false;             // "isWindows"
};
void to_json(nlohmann::ordered_json& j, const LoginRequestDto& d);

// The login answer; missing members stay empty.
struct TokenDto {
  std::string Token;         // "token": the bearer token
  std::string AccessToken;   // "accessToken"
  std::string RefreshToken;  // "refreshToken"
  std::string TokenType;     // "tokenType"
  std::string UpvotyToken;   // "upvotyToken"
};
void from_json(const nlohmann::json& j, TokenDto& t);
// Keys in the order token, accessToken, refreshToken, tokenType, upvotyToken.
void to_json(nlohmann::ordered_json& j, const TokenDto& t);

// Logs in without a token and, on success, makes the answer's token the
// client's bearer token. A failed call or an undecodable answer leaves the
// token unchanged.
[[nodiscard]] Result<TokenDto> Login(api::VantrixoApi& api, const std::string& serverKey, bool isWindows);

}  // namespace vx::auth
