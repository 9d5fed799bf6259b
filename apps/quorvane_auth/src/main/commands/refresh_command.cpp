#include "commands/refresh_command.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <variant>

#include "commands/issue_command.hpp"
#include "commands/verify_command.hpp"
#include "fatal.hpp"
#include "option_checks.hpp"
#include "quorvane_auth/token_decoding.hpp"
#include "quorvane_auth/token_engine.hpp"
#include "quorvane_auth/token_pair.hpp"
#include "sessions/sessions.hpp"
#include "store_option.hpp"
#include "terminal/token_input.hpp"
#include "value_format.hpp"
#include "value_parsers.hpp"
#include "visible_text.hpp"

namespace quorvane::cli {

namespace {

std::unexpected<auth::AuthError> failure(auth::JwtErrorCode code, std::string_view message) {
  return std::unexpected(auth::AuthError(code, message));
}

std::unexpected<CommandFailure> invalid_grant(std::string_view message) {
  return std::unexpected(CommandFailure(auth::AuthError(message), failure_codes::kInvalidGrant));
}

// A session call's failure, as the command reports it.
CommandFailure refresh_failure(const sessions::SessionError& error) {
  if (const auto* engine = std::get_if<auth::JwtError>(&error)) return {*engine};
  if (const auto* store = std::get_if<store::StoreError>(&error)) return store_failure(*store);
  switch (std::get<sessions::Refusal>(error)) {
    case sessions::Refusal::kWithoutSession:
      return {auth::AuthError(kRefreshWithoutSession), failure_codes::kInvalidGrant};
    case sessions::Refusal::kReused: return {auth::AuthError(kRefreshReused), failure_codes::kInvalidGrant};
    default: break;
  }
  return {auth::AuthError(kRefreshRefused), failure_codes::kInvalidGrant};
}

// The new pair: from the session when there is a store, which makes it
// current first; from the engine alone otherwise.
std::expected<auth::TokenPair, CommandFailure> new_pair(const auth::JwtEngine& engine, store::Store* store,
                                                        std::int64_t now, const auth::JwtClaims& presented,
                                                        std::optional<std::int64_t> ttl) {
  if (store != nullptr) {
    auto refreshed = sessions::Sessions(*store, engine).refresh(now, presented, ttl);
    if (!refreshed) return std::unexpected(refresh_failure(refreshed.error()));
    return std::move(refreshed->issued.pair);
  }
  // Carried over as the token has them: every audience, the scope, the
  // session and the custom claims; not nbf, which the token has passed.
  auto pair = engine.issue_pair_at(now, auth::refreshed_claims(presented, now, ttl));
  if (!pair) return std::unexpected(CommandFailure(pair.error()));
  return std::move(*pair);
}

}  // namespace

std::expected<void, CommandFailure> run_refresh(const auth::JwtEngine& engine, const RefreshArgs& args,
                                                store::Store* store, Console& console) {
  const auto input = token_input(args.token);
  if (!input) return std::unexpected(input.error());
  const std::string_view token = *input;
  // A legacy token is told by its shape; an access token by its header, which
  // verifying reads before the signature (nothing of a token is read twice).
  const auth::TokenFormat format = auth::token_shape(token).format;
  if (format == auth::TokenFormat::kLegacy || format == auth::TokenFormat::kLegacyRefresh)
    return failure(auth::JwtErrorCode::kWrongTokenType, kRefreshGotLegacyToken);

  // One reading of the clock for verifying, the lifetime left and issuing.
  const std::int64_t now = auth::unix_now();
  const auto presented = engine.verify_refresh_token_at(now, token);
  // A token of the wrong kind is refused before any verifying is reported.
  if (!presented && presented.error().message() == auth::kJwtNotRefreshToken)
    return failure(auth::JwtErrorCode::kWrongTokenType, kRefreshGotAccessToken);
  if (!args.json) console.line("[*] Verifying the refresh token locally...");
  if (!presented) return std::unexpected(presented.error());
  // A session lives in its store: refreshed without it, its tokens would
  // outlive a revocation.
  if (store == nullptr && presented->sid)
    return std::unexpected(CommandFailure(auth::AuthError(kRefreshNeedsStore), failure_codes::kStore));
  if (store != nullptr && !presented->sid) return invalid_grant(kRefreshWithoutSession);
  // The session's access tokens live as long as its first one did; --ttl
  // may shorten that, and no access token outlives the session, which has
  // not ended: its refresh token verified.
  const std::int64_t session_ttl = presented->access_ttl.value_or(auth::kJwtDefaultLifetimeSeconds);
  if (args.ttl && *args.ttl > session_ttl)
    return failure(auth::JwtErrorCode::kInput,
                   std::string(kRefreshTtlTooLong) + " (--ttl " + decimal(*args.ttl) + ", the session " +
                       decimal(session_ttl) + " seconds): a refresh can shorten their lifetime, never lengthen it");
  // Only a pair the store has made current goes out.
  const auto pair = new_pair(engine, store, now, *presented, args.ttl);
  if (!pair) return std::unexpected(pair.error());
  auth::JwtChecks checks;
  checks.aud = auth::carried_claims(*presented).aud;
  const auto verified = engine.verify_access_token_at(now, pair->access_token, checks);
  if (!verified) return std::unexpected(verified.error());

  if (args.json) {
    // Base64url, dots and the fixed token type: nothing in them needs escaping.
    console.line(R"({"access_token":")", pair->access_token, R"(","refresh_token":")", pair->refresh_token,
                 R"(","token_type":")", pair->token_type, R"(","expires_in":)", decimal(pair->expires_in), "}");
    return {};
  }
  // As `issue` prints a pair.
  console.line("\nAccess Token  : ", Styled{pair->access_token, kGreen});
  console.line("Refresh Token : ", Styled{pair->refresh_token, kYellow});
  console.line("Expires In    : ", decimal(pair->expires_in), " seconds (", lifetime_label(pair->expires_in), ")");
  console.line("\n[*] Verifying cryptographic signature locally...");
  // What verification read back, escaped: the claims are as the token had them.
  console.line("Verified Subject: ", Styled{visible_text(verified->sub.value_or("")), kCyan});
  console.line("Verified Role   : ", Styled{visible_text(verified->role.value_or("")), kCyan});
  console.line("Verified Email  : ", Styled{visible_text(verified->email.value_or("")), kCyan});
  console.line(Styled{"\n[\u2714] Refresh token verified; a new pair issued, ending with the session.", kBoldGreen});
  return {};
}

