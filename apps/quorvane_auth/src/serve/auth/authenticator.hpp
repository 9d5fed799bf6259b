#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/token_cache.hpp"
#include "quorvane_auth/jwt_error.hpp"
#include "serve/http_exchange.hpp"
#include "serve/key_state.hpp"
#include "serve/metrics.hpp"
#include "serve/serve_settings.hpp"
#include "sessions/revocation_list.hpp"

namespace quorvane::cli::serve {

// What a request to /auth demands beyond the command line's.
struct AuthDemands {
  std::vector<std::string> aud;     ///< the token must name one of them
  std::vector<std::string> scopes;  ///< the token's scope must hold each
};

/// How a request fared at the authenticator.
enum class AuthVerdict : std::uint8_t {
  kAllowed,
  kTwoAuthorizations,  ///< a request that is not well formed: no verification counted
  kRefused,            ///< no token, none that verifies, revoked, or not for this audience
  kScopeShort,         ///< a verified token without a scope demanded
  kStale,              ///< the revocation list is too old to tell
};

struct AuthResult {
  AuthVerdict verdict = AuthVerdict::kRefused;
  VerifyOutcome outcome = VerifyOutcome::kOk;   ///< as metrics counted it
  std::shared_ptr<const VerifiedToken> token;  ///< when allowed
};

/// /auth's decision without its HTTP: the bearer token taken from the
/// request, verified through the cache, checked against the revocation
/// list and the request's demands, and the verification counted. The
/// endpoint maps the result to its answer.
class Authenticator {
 public:
  /// Unix seconds, read once per request.
  using Clock = std::int64_t (*)() noexcept;

  /// What every token must satisfy is the command line's (`settings`, read
  /// as it is at each request). `revocations`: null without a store. All
  /// are borrowed.
  Authenticator(const AuthConfig& settings, KeySource& keys, Metrics& metrics,
                const sessions::RevocationList* revocations, Clock clock);

  [[nodiscard]] AuthResult authenticate(const Request& request, const AuthDemands& demands);

 private:
  /// The token as the cache has it, or verified now (and cached) for the
  /// audiences of the command line, or else `route_aud`.
  [[nodiscard]] std::expected<std::shared_ptr<const VerifiedToken>, auth::JwtErrorCode> verified_access_token(
      const KeySnapshot& keys, std::string_view text, std::int64_t now, const std::vector<std::string>& route_aud);

  const AuthConfig& settings_;
  KeySource& keys_;
  Metrics& metrics_;
  const sessions::RevocationList* revocations_;
  Clock clock_;
  TokenCache cache_;
};

}  // namespace quorvane::cli::serve
