#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "command_context.hpp"
#include "command_failure.hpp"
#include "command_options.hpp"
#include "quorvane_auth/auth_error.hpp"
#include "quorvane_auth/jwt_engine.hpp"
#include "store.hpp"
#include "terminal/console.hpp"

namespace quorvane::cli {

/// `refresh`: the refresh token to exchange for a new pair.
struct RefreshArgs {
  std::optional<std::string> token;  ///< read from standard input when absent
  bool json = false;                 ///< the pair as one line of JSON, without the banner
  std::optional<std::int64_t> ttl{};  ///< access-token lifetime in seconds, at most the session's

  friend bool operator==(const RefreshArgs&, const RefreshArgs&) = default;
};

/// How a --ttl longer than the session's access lifetime is refused; the
/// message goes on with both figures.
inline constexpr std::string_view kRefreshTtlTooLong = "--ttl is longer than this session's access tokens live";

/// Why a token is no refresh token `refresh` can take.
inline constexpr std::string_view kRefreshGotAccessToken =
    "this is an access token; refresh takes the refresh token of a pair (a JWT whose typ is \"refresh+jwt\")";
inline constexpr std::string_view kRefreshGotLegacyToken =
    "this is a legacy token: legacy refresh tokens hold no claims to issue a new pair from; issue a new pair, or "
    "move to a JWK key (`quorvane-auth keys generate`)";
inline constexpr std::string_view kRefreshGotLegacyKey =
    "the key setting holds a legacy key, and the legacy format has no refresh of this kind (its refresh tokens "
    "hold no claims): refresh needs the JWK key that issued the refresh token; make one with "
    "`quorvane-auth keys generate`";
inline constexpr std::string_view kRefreshNeedsJwk =
    "refresh needs the key the refresh token was issued under, a JWK or JWK Set: set QUORVANE_SIGNING_KEY or "
    "QUORVANE_SIGNING_KEY_FILE";

/// Why a refresh token of a session kept in a store is refused without one.
inline constexpr std::string_view kRefreshNeedsStore =
    "this refresh token belongs to a session kept in a store (it has a sid), and only that store can refresh it: "
    "set QUORVANE_STORE to the store";
/// How a store refuses a refresh: a token of no session it keeps, one it
/// refuses, and one presented again after its session moved on.
inline constexpr std::string_view kRefreshWithoutSession =
    "invalid_grant: this refresh token belongs to no session (it has no sid), and with a store every refresh "
    "token must: issue a new pair";
inline constexpr std::string_view kRefreshRefused =
    "invalid_grant: the store refuses this refresh token: its session is revoked, expired or unknown, or the token "
    "is revoked";
inline constexpr std::string_view kRefreshReused =
    "invalid_grant: this refresh token was used before, as only a stolen copy would be: its session is revoked "
    "for reuse, with every token of it; sign in again";

/// Verifies the refresh token given, or the one on standard input, under
/// `engine`, and issues a new pair for its sub, email, role, tenant_id, iss,
/// every aud, scope and custom claims, whose refresh token keeps the presented one's exp, and whose
/// access token lives the session's access lifetime (args.ttl, when given,
/// at most that), but never past that exp. Prints the
/// pair as `issue` does, as labelled lines or one line of JSON. Fails on an
/// access token or a legacy token with a message that says so, and with the
/// engine's error when the token does not verify. With a store, the new pair
/// keeps the token's session (sid) and is printed only when the store
/// rotates the session to it (see store::Store::rotate); without one, a
/// token of a session fails with kRefreshNeedsStore.
[[nodiscard]] std::expected<void, CommandFailure> run_refresh(const auth::JwtEngine& engine, const RefreshArgs& args,
                                                              store::Store* store, Console& console);

/// The options of `refresh`, and their values read from a parsed command line.
[[nodiscard]] CommandSyntax refresh_syntax();
[[nodiscard]] std::expected<RefreshArgs, std::string> read_refresh(const OptionValues& values);

/// `refresh` in the command table: run_refresh with the engine of the JWK
/// (or set) in the key setting, and the store of QUORVANE_STORE if set.
[[nodiscard]] CommandResult run_refresh_command(const RefreshArgs& args, CommandContext& context);

}  // namespace quorvane::cli
