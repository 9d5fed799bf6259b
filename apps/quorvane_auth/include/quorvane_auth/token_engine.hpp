#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include "auth_claims.hpp"
#include "auth_error.hpp"
#include "clock.hpp"
#include "token_pair.hpp"

namespace quorvane::auth {

inline constexpr std::size_t kSigningKeySize = 32;
using SigningKey = std::array<std::uint8_t, kSigningKeySize>;

/// Issues access tokens and proves them under one signing key, fixed at
/// construction. Immutable, so one engine may serve any number of threads.
class TokenEngine {
 public:
  /// Every 32-byte value is a valid key; it is stored as it is.
  explicit TokenEngine(const SigningKey& signing_key) noexcept;
  ~TokenEngine();

  TokenEngine(const TokenEngine&) = default;
  TokenEngine& operator=(const TokenEngine&) = default;

  /// Issues a pair for the user, valid for 24 hours from the current second.
  /// Fails only if a text is not valid UTF-8.
  [[nodiscard]] std::expected<TokenPair, AuthError> issue_token(std::string_view user_id, std::string_view email,
                                                                std::string_view role,
                                                                std::string_view tenant_id) const;

  /// Returns the claims of an access token issued under this key and not yet
  /// expired. Checks structure, encoding, signature, claims and expiry in that
  /// order and fails with the first problem found.
  [[nodiscard]] std::expected<AuthClaims, AuthError> verify_token(std::string_view token) const;

  /// As issue_token, with `now` (Unix seconds) in place of the clock.
  [[nodiscard]] std::expected<TokenPair, AuthError> issue_token_at(std::int64_t now, std::string_view user_id,
                                                                   std::string_view email, std::string_view role,
                                                                   std::string_view tenant_id) const;

  /// As verify_token, with `now` (Unix seconds) in place of the clock.
  [[nodiscard]] std::expected<AuthClaims, AuthError> verify_token_at(std::int64_t now, std::string_view token) const;

 private:
  // Everything but the expiry test, which needs the clock.
  [[nodiscard]] std::expected<AuthClaims, AuthError> read_signed_claims(std::string_view token) const;

  SigningKey signing_key_;
};

}  // namespace quorvane::auth
