#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "jwk.hpp"
#include "jwt_claims.hpp"
#include "jwt_error.hpp"
#include "token_pair.hpp"

namespace quorvane::auth {

/// Lifetimes of standard tokens, in seconds.
inline constexpr std::int64_t kJwtDefaultLifetimeSeconds = 86400;
inline constexpr std::int64_t kJwtMaxLifetimeSeconds = 31536000;
inline constexpr std::int64_t kJwtRefreshLifetimeSeconds = std::int64_t{30} * 86400;
/// The most clock skew a verifier may allow, in seconds.
inline constexpr std::int64_t kJwtMaxLeewaySeconds = 3600;

/// The most JSON the custom claims of a token may take, compact, braces
/// included: with them an access token stays well within the 8 KiB that
/// proxies take of a header by default.
inline constexpr std::size_t kJwtMaxCustomClaimsBytes = 4096;

/// The longest token header read, in bytes decoded: ours are under 100, and
/// a longer one is refused before it is decoded.
inline constexpr std::size_t kJwtMaxHeaderBytes = 4096;

/// Messages of the failures that callers tell apart by their text.
inline constexpr std::string_view kJwtNotStandardToken =
    "Invalid token structure: a standard token (JWS) has three base64url parts separated by dots";
inline constexpr std::string_view kJwtLegacyToken =
    "this is a legacy token, and the configured key is a JWK: legacy tokens verify only under the legacy key";
inline constexpr std::string_view kJwtHeaderTooLong = "the token's header is longer than 4096 bytes";
inline constexpr std::string_view kJwtNotYetValid = "Token not yet valid";
/// A token that verify_refresh_token was given whose type (typ) is not that
/// of a refresh token: an access token, most likely.
inline constexpr std::string_view kJwtNotRefreshToken = "the token's type (typ) is not that of a refresh token";
inline constexpr std::string_view kJwtNoSigningKey = "no private key to sign with: the key set holds public keys only";

/// Whether a JWS header's "typ" names the media type "application/" +
/// `subtype` (given in lower case, such as "at+jwt"): RFC 7515 section 4.1.9
/// reads a typ without "/" as "application/" + typ, and media types compare
/// ignoring case. So "JWT", "application/jwt" and "Application/JWT" all name
/// application/jwt.
[[nodiscard]] bool jws_typ_is(std::string_view typ, std::string_view subtype) noexcept;

/// What a standard token pair is issued for. Texts are borrowed and must be
/// valid UTF-8; `ttl` is the access token's lifetime, 1 to
/// kJwtMaxLifetimeSeconds.
struct JwtIssueClaims {
  std::string_view sub;
  std::string_view email;
  std::string_view role;
  std::string_view tenant_id;
  std::int64_t ttl = kJwtDefaultLifetimeSeconds;
  std::optional<std::string_view> iss;
  /// Written as one text for one audience, as an array for several.
  JwtTextList aud;
  /// The refresh token's exp when a refresh carries it over, so that a chain
  /// of refreshes ends when the first refresh token would have; from the
  /// issue time plus kJwtRefreshLifetimeSeconds otherwise. Later than the
  /// issue time.
  std::optional<std::int64_t> refresh_exp;
  /// The lifetime of the session's access tokens, which the refresh token
  /// carries (its claim "access_ttl") when a refresh carries it over, where
  /// `ttl` may be shorter; `ttl` otherwise. 1 to kJwtMaxLifetimeSeconds.
  std::optional<std::int64_t> access_ttl;
  /// Seconds from the issue time to the access token's nbf, 0 to ttl - 1 (at
  /// the ttl it would never be valid); no nbf when absent. The refresh token
  /// carries the same nbf, so that no refresh makes a token valid sooner.
  std::optional<std::int64_t> not_before{};
  /// Claims of the caller's own: one JSON object (see read_custom_claims),
  /// whose members both tokens carry, in its order, after the program's own
  /// claims; none when empty. Read again, strictly, whenever a pair is
  /// issued with them.
  std::string_view custom_claims{};
  // The claims the list marks `option`, each written when given.
#define QUORVANE_AUTH_JWT_ISSUE_MEMBER_caller(kind, name)
#define QUORVANE_AUTH_JWT_ISSUE_MEMBER_engine(kind, name)
#define QUORVANE_AUTH_JWT_ISSUE_MEMBER_option(kind, name) jwt_claim_view_type::kind name{};
#define QUORVANE_AUTH_JWT_ISSUE_MEMBER(kind, name, source) QUORVANE_AUTH_JWT_ISSUE_MEMBER_##source(kind, name)
  QUORVANE_AUTH_JWT_CLAIMS(QUORVANE_AUTH_JWT_ISSUE_MEMBER)
#undef QUORVANE_AUTH_JWT_ISSUE_MEMBER
#undef QUORVANE_AUTH_JWT_ISSUE_MEMBER_option
#undef QUORVANE_AUTH_JWT_ISSUE_MEMBER_engine
#undef QUORVANE_AUTH_JWT_ISSUE_MEMBER_caller
};

/// What a refresh carries over from the claims of a verified refresh token:
/// every claim the caller gives when issuing, borrowed from `claims` (a text
/// it lacks as empty, every audience, the scope, the custom claims as
/// JwtClaims::others). The lifetimes, nbf and refresh_exp are left to the
/// caller.
[[nodiscard]] JwtIssueClaims carried_claims(const JwtClaims& claims) noexcept;

/// What a refresh at `now` issues for the verified refresh token `claims`:
/// its carried_claims, its exp as the new refresh token's (a chain of
/// refreshes ends when the first refresh token would have), the session's
/// access lifetime (its access_ttl), and an access token that lives `ttl`
/// (the session's when absent; the caller keeps it within the session's),
/// but never past that exp. Borrows from `claims` as carried_claims does.
[[nodiscard]] JwtIssueClaims refreshed_claims(const JwtClaims& claims, std::int64_t now,
                                              std::optional<std::int64_t> ttl = std::nullopt) noexcept;

/// What verifying demands beyond the signature and the time window.
struct JwtChecks {
  std::int64_t leeway = 0;             ///< seconds of clock skew allowed, 0 to kJwtMaxLeewaySeconds
  std::optional<std::string_view> iss;  ///< the issuer the token must name, byte for byte
  JwtTextList aud;                      ///< audiences of which the token must include one
  bool keep_claims_json = false;       ///< fill JwtClaims::json
  JwtTextList scopes{};                 ///< scope-tokens the token's scope must each include
};

/// A key set and the issuer it belongs to (RFC 8725 section 3.8), borrowed
/// for JwtEngine::create: a token verifies under a key of a bound set only
/// when its iss is that set's issuer, byte for byte.
struct IssuerKeys {
  std::optional<std::string_view> issuer;  ///< none: the set verifies tokens of any issuer
  std::span<const Jwk> keys;
};

/// Custom claims as read_custom_claims gives them.
struct JwtCustomClaims {
  std::string json;         ///< one compact JSON object
  std::size_t members = 0;  ///< how many members it has
};

/// Reads custom claims for JwtIssueClaims::custom_claims from `json`, one
/// JSON object, as strictly as a token's claims are read (valid UTF-8, no
/// member twice in any object, nested at most 32 levels deep), and gives
/// them as compact JSON, each member's value as it was written (numbers
/// keep their digits). Refuses, with `what` (such as "the custom claims")
/// at the start of the message, a member whose name is empty, holds a
/// control character or is one of kJwtReservedClaims, and an object of more
/// than kJwtMaxCustomClaimsBytes, compact. `reserved`, when given, words
/// the refusal of a reserved name (given as it is) instead of the engine.
[[nodiscard]] std::expected<JwtCustomClaims, JwtError> read_custom_claims(
    std::string_view json, std::string_view what, std::string (*reserved)(std::string_view name) = nullptr);

/// What the engine wrote into a pair it issued, for a caller that keeps the
/// pair's session: read back by verifying, it would cost a second signature
/// check of a token this engine has only just signed.
struct JwtIssuedIds {
  static constexpr std::size_t kJtiChars = 22;  ///< 128 random bits, base64url
  std::array<char, kJtiChars> access_jti_text{};
  std::array<char, kJtiChars> refresh_jti_text{};
  std::int64_t iat = 0;          ///< both tokens'
  std::int64_t access_exp = 0;
  std::int64_t refresh_exp = 0;  ///< which ends every refresh of the session

