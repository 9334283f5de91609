/*
 * Splits a token at its dots and turns the first two parts into JSON objects; the third part only
 * has to be present and is not decoded. Each decoded part passes through urlsafeB64Decode, which
 * checks the text itself before OpenSSL sees it, and then through the JSON parser. No state is
 * kept between calls.
 */
#include "pkg/common/token_parser.h"

#include <openssl/evp.h>

#include <algorithm>
#include <vector>

namespace vx {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

Error IllegalAt(size_t pos) { return Errorf("illegal base64 data at input byte {}", pos); }

// A part holding JSON null yields an empty object; other non-objects are refused by type name. The
// parser's exceptions are turned into errors here.
Result<nlohmann::json> DecodeObject(std::string_view part) {
  auto raw = urlsafeB64Decode(part);
  if (!raw) return std::unexpected(raw.error());
  try {
    auto j = nlohmann::json::parse(*raw);
    if (j.is_null()) return nlohmann::json::object();
    if (!j.is_object()) return Fail("json: cannot unmarshal {} into an object", j.type_name());
    return j;
  } catch (const std::exception& e) {
    return Fail(Error(e.what()));
  }
}

}  // namespace

Result<std::string> urlsafeB64Decode(std::string_view text) {
  std::string s(text);
  std::ranges::replace(s, '-', '+');
  std::ranges::replace(s, '_', '/');
  while (s.size() % 4 != 0) s += '=';

  // EVP_DecodeBlock is lenient (blanks, misplaced padding), so the text is
  // checked here first: alphabet only, padding only at the end, at most two.
  size_t pad = 0;
  while (pad < s.size() && s[s.size() - 1 - pad] == '=') ++pad;
  // One leftover character cannot fill a byte: "A" is padded to "A===", so pad is 3 and byte 1 is
  // reported.
  if (pad > 2) return std::unexpected(IllegalAt(s.size() - pad));
  const size_t data_len = s.size() - pad;
  for (size_t i = 0; i < data_len; ++i) {
    if (kAlphabet.find(s[i]) == std::string_view::npos) return std::unexpected(IllegalAt(i));
  }
  if (s.empty()) return std::string();
  // Bits below the last full byte must be zero, so each text has one decoding.
  const auto last = kAlphabet.find(s[data_len - 1]);
  // "QQ==" passes because Q is 16 and its low four bits are zero; "QR==" fails at byte 1 because R
  // is 17.
  if ((pad == 1 && (last & 0x3) != 0) || (pad == 2 && (last & 0xf) != 0)) {
    return std::unexpected(IllegalAt(data_len - 1));
  }

  std::vector<unsigned char> out(s.size() / 4 * 3);
  const int n =
      EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  if (n < 0 || static_cast<size_t>(n) < pad) return std::unexpected(IllegalAt(0));
  // EVP_DecodeBlock counts padding as zero bytes: "QQ==" gives n = 3, and taking off pad = 2
  // leaves one byte.
  return std::string(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(n) - pad);
}

Result<Parser::Parts> Parser::Parse(std::string_view token) {
  std::vector<std::string_view> parts;
  for (size_t from = 0;;) {
    const size_t dot = token.find('.', from);
    parts.push_back(token.substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from));
    if (dot == std::string_view::npos) break;
    from = dot + 1;
  }
  // Empty pieces count, so "a.b." has three parts while "a.b" has two.
  if (parts.size() != 3) return Fail("Invalid JWT format");
  auto header = DecodeObject(parts[0]);
  if (!header) return std::unexpected(header.error());
  auto payload = DecodeObject(parts[1]);
  if (!payload) return std::unexpected(payload.error());
  return Parts{std::move(*header), std::move(*payload)};
}

}  // namespace vx
