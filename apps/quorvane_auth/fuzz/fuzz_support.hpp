#pragma once

// What the fuzz targets share: one engine under a fixed test key, a way to
// sign any payload under it, and a check that stops the run when an
// invariant breaks.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include "legacy/claims_json_writer.hpp"
#include "quorvane_auth/token_engine.hpp"
#include "token_forging.hpp"

namespace quorvane::auth::fuzz {

inline constexpr std::uint8_t kTestKeyByte = 0x42;
// A clock reading before every expiry, so that expiry never hides the claims.
inline constexpr std::int64_t kBeforeEverything = std::numeric_limits<std::int64_t>::min();

inline const TokenEngine& engine() {
  static const TokenEngine instance([] {
    SigningKey key;
    key.fill(kTestKeyByte);
    return key;
  }());
  return instance;
}

inline void check(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

/// A token whose payload is `payload`, correctly signed under the test key.
inline std::string signed_token(std::string_view payload) {
  SigningKey key;
  key.fill(kTestKeyByte);
  return forging::signed_token(key, payload);
}

/// Claims that verified must survive being written and read back unchanged.
inline void check_round_trip(const AuthClaims& claims) {
  std::string json;
  const auto written = detail::append_claims_json(detail::view_of(claims), json);
  check(written.has_value(), "verified claims can be written");
  const auto again = engine().verify_token_at(kBeforeEverything, signed_token(json));
  check(again.has_value() && *again == claims, "written claims verify to the same claims");
}

}  // namespace quorvane::auth::fuzz
