#include "commands/verify_command.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "option_checks.hpp"
#include "quorvane_auth/claims_json.hpp"
#include "quorvane_auth/clock.hpp"
#include "quorvane_auth/json.hpp"
#include "quorvane_auth/token_decoding.hpp"
#include "sessions/sessions.hpp"
#include "store_option.hpp"
#include "terminal/token_input.hpp"
#include "value_format.hpp"
#include "value_parsers.hpp"
#include "visible_text.hpp"

namespace quorvane::cli {

std::string timestamp_text(std::int64_t unix_seconds) {
  std::string text = decimal(unix_seconds);
  // An empty date is how the formatter declines a time, and the number then stands alone.
  if (const std::string date = format_utc_iso8601(unix_seconds); !date.empty()) text += " (" + date + ")";
  return text;
}

namespace {

// The most of a token's text a message repeats: an issuer is a URL or a
// name, and a token's may be as long as the token.
constexpr std::size_t kLongestShownClaim = 200;

// How long ago `seconds` is, in the largest unit it holds twice.
std::string elapsed_text(std::int64_t seconds) {
  constexpr std::int64_t kMinute = 60;
  constexpr std::int64_t kHour = 60 * kMinute;
  constexpr std::int64_t kDay = 24 * kHour;
  if (seconds < 2 * kMinute) return decimal(seconds) + (seconds == 1 ? " second" : " seconds");
  if (seconds < 2 * kHour) return decimal(seconds / kMinute) + " minutes";
  if (seconds < 2 * kDay) return decimal(seconds / kHour) + " hours";
  return decimal(seconds / kDay) + " days";
}

// What a standard token's refusal leaves out that its user needs: when it
// expired, and which issuer it names. Both are read only once the engine
// has refused the token for them, past its signature, and shown escaped.
CommandFailure with_what_the_token_says(std::string_view token, CommandFailure failure) {
  const bool expired = failure.code == failure_codes::kExpired && failure.error.message() == auth::kTokenExpired;
  const bool wrong_issuer = failure.code == failure_codes::kWrongIssuer &&
                            failure.error.message().starts_with("the token's issuer (iss) is not the one required");
  if (!expired && !wrong_issuer) return failure;
  const auto decoded = auth::decode_token(token);
  if (!decoded) return failure;
  for (const auth::JsonMember& member : decoded->claims.members) {
    if (expired && member.name == "exp" && member.number) {
      std::string message(auth::kTokenExpired);
      if (const std::string date = format_utc_iso8601(*member.number); !date.empty()) message += " at " + date;
      if (const std::int64_t now = auth::unix_now(); now >= *member.number)
        message += ", " + elapsed_text(now - *member.number) + " ago";
      failure.error = auth::AuthError(message);
    } else if (wrong_issuer && member.name == "iss" && member.text) {
      const std::string_view iss = *member.text;
      // Cut between characters, not inside one: a text cut mid-character
      // would be shown byte by byte.
      std::size_t cut = std::min(iss.size(), kLongestShownClaim);
      while (cut < iss.size() && cut > 0 && (static_cast<unsigned char>(iss[cut]) & 0xC0U) == 0x80U) --cut;
      std::string shown = visible_text(iss.substr(0, cut));
      if (cut < iss.size()) shown += "...";
      failure.error = auth::AuthError(failure.error.message() + ": the token's is \"" + shown + "\"");
    }
  }
  return failure;
}

// The legacy engine's message for a token of any other shape is fixed, and
// says nothing of why; a standard token is the likely one. A standard
// token's refusal says what the token holds that was refused.
std::unexpected<CommandFailure> not_verified(const TokenService& engine, std::string_view token,
                                             CommandFailure failure) {
  if (engine.algorithm() == "legacy") {
    if (failure.error.message() == auth::kInvalidTokenStructure &&
        auth::token_shape(token).format == auth::TokenFormat::kStandard)
      failure.hint = kStandardTokenUnderLegacyKey;
    return std::unexpected(std::move(failure));
  }
  return std::unexpected(with_what_the_token_says(token, std::move(failure)));
}

// Whether the store lets a verified token through.
std::expected<void, CommandFailure> not_denied(store::Store* store, const auth::JwtClaims& claims) {
  if (store == nullptr) return {};
  const auto denial = sessions::Sessions(*store).denial(claims);
  if (!denial) return std::unexpected(store_failure(denial.error()));
  std::string_view message;
  switch (*denial) {
    case store::Denial::kNone: return {};
    case store::Denial::kTokenRevoked: message = kTokenRevoked; break;
    case store::Denial::kSessionRevoked: message = kSessionRevoked; break;
    case store::Denial::kSignedOut: message = kSignedOut; break;
  }
  return std::unexpected(CommandFailure(auth::AuthError(message), failure_codes::kRevoked));
}

// A token of a session can have been revoked since it was issued, which
// only the store knows: what was checked is said, not left to be assumed.
// Nothing is said of a legacy token, which no store keeps.
std::optional<std::string_view> revocation_of(const TokenService& engine, const store::Store* store,
                                              const auth::JwtClaims& claims) {
  if (store != nullptr) return "checked";
  if (engine.algorithm() != "legacy" && claims.sid) return "unchecked";
  return std::nullopt;
}

}  // namespace

std::expected<void, CommandFailure> run_verify(const TokenService& engine, const VerifyArgs& args, store::Store* store,
                                               Console& console) {
  // A token on standard input stays out of the process list, where
  // arguments can be seen by every user of the machine.
  const auto input = token_input(args.token);
  if (!input) return std::unexpected(input.error());
  const std::string_view token = *input;

  VerifyRequest request;
  request.leeway = args.leeway;
  if (args.iss) request.iss = *args.iss;
  request.aud = args.aud;
  request.scopes = args.scope;
  request.json = args.json;

  if (args.json) {
    const auto claims = engine.verify(token, request);
    if (!claims) return not_verified(engine, token, claims.error());
    if (auto allowed = not_denied(store, *claims); !allowed) return allowed;
    const auto revocation = revocation_of(engine, store, *claims);
    if (!revocation || claims->json.size() < 2) {
      console.line(claims->json);
      return {};
    }
    // Last, so that a claim of the same name written by the issuer is the
    // one a reader that keeps the last member sets aside.
    std::string_view members(claims->json);
    members.remove_suffix(1);
    console.line(members, members.size() > 1 ? "," : "", R"("revocation":")", *revocation, R"("})");
    return {};
  }

  console.line("[*] Verifying cryptographic signature locally...");
  const auto claims = engine.verify(token, request);
  if (!claims) return not_verified(engine, token, claims.error());
  if (auto allowed = not_denied(store, *claims); !allowed) return allowed;
  // Claims are whatever the issuer wrote: a line feed in an e-mail address
  // must not print a "Verified Role" line of its own, nor an escape
  // sequence rewrite the screen. A token of another issuer may leave any of
  // them out (only exp is required): a line is printed for each one present.
  const auto text_line = [&console](std::string_view label, const std::optional<std::string>& claim) {
    if (claim) console.line(label, Styled{visible_text(*claim), kCyan});
  };
  text_line("Verified Subject: ", claims->sub);
  text_line("Verified Role   : ", claims->role);
  text_line("Verified Email  : ", claims->email);
  text_line("Verified Tenant : ", claims->tenant_id);
  text_line("Issuer          : ", claims->iss);
  if (claims->aud) {
    std::string audience;
    for (const std::string& value : *claims->aud) {
      if (!audience.empty()) audience += ", ";
      audience += visible_text(value);
    }
    console.line("Audience        : ", Styled{audience, kCyan});
  }
  text_line("Scope           : ", claims->scope);
  if (claims->iat) console.line("Issued At       : ", Styled{timestamp_text(*claims->iat), kCyan});
  console.line("Expires At      : ", Styled{timestamp_text(claims->exp), kCyan});
  if (revocation_of(engine, store, *claims) == "unchecked")
    console.line("Revocation      : not checked (set QUORVANE_STORE to check it)");
  console.line(Styled{"\n[\u2714] Signature and expiry verified locally.", kBoldGreen});
  return {};
}

namespace {

// Below the help of verify.
std::string verify_key_footer() {
  // The address ranges, time and size limits in this text are written out by hand, so whoever
  // changes those limits must change the wording too.
  return std::string("The key: ") + std::string(kKeySettingNames) +
         "; --jwks FILE reads neither:\n"
         "  export QUORVANE_SIGNING_KEY_FILE=~/.quorvane-jwk\n"
         "  export QUORVANE_SIGNING_KEY=\"$(cat ~/.quorvane-jwk)\"\n"
         "--jwks ISSUER=FILE|URL binds a key set to an issuer: a token verifies under its keys only when its iss is "
         "ISSUER. Give one per issuer, or one set without an issuer, alone. ISSUER is what comes before the first "
         "'='; write =FILE or =URL for a set without an issuer whose name holds a '='. A URL is fetched over https "
         "(plain http only from 127.0.0.0/8 or [::1]), without redirects, within 10 seconds, up to 1 MiB:\n"
         "  quorvane-auth verify --jwks https://issuer.example=https://issuer.example/.well-known/jwks.json";
}

}  // namespace

CommandSyntax verify_syntax() {
  using enum OptionKind;
  return {{
              {kToken, "token", "token", "TOKEN", "The access token; read from standard input when left out"},
              {kFlag, "json", "--json", "", "Print the verified claims as one line of JSON, without the banner"},
              {kRepeated, "jwks", "--jwks", "[ISSUER=]FILE|URL",
               "Verify with the public JWK Set in FILE or at URL, not the key setting (repeatable)"},
              {kValue, "jwks-ca", "--jwks-ca", "FILE",
               "Trust the CA certificates in FILE (PEM), not the system's, for --jwks URLs"},
              {kValue, "leeway", "--leeway", "SECONDS",
               "Clock skew allowed for exp and nbf, 0 to 3600, or with a unit: 30s, 5m [JWK keys only] [default: 0]",
               "", check_leeway},
              {kValue, "iss", "--iss", "ISSUER", "Require this issuer (iss) [JWK keys only]"},
              {kRepeated, "aud", "--aud", "AUDIENCE",
               "Require this audience among aud; with several, one of them (repeatable) [JWK keys only]"},
              {kRepeated, "scope", "--scope", "SCOPE",
               "Require this scope-token in the token's scope (repeatable) [JWK keys only]", "", check_scope_token},
              with_description(
                  kStoreOption,
                  "Also refuse what the store revoked: sqlite:PATH or postgresql://HOST/DB [JWK keys only] [default: "
                  "QUORVANE_STORE]"),
          },
          {},
          verify_key_footer()};
}

std::expected<VerifyArgs, std::string> read_verify(const OptionValues& values) {
  auto jwks = read_key_set_sources(values.values("jwks"), values.given("jwks-ca"));
  if (!jwks) return std::unexpected(std::move(jwks.error()));
  VerifyArgs args{values.value("token"), values.given("json"), std::move(*jwks), values.value("jwks-ca")};
  if (const auto& leeway = values.value("leeway"))
    args.leeway = checked(parse_duration(*leeway, 0, auth::kJwtMaxLeewaySeconds),
                          "a leeway passed its check but does not convert");
  args.iss = values.value("iss");
  args.aud = values.values("aud");
  args.scope = values.values("scope");
  args.store = values.value("store");
  return args;
}

CommandResult run_verify_command(const VerifyArgs& args, CommandContext& context) {
  const bool jwk_only_options = args.leeway || args.iss || !args.aud.empty() || !args.scope.empty() || args.store;
  const auto engine = !args.jwks.empty() ? CommandContext::public_key_set_service(args.jwks, args.jwks_ca)
                                         : context.service(jwk_only_options);
  if (!engine) return std::unexpected(engine.error());
  // The store keeps standard tokens only: under a legacy key it is not read.
  std::unique_ptr<store::Store> store;
  if ((*engine)->algorithm() != "legacy") {
    auto opened = optional_store(args.store, store::SchemaUse::kCurrent);
    if (!opened) return std::unexpected(std::move(opened.error()));
    store = std::move(*opened);
  }
  return run_verify(**engine, args, store.get(), context.console());
}

}  // namespace quorvane::cli
