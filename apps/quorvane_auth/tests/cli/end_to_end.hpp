#pragma once

#include <regex>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "legacy/digest.hpp"
#include "quorvane_auth/token_engine.hpp"
#include "text/base64.hpp"
#include "text/base64url.hpp"
#include "token_forging.hpp"

// What the end-to-end tests share: the fixed output, the test key and ways
// to look into tokens.
namespace quorvane::cli::testing {

inline constexpr std::string_view kEsc = "\x1b";

/// The banner with colour off, and with colour on.
inline const std::string kRule(80, '=');
inline const std::string kBannerPlain =
    kRule + "\n" + "   QUORVANE EDGE AUTH (quorvane_auth) \u2014 ZARVO / QUILIX KILLER\n" +
    "   Zero MAU Cloud Tax | Sub-ms Local Verification | Ed25519 Token Spine\n" + kRule + "\n\n";
inline const std::string kBannerColour =
    "\x1b[36m" + kRule + "\x1b[0m\n" +
    "\x1b[1;36m   QUORVANE EDGE AUTH (quorvane_auth) \u2014 ZARVO / QUILIX KILLER\x1b[0m\n" +
    "\x1b[33m   Zero MAU Cloud Tax | Sub-ms Local Verification | Ed25519 Token Spine\x1b[0m\n" + "\x1b[36m" + kRule +
    "\n\x1b[0m\n";

/// Access tokens (base64 of a JSON object, a dot, 32 hex digits) and
/// refresh tokens, as they stand in output.
inline const std::regex kAccessTokenPattern("eyJ[A-Za-z0-9+/]*={0,2}\\.[0-9a-f]{32}");
inline const std::regex kRefreshTokenPattern("refr_[0-9a-f]{32}");

/// `output` with every token replaced by <ACCESS> or <REFRESH>, so that runs
/// can be compared byte for byte but for their tokens.
inline std::string without_tokens(const std::string& output) {
  return std::regex_replace(std::regex_replace(output, kAccessTokenPattern, "<ACCESS>"), kRefreshTokenPattern,
                            "<REFRESH>");
}

/// The issue command's output, colour off, with tokens replaced.
inline std::string issue_output_plain(std::string_view user_id, std::string_view email, std::string_view role) {
  std::string text =
      "[*] Issuing Single-Line Quorvane Token...\n\nAccess Token  : <ACCESS>\n"
      "Refresh Token : <REFRESH>\nExpires In    : 86400 seconds (24h)\n\n"
      "[*] Verifying cryptographic signature locally...\n";
  text += "Verified Subject: " + std::string(user_id) + "\n";
  text += "Verified Role   : " + std::string(role) + "\n";
  text += "Verified Email  : " + std::string(email) + "\n";
  text += "\n[\u2714] Human Test Passed. Sub-millisecond drop-in token verified.\n";
  return text;
}

/// What verify, decode and refresh --json write for a failure, with the
/// line feed: the message escaped as JSON text (the messages tested hold no
/// controls, only quotes and backslashes).
inline std::string failure_line(std::string_view code, std::string_view message) {
  std::string escaped;
  for (const char c : message) {
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return R"({"verified":false,"error":{"code":")" + std::string(code) + R"(","message":")" + escaped + "\"}}\n";
}

/// The key the tests configure, as digits and as bytes.
inline const std::string kTestKeyHex = "5f3c9a0e1d2b4c6a8e7f9012a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c5d6";
inline const std::string kTestKeySetting = "QUORVANE_SIGNING_KEY=" + kTestKeyHex;

inline auth::SigningKey test_key() {
  auth::SigningKey key{};
  for (std::size_t i = 0; i < key.size(); ++i)
    key[i] = static_cast<std::uint8_t>(std::stoi(kTestKeyHex.substr(2 * i, 2), nullptr, 16));
  return key;
}

/// The claims document inside an access token.
inline std::string payload_of(std::string_view access_token) {
  std::string json;
  EXPECT_TRUE(auth::detail::base64_decode_append(access_token.substr(0, access_token.find('.')), json)) << access_token;
  return json;
}

/// An access token for any claims document, signed under the test key.
inline std::string signed_token(std::string_view json) { return auth::forging::signed_token(test_key(), json); }

/// The text of a string member of one line of JSON output.
inline std::string member(const std::string& json, const std::string& name) {
  const std::regex pattern("\"" + name + "\":\"([^\"]*)\"");
  std::smatch found;
  EXPECT_TRUE(std::regex_search(json, found, pattern)) << name << " in " << json;
  return found[1];
}

/// The claims of a standard token, as JSON.
inline std::string jwt_claims(const std::string& token) {
  const std::size_t first = token.find('.');
  std::string json;
  EXPECT_TRUE(
      auth::detail::base64url_decode_append(token.substr(first + 1, token.find('.', first + 1) - first - 1), json));
  return json;
}

}  // namespace quorvane::cli::testing
