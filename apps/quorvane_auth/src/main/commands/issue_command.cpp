#include "commands/issue_command.hpp"

#include <string>
#include <string_view>

#include "notation.hpp"
#include "option_checks.hpp"
#include "settings.hpp"
#include "value_parsers.hpp"

namespace quorvane::cli {

namespace {

IssueRequest request_of(const IssueArgs& args) {
  IssueRequest request{args.user_id, args.email, args.role, {}, args.ttl, {}, {}};
  if (args.tenant_id) request.tenant_id = *args.tenant_id;
  if (args.iss) request.iss = *args.iss;
  if (args.aud) request.aud = *args.aud;
  return request;
}

// The check that follows issuing asks for what was issued.
VerifyRequest checks_of(const IssueArgs& args) {
  VerifyRequest request;
  if (args.iss) request.iss = *args.iss;
  if (args.aud) request.aud = *args.aud;
  return request;
}

// The pair as one line of JSON, once its access token has verified.
std::expected<void, auth::AuthError> run_issue_json(const TokenService& engine, const IssueArgs& args,
                                                    Console& console) {
  const auto pair = engine.issue(request_of(args));
  if (!pair) return std::unexpected(pair.error());
  if (const auto claims = engine.verify(pair->access_token, checks_of(args)); !claims)
    return std::unexpected(claims.error().error);
  // Base64, base64url, hexadecimal digits and the fixed token type: nothing
  // in them needs escaping.
  console.line(R"({"access_token":")", pair->access_token, R"(","refresh_token":")", pair->refresh_token,
               R"(","token_type":")", pair->token_type, R"(","expires_in":)", decimal(pair->expires_in), "}");
  return {};
}

}  // namespace

std::string lifetime_label(std::int64_t seconds) {
  if (seconds % 3600 == 0) return decimal(seconds / 3600) + "h";
  if (seconds % 60 == 0) return decimal(seconds / 60) + "m";
  return decimal(seconds) + "s";
}

std::expected<void, auth::AuthError> run_issue(const TokenService& engine, const IssueArgs& args, Console& console) {
  if (args.json) return run_issue_json(engine, args, console);

  console.line("[*] Issuing Single-Line Quorvane Token...");
  const auto pair = engine.issue(request_of(args));
  if (!pair) return std::unexpected(pair.error());

  console.line("\nAccess Token  : ", Styled{pair->access_token, kGreen});
  console.line("Refresh Token : ", Styled{pair->refresh_token, kYellow});
  // The legacy format's label says "(24h)", as its lifetime always is.
  console.line("Expires In    : ", decimal(pair->expires_in), " seconds (", lifetime_label(pair->expires_in), ")");

  console.line("\n[*] Verifying cryptographic signature locally...");
  const auto claims = engine.verify(pair->access_token, checks_of(args));
  if (!claims) return std::unexpected(claims.error().error);

  // What verification read back, not what was asked for.
  console.line("Verified Subject: ", Styled{claims->sub.value_or(""), kCyan});
  console.line("Verified Role   : ", Styled{claims->role.value_or(""), kCyan});
  console.line("Verified Email  : ", Styled{claims->email.value_or(""), kCyan});
  console.line(Styled{"\n[\u2714] Human Test Passed. Sub-millisecond drop-in token verified.", kBoldGreen});
  return {};
}

IssueArgs default_issue_args() {
  return {std::string(settings::kDefaultUserId), std::string(settings::kDefaultEmail),
          std::string(settings::kDefaultRole)};
}

CommandSyntax issue_syntax() {
  using enum OptionKind;
  return {{
      {kValue, "user_id", "-u,--user-id", "USER_ID", "", settings::kDefaultUserId},
      {kValue, "email", "-e,--email", "EMAIL", "", settings::kDefaultEmail},
      {kValue, "role", "-r,--role", "ROLE", "", settings::kDefaultRole},
      {kFlag, "json", "--json", "", "Print the token pair as one line of JSON, without the banner"},
      {kValue, "tenant_id", "--tenant-id", "TENANT_ID", "Tenant of the user [JWK keys only] [default: vexmoor_labs]"},
      {kValue, "ttl", "--ttl", "SECONDS", "Access-token lifetime, 1 to 31536000 [JWK keys only] [default: 86400]", "",
       check_ttl},
      {kValue, "iss", "--iss", "ISSUER", "Issuer claim (iss) [JWK keys only]"},
      {kValue, "aud", "--aud", "AUDIENCE", "Audience claim (aud) [JWK keys only]"},
  }};
}

std::expected<IssueArgs, std::string> read_issue(const OptionValues& values) {
  auto user_id = values.required("user_id");
  if (!user_id) return std::unexpected(std::move(user_id.error()));
  auto email = values.required("email");
  if (!email) return std::unexpected(std::move(email.error()));
  auto role = values.required("role");
  if (!role) return std::unexpected(std::move(role.error()));
  IssueArgs args{std::move(*user_id), std::move(*email), std::move(*role)};
  args.json = values.given("json");
  args.tenant_id = values.value("tenant_id");
  if (const auto& ttl = values.value("ttl"))
    args.ttl = checked(parse_seconds(*ttl, 1, auth::kJwtMaxLifetimeSeconds),
                       "a lifetime passed its check but does not convert");
  args.iss = values.value("iss");
  args.aud = values.value("aud");
  return args;
}

CommandResult run_issue_command(const IssueArgs& args, CommandContext& context) {
  const bool jwk_only_options = args.tenant_id || args.ttl || args.iss || args.aud;
  const auto engine = context.service(jwk_only_options);
  if (!engine) return std::unexpected(engine.error());
  return run_issue(**engine, args, context.console());
}

}  // namespace quorvane::cli
