#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "command_failure.hpp"
#include "program_defaults.hpp"
#include "quorvane_auth/auth_error.hpp"
#include "quorvane_auth/jwt_claims.hpp"
#include "quorvane_auth/jwt_engine.hpp"
#include "quorvane_auth/token_engine.hpp"
#include "quorvane_auth/token_pair.hpp"

namespace quorvane::cli {

/// What `issue` asks for. The optional parts are for standard tokens only.
struct IssueRequest {
  std::string_view user_id;
  std::string_view email;
  std::string_view role;
  std::optional<std::string_view> tenant_id;
  std::optional<std::int64_t> ttl;
  std::optional<std::string_view> iss;
  auth::JwtTextList aud{};
  std::optional<std::string_view> scope{};
  std::optional<std::int64_t> not_before{};  ///< seconds from the issue time to nbf
  std::string_view custom_claims{};          ///< one JSON object, or empty for none
  std::optional<std::int64_t> at{};          ///< the issue time, in place of the clock
  std::optional<std::string_view> sid{};     ///< the family a store keeps, in both tokens
};

/// What `verify` demands beyond the signature and expiry. For standard
/// tokens only, but for `json`.
struct VerifyRequest {
  std::optional<std::int64_t> leeway;
  std::optional<std::string_view> iss;
  auth::JwtTextList aud{};  ///< the token must name one of them
  bool json = false;  ///< fill the claims' compact JSON, as `verify --json` prints it
  auth::JwtTextList scopes{};         ///< each must be one of the token's scope-tokens
  std::optional<std::int64_t> at{};  ///< the time to verify at, in place of the clock
};

/// The one engine of a run, legacy or standard, as the commands see it:
/// issue a pair, verify an access token, run a benchmark cycle. Each command
/// stays one function whichever key is configured.
class TokenService {
 public:
  virtual ~TokenService() = default;

  /// The lifetime of an access token issued for `request`.
  [[nodiscard]] virtual std::int64_t lifetime(const IssueRequest& request) const noexcept = 0;
  [[nodiscard]] virtual std::expected<auth::TokenPair, auth::AuthError> issue(const IssueRequest& request) const = 0;
  /// The claims of a verified access token; with a legacy key all of sub,
  /// email, role, tenant_id and iat are there. A standard token's failure
  /// carries the engine's code; a legacy one's, its message alone.
  [[nodiscard]] virtual std::expected<auth::JwtClaims, CommandFailure> verify(std::string_view token,
                                                                              const VerifyRequest& request) const = 0;
  /// The claims of a refresh token this service's keys verify, as of `at`.
  /// A legacy service has none to give, and fails.
  [[nodiscard]] virtual std::expected<auth::JwtClaims, CommandFailure> verify_refresh(std::string_view token,
                                                                                      std::int64_t at) const = 0;
  /// One benchmark cycle: issue a pair with these claims, verify its access token.
  [[nodiscard]] virtual std::expected<void, auth::AuthError> cycle(std::string_view user_id, std::string_view email,
                                                                   std::string_view role,
                                                                   std::string_view tenant_id) const = 0;
  /// The standard engine the service issues with; none for a legacy key.
  [[nodiscard]] virtual const auth::JwtEngine* jwt_engine() const noexcept = 0;
  /// "legacy", "EdDSA" or "HS256".
  [[nodiscard]] virtual std::string_view algorithm() const noexcept = 0;
};

/// Every token issued with a legacy key belongs to this tenant, and so does
/// a standard token unless --tenant-id says otherwise.
inline constexpr std::string_view kDefaultTenantId = settings::kIssuedTenantId;

/// Why --tenant-id, --ttl, --iss, --aud, --scope, --not-before, the custom
/// claims' options and --leeway fail with a legacy key.
inline constexpr std::string_view kLegacyKeyTakesNoClaimOptions =
    "--tenant-id, --ttl, --iss, --aud, --scope, --not-before, --claim, --claim-json, --claims and --leeway need a "
    "JWK key (QUORVANE_SIGNING_KEY holding a JWK, or --jwks for verify): the legacy format has a fixed tenant and "
    "lifetime, and no issuer, audience, scope, not-before time or claims of your own";

/// The standard claims of `request`.
[[nodiscard]] auth::JwtIssueClaims issue_claims(const IssueRequest& request) noexcept;

[[nodiscard]] std::unique_ptr<TokenService> legacy_service(const auth::SigningKey& key);
[[nodiscard]] std::unique_ptr<TokenService> standard_service(auth::JwtEngine engine);

}  // namespace quorvane::cli
