/*
 * Posts the server key, decodes the answer into a token record and installs its token on the
 * client. The record's encoder uses the same keys as its decoder, so an encoded record reads back.
 */
#include "pkg/auth/login.h"

#include "pkg/api/api.h"
#include "pkg/util/json_file.h"

namespace vx::auth {

void to_json(nlohmann::ordered_json& j, const LoginRequestDto& d) {
  j = nlohmann::ordered_json::object();
  j["licenseKey"] = d.LicenseOrProvisionKey;
  j["isWindows"] = d.IsWindows;
}

void from_json(const nlohmann::json& j, TokenDto& t) {
  JsonField(j, "token", t.Token);
  JsonField(j, "accessToken", t.AccessToken);
  JsonField(j, "refreshToken", t.RefreshToken);
  JsonField(j, "tokenType", t.TokenType);
  JsonField(j, "upvotyToken", t.UpvotyToken);
}

void to_json(nlohmann::ordered_json& j, const TokenDto& t) {
  j = nlohmann::ordered_json::object();
  j["token"] = t.Token;
  j["accessToken"] = t.AccessToken;
  j["refreshToken"] = t.RefreshToken;
  j["tokenType"] = t.TokenType;
  j["upvotyToken"] = t.UpvotyToken;
}

Result<TokenDto> Login(api::VantrixoApi& api, const std::string& serverKey, bool isWindows) {
  // Filled by position: the key becomes LicenseOrProvisionKey, sent as "licenseKey".
  const LoginRequestDto req{serverKey, isWindows};
  auto body = api.SendRequest("POST", kLoginPath, nlohmann::ordered_json(req));
  if (!body) return std::unexpected(body.error());
  TokenDto dto;
  try {
    const auto j = nlohmann::json::parse(*body);
    // A JSON null decodes to an empty record, as an absent member does.
    if (!j.is_null()) from_json(j, dto);
  } catch (const std::exception& e) {
    return Fail(Error(e.what()));
  }
  // Comes after the decoding, so a throw above skips it. An answer that decodes but has no token,
  // null included, still gets here and sets an empty one.
  api.SetToken(dto.Token);
  return dto;
}

}  // namespace vx::auth