  [[nodiscard]] std::string_view access_jti() const noexcept { return {access_jti_text.data(), kJtiChars}; }
  [[nodiscard]] std::string_view refresh_jti() const noexcept { return {refresh_jti_text.data(), kJtiChars}; }
};

/// A pair as issued, with its ids.
struct JwtIssued {
  TokenPair pair;
  JwtIssuedIds ids;
};

/// Issues and verifies standard tokens (JWS compact serialization, RFC 7515
/// and 7519) under a set of JWKs: EdDSA (Ed25519), HS256, RS256, RS384,
/// RS512, PS256, PS384, PS512 (RSA), ES256 (P-256) and ES384 (P-384), each
/// key for its one algorithm. The first
/// private key of the set signs; every key verifies the tokens that name its
/// kid. The key decides the algorithm, never the token. Immutable once built,
/// so one engine may serve any number of threads; key material is wiped when
/// it goes away.
class JwtEngine {
 public:
  /// Builds the engine. Fails when the set is empty, a kid is empty or
  /// repeats, an EdDSA key's public part does not match its seed, an HS256
  /// key is public or shorter than 32 bytes, a private part is zero bytes
  /// only (a placeholder), or an RSA or EC key lacks its key or is not of
  /// its algorithm's kind. The messages never show key material.
  [[nodiscard]] static std::expected<JwtEngine, JwtError> create(std::span<const Jwk> keys);
  /// Builds an engine that verifies under several key sets, each bound to
  /// its issuer, or under one set bound to none (an unbound set beside bound
  /// ones would let any issuer's tokens through, and is refused, as are an
  /// empty issuer and an empty set). The kids of a set are distinct; two sets
  /// may share a kid. A token is matched to at most one key of each set by
  /// its header alone, and each such key's signature is checked in turn; the
  /// first that verifies decides, and then its set's issuer must be the
  /// token's iss. The first private key of the first set that has one signs.
  [[nodiscard]] static std::expected<JwtEngine, JwtError> create(std::span<const IssuerKeys> sets);

