#include "commands/revoke_command.hpp"

#include <string>
#include <utility>

#include "commands/verify_command.hpp"
#include "fatal.hpp"
#include "quorvane_auth/clock.hpp"
#include "quorvane_auth/token_decoding.hpp"
#include "store_setting.hpp"
#include "terminal/token_input.hpp"
#include "visible_text.hpp"

namespace quorvane::cli {

namespace {

std::unexpected<CommandFailure> failure(std::string_view message) {
  return std::unexpected(CommandFailure(auth::AuthError(message)));
}

std::unexpected<CommandFailure> failed(const store::StoreError& error) { return std::unexpected(store_failure(error)); }

// A session by its id; `what` names it in the line that says so.
std::expected<void, CommandFailure> revoke_session(store::Store& store, std::string_view id, std::string_view what,
                                                   Console& console) {
  const auto revoked = store.revoke_session(id);
  if (!revoked) return failed(revoked.error());
  if (!*revoked) return failure(kNoSuchSession);
  console.line("Revoked ", what, ": every token of it is refused now.");
  return {};
}

// A token whose signature verifies: an access token until its exp, a
// refresh token by its session.
std::expected<void, CommandFailure> revoke_token(const auth::JwtEngine& engine, store::Store& store,
                                                 const std::optional<std::string>& argument, Console& console) {
  const auto input = token_input(argument);
  if (!input) return std::unexpected(input.error());
  const std::string_view token = *input;
  const auth::TokenFormat format = auth::token_shape(token).format;
  if (format == auth::TokenFormat::kLegacy || format == auth::TokenFormat::kLegacyRefresh)
    return failure(kRevokeGotLegacyToken);

  const std::int64_t now = auth::unix_now();
  auto claims = engine.verify_refresh_token_at(now, token);
  const bool refresh = claims.has_value() || claims.error().message() != auth::kJwtNotRefreshToken;
  if (!refresh) claims = engine.verify_access_token_at(now, token);
  if (!claims) return std::unexpected(claims.error());
  if (refresh && claims->sid) {
    const std::string what = "the session of this refresh token (" + visible_text(*claims->sid) + ")";
    return revoke_session(store, *claims->sid, what, console);
  }
  if (!claims->jti) return failure("this token has no id (jti), by which alone the store could refuse it");
  if (auto revoked = store.revoke_token(*claims->jti, claims->exp); !revoked) return failed(revoked.error());
  console.line("Revoked this ", refresh ? "refresh" : "access", " token: it is refused until it expires, at ",
               timestamp_text(claims->exp), ".");
  return {};
}

}  // namespace

std::expected<void, CommandFailure> run_revoke(const auth::JwtEngine* engine, store::Store& store,
                                               const RevokeArgs& args, Console& console) {
  if (args.session) return revoke_session(store, *args.session, "session " + visible_text(*args.session), console);
  if (args.sub) {
    const std::optional<std::string_view> tenant =
        args.tenant_id ? std::optional<std::string_view>(*args.tenant_id) : std::nullopt;
    const std::optional<std::string_view> iss = args.iss ? std::optional<std::string_view>(*args.iss) : std::nullopt;
    const auto signed_out = store.revoke_subject(iss, *args.sub, tenant);
    if (!signed_out) return failed(signed_out.error());
    const std::uint64_t sessions = signed_out->sessions;
    console.line("Signed out everywhere: ", visible_text(*args.sub),
                 args.tenant_id ? " of tenant " + visible_text(*args.tenant_id) : std::string(" of every tenant"),
                 args.iss ? ", issuer " + visible_text(*args.iss) : std::string(", every issuer"), ": ",
                 std::to_string(sessions), sessions == 1 ? " session" : " sessions",
                 " revoked, every token issued up to ", timestamp_text(signed_out->mark), " refused.");
    return {};
  }
  if (engine == nullptr) auth::fatal("revoke was given a token to revoke but no engine to verify it");
  return revoke_token(*engine, store, args.token, console);
}

CommandSyntax revoke_syntax() {
  using enum OptionKind;
  return {{
      {kToken, "token", "token", "TOKEN",
       "The access or refresh token to revoke; read from standard input when left out"},
      {kValue, "sub", "--sub,--user-id", "USER",
       "Sign this user out everywhere: every session, every token issued until now"},
      {kValue, "tenant_id", "--tenant-id", "TENANT_ID", "With --sub: of this tenant only [default: every tenant]"},
      {kValue, "iss", "--iss", "ISSUER",
       "With --sub: only the user's tokens of this issuer (iss) [default: every issuer, and none]"},
      {kValue, "session", "--session", "ID", "Revoke this session: the sid of its tokens, as sessions lists it"},
      {kValue, "store", "--store", kStoreValueName, kStoreOptionAbout},
  }};
}

std::expected<RevokeArgs, std::string> read_revoke(const OptionValues& values) {
  RevokeArgs args{values.value("token")};
  args.sub = values.value("sub");
  args.tenant_id = values.value("tenant_id");
  args.iss = values.value("iss");
  args.session = values.value("session");
  args.store = values.value("store");
  if (int{args.token.has_value()} + int{args.sub.has_value()} + int{args.session.has_value()} > 1)
    return std::unexpected(std::string(kRevokeOneTarget));
  if (!args.sub && (args.tenant_id || args.iss)) return std::unexpected(std::string(kRevokeSubjectOptions));
  return args;
}

CommandResult run_revoke_command(const RevokeArgs& args, CommandContext& context) {
  const auto store = required_store(args.store, store::SchemaUse::kCurrent, "revoke");
  if (!store) return std::unexpected(store.error());
  if (args.sub || args.session) return run_revoke(nullptr, **store, args, context.console());
  const auto engine = context.jwt_engine(kRevokeGotLegacyKey, kRevokeNeedsJwk);
  if (!engine) return std::unexpected(engine.error());
  return run_revoke(&*engine, **store, args, context.console());
}

}  // namespace quorvane::cli
