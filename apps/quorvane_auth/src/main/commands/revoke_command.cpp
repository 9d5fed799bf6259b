/*
 * Revokes one session, one token, or everything a user holds, through sessions::Sessions over the
 * store. run_revoke_command opens the store, and builds an engine only when a token has to be
 * verified; run_revoke then picks the target and prints what was refused. Failures of a session
 * call all pass through failed, which turns them into the command's own errors.
 */
#include "commands/revoke_command.hpp"

#include <string>
#include <utility>
#include <variant>

#include "commands/verify_command.hpp"
#include "fatal.hpp"
#include "quorvane_auth/clock.hpp"
#include "quorvane_auth/token_decoding.hpp"
#include "sessions/sessions.hpp"
#include "store_option.hpp"
#include "terminal/token_input.hpp"
#include "visible_text.hpp"

namespace quorvane::cli {

namespace {

std::unexpected<CommandFailure> failure(std::string_view message) {
  return std::unexpected(CommandFailure(auth::AuthError(message)));
}

// A session call's failure, as the command reports it.
std::unexpected<CommandFailure> failed(const sessions::SessionError& error) {
  // SessionError is taken apart one alternative at a time; the std::get below would throw if a
  // further alternative were added without a branch here.
  if (const auto* engine = std::get_if<auth::JwtError>(&error)) return std::unexpected(CommandFailure(*engine));
  if (const auto* store = std::get_if<store::StoreError>(&error)) return std::unexpected(store_failure(*store));
  switch (std::get<sessions::Refusal>(error)) {
    case sessions::Refusal::kNoSuchSession: return failure(kNoSuchSession);
    case sessions::Refusal::kNoTokenId:
      return failure("this token has no id (jti), by which alone the store could refuse it");
    default: break;
  }
  // Reached by refusals such as kReused, which refresh handles; meeting one here is a program
  // error, not the user's.
  auth::fatal("revoking was refused for a reason only a refresh has");
}

// A session by its id; `what` names it in the line that says so.
std::expected<void, CommandFailure> revoke_session(sessions::Sessions& families, std::string_view id,
                                                   std::string_view what, Console& console) {
  // The message comes after the store has answered, so it is never printed for a revocation that
  // failed.
  if (auto revoked = families.revoke_session(id); !revoked) return failed(revoked.error());
  console.line("Revoked ", what, ": every token of it is refused now.");
  return {};
}

// A token whose signature verifies: an access token until its exp, a
// refresh token by its session.
std::expected<void, CommandFailure> revoke_token(sessions::Sessions& families,
                                                 const std::optional<std::string>& argument, Console& console) {
  const auto input = token_input(argument);
  if (!input) return std::unexpected(input.error());
  // Only a view into `input`, which must stay alive until the token has been revoked.
  const std::string_view token = *input;
  const auth::TokenFormat format = auth::token_shape(token).format;
  // Told by shape alone, so a legacy token gets its own message before the session code sees it.
  if (format == auth::TokenFormat::kLegacy || format == auth::TokenFormat::kLegacyRefresh)
    return failure(kRevokeGotLegacyToken);

  const auto revoked = families.revoke_token(auth::unix_now(), token);
  if (!revoked) return failed(revoked.error());
  // A session in the result means that the whole family went; without one, only this token is
  // refused, and its exp is printed as the end of that.
  if (revoked->session) {
    console.line("Revoked the session of this refresh token (", visible_text(*revoked->session),
                 "): every token of it is refused now.");
    return {};
  }
  console.line("Revoked this ", revoked->refresh ? "refresh" : "access", " token: it is refused until it expires, at ",
               timestamp_text(revoked->exp), ".");
  return {};
}

}  // namespace

// `engine` may be null when args names a session or a user, since neither needs a signature
// verified. A session is looked at first, then a user, then the token.
std::expected<void, CommandFailure> run_revoke(const auth::JwtEngine* engine, store::Store& store,
                                               const RevokeArgs& args, Console& console) {
  sessions::Sessions families = engine != nullptr ? sessions::Sessions(store, *engine) : sessions::Sessions(store);
  if (args.session) return revoke_session(families, *args.session, "session " + visible_text(*args.session), console);
  if (args.sub) {
    // Absent means every tenant, and is kept apart from an empty name. The views borrow from args,
    // which outlives the call.
    const std::optional<std::string_view> tenant =
        args.tenant_id ? std::optional<std::string_view>(*args.tenant_id) : std::nullopt;
    const std::optional<std::string_view> iss = args.iss ? std::optional<std::string_view>(*args.iss) : std::nullopt;
    const auto signed_out = families.revoke_subject(iss, *args.sub, tenant);
    if (!signed_out) return failed(signed_out.error());
    // Zero is a success too, printed as "0 sessions": tokens issued up to the mark are refused
    // even when no session was found.
    const std::uint64_t revoked = signed_out->sessions;
    console.line("Signed out everywhere: ", visible_text(*args.sub),
                 args.tenant_id ? " of tenant " + visible_text(*args.tenant_id) : std::string(" of every tenant"),
                 args.iss ? ", issuer " + visible_text(*args.iss) : std::string(", every issuer"), ": ",
                 std::to_string(revoked), revoked == 1 ? " session" : " sessions",
                 " revoked, every token issued up to ", timestamp_text(signed_out->mark), " refused.");
    return {};
  }
  // run_revoke_command passes an engine whenever neither --sub nor --session is given, so a null
  // here is a caller's mistake and ends the program.
  if (engine == nullptr) auth::fatal("revoke was given a token to revoke but no engine to verify it");
  return revoke_token(families, args.token, console);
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
      kStoreOption,
  }};
}

std::expected<RevokeArgs, std::string> read_revoke(const OptionValues& values) {
  RevokeArgs args{values.value("token")};
  args.sub = values.value("sub");
  args.tenant_id = values.value("tenant_id");
  args.iss = values.value("iss");
  args.session = values.value("session");
  args.store = values.value("store");
  // Counts the targets named: --sub with --session makes 2 and is refused. None at all is allowed,
  // and means a token from standard input.
  if (int{args.token.has_value()} + int{args.sub.has_value()} + int{args.session.has_value()} > 1)
    return std::unexpected(std::string(kRevokeOneTarget));
  // The tenant and the issuer only narrow --sub, so `--session ID --iss X` is refused instead of
  // ignoring the issuer.
  if (!args.sub && (args.tenant_id || args.iss)) return std::unexpected(std::string(kRevokeSubjectOptions));
  return args;
}

CommandResult run_revoke_command(const RevokeArgs& args, CommandContext& context) {
  // Opened before the key setting is looked at, so a store error is reported first.
  const auto store = required_store(args.store, store::SchemaUse::kCurrent, "revoke");
  if (!store) return std::unexpected(store.error());
  // Returns before the engine is asked for, so signing out a user or revoking a session works
  // without a JWK key configured.
  if (args.sub || args.session) return run_revoke(nullptr, **store, args, context.console());
  const auto engine = context.jwt_engine(kRevokeGotLegacyKey, kRevokeNeedsJwk);
  if (!engine) return std::unexpected(engine.error());
  // The pointer leads into the local `engine`, which lives until run_revoke has returned.
  return run_revoke(&*engine, **store, args, context.console());
}

}  // namespace quorvane::cli