  JwtEngine(JwtEngine&&) noexcept;
  JwtEngine& operator=(JwtEngine&&) noexcept;
  ~JwtEngine();

  /// The algorithm of the key that signs, or of the first key when none can.
  [[nodiscard]] JwsAlgorithm algorithm() const noexcept;
  /// Whether the set holds a private key to issue with.
  [[nodiscard]] bool can_issue() const noexcept;

  /// Issues an access token and a refresh token, from the current second.
  /// The access token's header is {"alg":..,"typ":"JWT","kid":..} and its
  /// claims sub, email, role, tenant_id, iat, exp, jti (128 random bits),
  /// then nbf, iss, aud and scope when given, then the custom claims. The refresh token is a JWS with header
  /// {"alg":"HS256","typ":"refresh+jwt","kid":..} under a MAC key derived
  /// from the signing key (HKDF-SHA256), so that no verifier of access
  /// tokens accepts it (for RSA and EC keys, derived from d, big-endian and
  /// left-padded to the modulus or a coordinate); it lives
  /// kJwtRefreshLifetimeSeconds, and its claims
  /// are the access token's with an exp and jti of its own and, after them,
  /// the session's access_ttl unless that is kJwtDefaultLifetimeSeconds.
  /// Fails when a text is not valid UTF-8, the ttl, access_ttl or not_before
  /// is out of range, the scope is not scope-tokens one space apart (see
  /// is_valid_scope), the custom claims are not what read_custom_claims
  /// takes, or no key can sign.
  [[nodiscard]] std::expected<TokenPair, JwtError> issue_pair(const JwtIssueClaims& claims) const;
  /// As issue_pair, with `now` (Unix seconds) in place of the clock.
  [[nodiscard]] std::expected<TokenPair, JwtError> issue_pair_at(std::int64_t now, const JwtIssueClaims& claims) const;
  /// As issue_pair_at, with the ids the pair was given.
  [[nodiscard]] std::expected<JwtIssued, JwtError> issue_at(std::int64_t now, const JwtIssueClaims& claims) const;

  /// Returns the claims of an access token: three canonical base64url parts;
  /// a strict header whose alg is that of the key its kid names (or, without
  /// a kid, of the one key of that algorithm), and whose typ, if any, is
  /// "JWT" or "at+jwt" (see jws_typ_is), of at most kJwtMaxHeaderBytes; a
  /// valid signature, checked before the claims are read; strict claims with
  /// an exp (a NumericDate, like nbf and iat, of any JSON number, exp rounded
  /// down and nbf up to a whole second); not expired (now >= exp + leeway) nor
  /// not yet valid (now < nbf - leeway); the issuer, audience and scopes
  /// `checks` ask for (RFC 7519 section 4.1.3: a token with an audience needs
  /// checks.aud to name one of its values; each of checks.scopes must be one
  /// of the scope-tokens of the token's scope). Fails with the first problem.
  [[nodiscard]] std::expected<JwtClaims, JwtError> verify_access_token(std::string_view token,
                                                                       const JwtChecks& checks = {}) const;
  /// As verify_access_token, with `now` (Unix seconds) in place of the clock.
  [[nodiscard]] std::expected<JwtClaims, JwtError> verify_access_token_at(std::int64_t now, std::string_view token,
                                                                          const JwtChecks& checks = {}) const;

  /// Returns the claims of a refresh token issued under a private key of
  /// this set, with the same checks as an access token's otherwise, but for
  /// the audience: a refresh token carries the audience of the access tokens
  /// it brings, which only `checks.aud` makes a condition. Its access_ttl is
  /// always there: 1 to kJwtMaxLifetimeSeconds as the token has it, or
  /// kJwtDefaultLifetimeSeconds for a token without one.
  [[nodiscard]] std::expected<JwtClaims, JwtError> verify_refresh_token(std::string_view token,
                                                                        const JwtChecks& checks = {}) const;
  /// As verify_refresh_token, with `now` (Unix seconds) in place of the clock.
  [[nodiscard]] std::expected<JwtClaims, JwtError> verify_refresh_token_at(std::int64_t now, std::string_view token,
                                                                           const JwtChecks& checks = {}) const;

 private:
  struct State;
  explicit JwtEngine(std::unique_ptr<const State> state) noexcept;
  // Issues into `pair`, and writes the ids to `ids` when asked: a caller
  // that wants the pair alone pays nothing for them.
  [[nodiscard]] std::expected<void, JwtError> issue_into(std::int64_t now, const JwtIssueClaims& claims,
                                                         TokenPair& pair, JwtIssuedIds* ids) const;

  std::unique_ptr<const State> state_;
};

}  // namespace quorvane::auth
