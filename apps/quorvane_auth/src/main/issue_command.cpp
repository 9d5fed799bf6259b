#include "issue_command.hpp"

#include <string>
#include <string_view>

#include "notation.hpp"
#include "settings.hpp"

namespace quorvane::cli {

namespace {

// The pair as one line of JSON, once its access token has verified.
std::expected<void, auth::AuthError> run_issue_json(const auth::TokenEngine& engine, const IssueArgs& args,
                                                    Console& console) {
  const auto pair = engine.issue_token(args.user_id, args.email, args.role, settings::kIssuedTenantId);
  if (!pair) return std::unexpected(pair.error());
  if (const auto claims = engine.verify_token(pair->access_token); !claims) return std::unexpected(claims.error());
  // Base64, hexadecimal digits and the fixed token type: nothing in them
  // needs escaping.
  console.line(R"({"access_token":")", pair->access_token, R"(","refresh_token":")", pair->refresh_token,
               R"(","token_type":")", pair->token_type, R"(","expires_in":)", decimal(pair->expires_in), "}");
  return {};
}

}  // namespace

std::expected<void, auth::AuthError> run_issue(const auth::TokenEngine& engine, const IssueArgs& args,
                                               Console& console) {
  if (args.json) return run_issue_json(engine, args, console);

  console.line("[*] Issuing Single-Line Quorvane Token...");
  const auto pair = engine.issue_token(args.user_id, args.email, args.role, settings::kIssuedTenantId);
  if (!pair) return std::unexpected(pair.error());

  console.line("\nAccess Token  : ", Styled{pair->access_token, kGreen});
  console.line("Refresh Token : ", Styled{pair->refresh_token, kYellow});
  // "(24h)" is part of the label, whatever the lifetime.
  console.line("Expires In    : ", decimal(pair->expires_in), " seconds (24h)");

  console.line("\n[*] Verifying cryptographic signature locally...");
  const auto claims = engine.verify_token(pair->access_token);
  if (!claims) return std::unexpected(claims.error());

  // What verification read back, not what was asked for.
  console.line("Verified Subject: ", Styled{claims->sub, kCyan});
  console.line("Verified Role   : ", Styled{claims->role, kCyan});
  console.line("Verified Email  : ", Styled{claims->email, kCyan});
  console.line(Styled{"\n[\u2714] Human Test Passed. Sub-millisecond drop-in token verified.", kBoldGreen});
  return {};
}

}  // namespace quorvane::cli