CommandSyntax refresh_syntax() {
  using enum OptionKind;
  return {{
      {kToken, "token", "token", "TOKEN", "The refresh token; read from standard input when left out"},
      {kFlag, "json", "--json", "", "Print the new pair as one line of JSON, without the banner"},
      {kValue, "ttl", "--ttl", "SECONDS",
       "Access-token lifetime, 1 to the session's, or with a unit: 15m, 1h [default: the session's]", "", check_ttl},
      with_description(
          kStoreOption,
          "The store that keeps the session: sqlite:PATH or postgresql://HOST/DB [default: QUORVANE_STORE]"),
  }};
}

std::expected<RefreshArgs, std::string> read_refresh(const OptionValues& values) {
  RefreshArgs args{values.value("token"), values.given("json")};
  if (const auto& ttl = values.value("ttl"))
    args.ttl = checked(parse_duration(*ttl, 1, auth::kJwtMaxLifetimeSeconds),
                       "a lifetime passed its check but does not convert");
  args.store = values.value("store");
  return args;
}

CommandResult run_refresh_command(const RefreshArgs& args, CommandContext& context) {
  const auto engine = context.jwt_engine(kRefreshGotLegacyKey, kRefreshNeedsJwk);
  if (!engine) return std::unexpected(engine.error());
  const auto store = optional_store(args.store, store::SchemaUse::kCurrent);
  if (!store) return std::unexpected(store.error());
  return run_refresh(*engine, args, store->get(), context.console());
}

}  // namespace quorvane::cli
