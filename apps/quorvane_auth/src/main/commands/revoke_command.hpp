#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "command_context.hpp"
#include "command_failure.hpp"
#include "command_options.hpp"
#include "quorvane_auth/jwt_engine.hpp"
#include "store.hpp"
#include "terminal/console.hpp"

namespace quorvane::cli {

/// `revoke`: a token, a session, or every session of a user.
struct RevokeArgs {
  std::optional<std::string> token;  ///< read from standard input when neither sub nor session is given
  std::optional<std::string> sub{};  ///< sign this user out everywhere
  std::optional<std::string> tenant_id{};  ///< with sub: of this tenant only; of every tenant when absent
  std::optional<std::string> iss{};        ///< with sub: the issuer of the user's tokens; none when absent
  std::optional<std::string> session{};    ///< revoke this session (family) by its id
  std::optional<std::string> store{};      ///< --store; QUORVANE_STORE when absent

  friend bool operator==(const RevokeArgs&, const RevokeArgs&) = default;
};

/// The usage errors of revoke's options given together, or apart.
inline constexpr std::string_view kRevokeOneTarget =
    "revoke takes one of a TOKEN (or a token on standard input), --sub USER or --session ID";
inline constexpr std::string_view kRevokeSubjectOptions = "--tenant-id and --iss go with --sub";

/// Why revoke cannot check a token's signature.
inline constexpr std::string_view kRevokeGotLegacyKey =
    "the key setting holds a legacy key, and the store keeps standard tokens only: revoke checks a token's signature "
    "with the JWK key that issued it";
inline constexpr std::string_view kRevokeNeedsJwk =
    "revoke checks a token's signature with the key it was issued under, a JWK or JWK Set: set "
    "QUORVANE_SIGNING_KEY or QUORVANE_SIGNING_KEY_FILE";
inline constexpr std::string_view kRevokeGotLegacyToken =
    "this is a legacy token, and the store keeps standard tokens only: a legacy token cannot be revoked";
/// Why a session named, or that of a refresh token, was not revoked.
inline constexpr std::string_view kNoSuchSession =
    "the store keeps no such session: it may have expired and been removed, or belong to another store";

/// Revokes, in `store`, what `args` names, and says what it did on one line.
/// A token (its signature checked under `engine` first, which only a token
/// needs): an access token is refused until its exp; a refresh token's
/// session is revoked (a refresh token without one, the token alone). A
/// session by its id; a user (sub, of tenant_id or every tenant, of iss or
/// none) signed out everywhere: every session revoked, and every token
/// issued up to the store's second refused.
[[nodiscard]] std::expected<void, CommandFailure> run_revoke(const auth::JwtEngine* engine, store::Store& store,
                                                             const RevokeArgs& args, Console& console);

/// The options of `revoke`, and their values read from a parsed command line.
[[nodiscard]] CommandSyntax revoke_syntax();
[[nodiscard]] std::expected<RevokeArgs, std::string> read_revoke(const OptionValues& values);

/// `revoke` in the command table: run_revoke in the store of the setting,
/// with the engine of the JWK (or set) in the key setting for a token.
[[nodiscard]] CommandResult run_revoke_command(const RevokeArgs& args, CommandContext& context);

}  // namespace quorvane::cli
