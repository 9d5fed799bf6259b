#include "commands/issue_command.hpp"

#include <unistd.h>

#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "exit_status.hpp"
#include "fatal.hpp"
#include "file_io.hpp"
#include "option_checks.hpp"
#include "program_defaults.hpp"
#include "quorvane_auth/clock.hpp"
#include "quorvane_auth/json.hpp"
#include "quorvane_auth/jwt_engine.hpp"
#include "sessions/sessions.hpp"
#include "store_option.hpp"
#include "value_format.hpp"
#include "value_parsers.hpp"
#include "visible_text.hpp"

namespace quorvane::cli {

namespace {

// A token with a not-before time is issued at a second read here, so that
// the check that follows can be made as of its nbf. The legacy format's
// defaults are its own: a standard token is not made anyone's admin by
// what was left out.
IssueRequest request_of(const TokenService& engine, const IssueArgs& args, std::string_view custom_claims) {
  const bool legacy = engine.algorithm() == "legacy";
  const auto text = [legacy](const std::optional<std::string>& given, std::string_view fallback) {
    return given ? std::string_view(*given) : legacy ? fallback : std::string_view();
  };
  IssueRequest request{text(args.user_id, settings::kDefaultUserId),
                       text(args.email, settings::kDefaultEmail),
                       text(args.role, settings::kDefaultRole),
                       {},
                       args.ttl,
                       {}};
  if (args.tenant_id) {
    request.tenant_id = *args.tenant_id;
  } else if (!legacy) {
    request.tenant_id = std::string_view();
  }
  if (args.iss) request.iss = *args.iss;
  request.aud = args.aud;
  if (args.scope) request.scope = *args.scope;
  request.not_before = args.not_before;
  request.custom_claims = custom_claims;
  if (args.not_before) request.at = auth::unix_now();
  return request;
}

// The check that follows issuing asks for what was issued, as of the first
// second the token is valid.
VerifyRequest checks_of(const IssueArgs& args, const IssueRequest& issued) {
  VerifyRequest request;
  if (args.iss) request.iss = *args.iss;
  request.aud = args.aud;
  // Issued at second 1000 with a delay of 30, the token is checked as of 1030; a check as of the
  // present would fall before its nbf.
  if (issued.at) request.at = *issued.at + issued.not_before.value_or(0);
  return request;
}

constexpr std::string_view kFamilyNotKept = "no pair issued: the store could not keep its session: ";

// A revoked session is kept only until its end: an access token that
// outlived it would verify again once the revocation was pruned.
static_assert(auth::kJwtRefreshLifetimeSeconds == 2592000);
constexpr std::string_view kTtlPastSession =
    "--ttl is longer than the session the pair starts: with a store, an access token lives at most 2592000 "
    "seconds (30 days), the session's lifetime, so that revoking the session covers it";

// The pair of the request. With a store it starts a session, kept before
// anything of the pair is printed: a pair the store does not know never
// refreshes.
std::expected<auth::TokenPair, auth::AuthError> issue_pair(const TokenService& engine, const IssueRequest& request,
                                                           store::Store* store) {
  if (store == nullptr) return engine.issue(request);
  const auth::JwtEngine* jwt = engine.jwt_engine();
  if (jwt == nullptr) auth::fatal("issue opened a store under a legacy key, whose tokens have no session");
  auto started = sessions::Sessions(*store, *jwt).issue(request.at.value_or(auth::unix_now()), issue_claims(request));
  if (started) return std::move(started->issued.pair);
  if (const auto* kept = std::get_if<store::StoreError>(&started.error()))
    return std::unexpected(auth::AuthError(std::string(kFamilyNotKept) + kept->message));
  if (const auto* issued = std::get_if<auth::JwtError>(&started.error())) return std::unexpected(issued->error());
  auth::fatal("starting a session refused what it was given");
}

// The pair as one line of JSON, once its access token has verified.
std::expected<void, auth::AuthError> run_issue_json(const TokenService& engine, const IssueArgs& args,
                                                    std::string_view custom_claims, store::Store* store,
                                                    Console& console) {
  const IssueRequest request = request_of(engine, args, custom_claims);
  const auto pair = issue_pair(engine, request, store);
  if (!pair) return std::unexpected(pair.error());
  if (const auto claims = engine.verify(pair->access_token, checks_of(args, request)); !claims)
    return std::unexpected(claims.error().error);
  // Base64, base64url, hexadecimal digits and the fixed token type: nothing
  // in them needs escaping.
  console.line(R"({"access_token":")", pair->access_token, R"(","refresh_token":")", pair->refresh_token,
               R"(","token_type":")", pair->token_type, R"(","expires_in":)", decimal(pair->expires_in), "}");
  return {};
}

// The option that sets a claim of the program's own; empty for those the
// program sets itself (iat, jti, access_ttl).
std::string_view claim_setter(std::string_view name) noexcept {
  static constexpr std::pair<std::string_view, std::string_view> kSetters[] = {
      {"sub", "-u/--user-id"}, {"email", "-e/--email"}, {"role", "-r/--role"}, {"tenant_id", "--tenant-id"},
      {"exp", "--ttl"},        {"nbf", "--not-before"}, {"iss", "--iss"},      {"aud", "--aud"},
      {"scope", "--scope"},
  };
  for (const auto& [claim, option] : kSetters)
    if (claim == name) return option;
  return {};
}

// What follows the name of where a reserved name was given.
std::string reserved_claim(std::string_view name) {
  // The caller puts the source in front: --claim exp=5 gives --claim names the claim "exp", which
  // only --ttl sets. all_custom_claims passes this same function along for names found in the
  // file.
  const std::string_view setter = claim_setter(name);
  std::string text = "names the claim \"" + std::string(name) + "\", which ";
  if (setter.empty()) return text + "the program sets itself";
  return text + "only " + std::string(setter) + " sets";
}

// The claims of --claim (texts) and --claim-json (JSON values) in the order
// given, each NAME=VALUE split at its first "=", as one object read by the
// engine.
std::expected<std::string, std::string> command_line_claims(const OptionValues& options) {
  const std::vector<std::string>& texts = options.values("claim");
  const std::vector<std::string>& values = options.values("claim_json");
  std::string object = "{";
  const auto add = [&object](std::string_view option, std::string_view given,
                             bool json) -> std::expected<void, std::string> {
    // Splitting at the first = keeps later ones in the value: url=a=b names url with the value
    // a=b. An empty value passes for --claim as an empty text, but leaves --claim-json with
    // nothing to parse.
    const std::size_t equals = given.find('=');
    if (equals == std::string_view::npos)
      return std::unexpected("invalid value for '" + std::string(option) +
                             "': expected NAME=" + (json ? "JSON" : "TEXT") + ", the claim's name, '=' and its value");
    const std::string_view name = given.substr(0, equals);
    const std::string_view value = given.substr(equals + 1);
    if (auth::is_reserved_claim(name)) return std::unexpected(std::string(option) + " " + reserved_claim(name));
    // The object starts as a lone brace, so a length above one means a member is already there and
    // needs a comma after it.
    if (object.size() > 1) object += ',';
    // Arguments are UTF-8, as the parser has made sure.
    if (!auth::append_json_string(object, name)) return std::unexpected("a claim's name is not valid UTF-8");
    object += ':';
    if (!json) {
      if (!auth::append_json_string(object, value)) return std::unexpected("a claim's value is not valid UTF-8");
      return {};
    }
    // One value, and nothing more: as the only member of an object.
    const auto read = auth::read_custom_claims("{\"v\":" + std::string(value) + "}", "the JSON of --claim-json");
    if (!read) return std::unexpected(read.error().message());
    // Text that ends its value early shows up here: 1,"x":2 becomes {"v":1,"x":2}, which is a
    // valid object but counts two members.
    if (read->members != 1) return std::unexpected(std::string("the JSON of --claim-json is more than one JSON value"));
    // Cuts the value back out of its wrapper: 5 characters of {"v": in front and one closing brace
    // behind. From {"v":12}, 8 characters long, this takes 2 from offset 5, giving 12. It relies
    // on read_custom_claims giving the object back without spaces, and the offsets must change
    // with the wrapper's name.
    object.append(std::string_view(read->json).substr(5, read->json.size() - 6));
    return {};
  };
  // In command-line order: each next claim is the one of the two options
  // that stood first.
  const std::vector<std::size_t>& text_at = options.positions("claim");
  const std::vector<std::size_t>& value_at = options.positions("claim_json");
  std::size_t text = 0;
  std::size_t value = 0;
  while (text < texts.size() || value < values.size()) {
    // With --claim at positions 3 and 7 and --claim-json at 5, the order is text, JSON, text. The
    // tests for an exhausted list come first, so that neither position list is read past its end.
    const bool json = text == texts.size() || (value < values.size() && value_at[value] < text_at[text]);
    const auto added = json ? add("--claim-json", values[value++], true) : add("--claim", texts[text++], false);
    if (!added) return std::unexpected(added.error());
  }
  // Nothing was added, and the later steps take an empty string to mean no custom claims; with {}
  // here, run_issue_command would count every run as using a JWK-only option.
  if (object.size() == 1) return std::string();
  object += '}';
  auto read = auth::read_custom_claims(object, "the object of --claim and --claim-json");
  if (!read) return std::unexpected(read.error().message());
  return std::move(read->json);
}

// The --claims file's text, read to its end or one byte past the limit.
std::expected<std::string, auth::AuthError> claims_file_text(const std::string& path) {
  const auto failed = [&path](std::string_view reason) {
    return std::unexpected(auth::AuthError("--claims names a file that cannot be read (" + visible_text(path) +
                                           "): " + std::string(reason)));
  };
  std::string text;
  if (path == "-") {
    if (auto read = read_appending(STDIN_FILENO, text, kLargestClaimsFile); !read)
      return failed(std::strerror(read.error()));
  } else {
    const auto file = open_regular_file(path.c_str());
    if (!file)
      return failed(file.error().error != 0 ? std::strerror(file.error().error) : kind_of_file(file.error().mode));
    if (auto read = read_appending(file->get(), text, kLargestClaimsFile); !read)
      return failed(std::strerror(read.error()));
  }
  // The one byte read past the limit is what makes an oversized file show here; a file of exactly
  // the limit passes.
  if (text.size() > kLargestClaimsFile) return failed("longer than " + std::to_string(kLargestClaimsFile) + " bytes");
  return text;
}

// The claims of the command line, then the members of the --claims file,
// as one object; the engine reads it once more when it issues, and refuses
// a name given twice.
std::expected<std::string, auth::AuthError> all_custom_claims(const IssueArgs& args) {
  if (!args.claims_file) return args.claims;
  const auto text = claims_file_text(*args.claims_file);
  if (!text) return std::unexpected(text.error());
  const auto file = auth::read_custom_claims(*text, "the --claims file", reserved_claim);
  if (!file) return std::unexpected(file.error().error());
  // An empty object in the file adds nothing; joining it would leave a comma before the closing
  // brace.
  if (file->members == 0) return args.claims;
  if (args.claims.empty()) return file->json;
  // Both texts are non-empty objects here, so they join by swapping one brace for a comma: {"a":1}
  // and {"b":2} become {"a":1, followed by "b":2}.
  std::string all = args.claims;
  all.back() = ',';
  all.append(std::string_view(file->json).substr(1));
  return all;
}

}  // namespace

// The largest unit that divides evenly wins, so nothing is rounded: 86400 gives 24h, 5400 gives
// 90m and 90 gives 90s. Hours are tested first because whole hours are whole minutes too.
std::string lifetime_label(std::int64_t seconds) {
  if (seconds % 3600 == 0) return decimal(seconds / 3600) + "h";
  if (seconds % 60 == 0) return decimal(seconds / 60) + "m";
  return decimal(seconds) + "s";
}

std::expected<void, auth::AuthError> run_issue(const TokenService& engine, const IssueArgs& args,
                                               std::string_view custom_claims, store::Store* store, Console& console) {
  if (args.json) return run_issue_json(engine, args, custom_claims, store, console);

  console.line("[*] Issuing Single-Line Quorvane Token...");
  const IssueRequest request = request_of(engine, args, custom_claims);
  const auto pair = issue_pair(engine, request, store);
  if (!pair) return std::unexpected(pair.error());

  console.line("\nAccess Token  : ", Styled{pair->access_token, kGreen});
  console.line("Refresh Token : ", Styled{pair->refresh_token, kYellow});
  // The legacy format's label says "(24h)", as its lifetime always is.
  console.line("Expires In    : ", decimal(pair->expires_in), " seconds (", lifetime_label(pair->expires_in), ")");

  console.line("\n[*] Verifying cryptographic signature locally...");
  const auto claims = engine.verify(pair->access_token, checks_of(args, request));
  if (!claims) return std::unexpected(claims.error().error);

  // What verification read back, not what was asked for.
  console.line("Verified Subject: ", Styled{claims->sub.value_or(""), kCyan});
  console.line("Verified Role   : ", Styled{claims->role.value_or(""), kCyan});
  console.line("Verified Email  : ", Styled{claims->email.value_or(""), kCyan});
  console.line(Styled{"\n[\u2714] Human Test Passed. Sub-millisecond drop-in token verified.", kBoldGreen});
  return {};
}

IssueArgs default_issue_args() { return {}; }

CommandSyntax issue_syntax() {
  using enum OptionKind;
  CommandSyntax syntax{{
      {kValue, "user_id", "-u,--user-id", "USER_ID", "", settings::kDefaultUserId},
      {kValue, "email", "-e,--email", "EMAIL", "", settings::kDefaultEmail},
      {kValue, "role", "-r,--role", "ROLE", "", settings::kDefaultRole},
      {kValue, "sub", "--sub", "USER_ID", "The user id, as -u/--user-id gives it"},
      {kFlag, "json", "--json", "", "Print the token pair as one line of JSON, without the banner"},
      {kValue, "tenant_id", "--tenant-id", "TENANT_ID", "Tenant of the user [JWK keys only]"},
      {kValue, "ttl", "--ttl", "SECONDS",
       "Access-token lifetime, 1 to 31536000 (2592000 with a store), or with a unit: 15m, 1h, 30d [JWK keys only] "
       "[default: 86400]",
       "", check_ttl},
      {kValue, "iss", "--iss", "ISSUER", "Issuer claim (iss) [JWK keys only]"},
      {kRepeated, "aud", "--aud", "AUDIENCE",
       "Audience claim (aud); several make an array (repeatable) [JWK keys only]"},
      {kValue, "scope", "--scope", "SCOPE",
       "Scope claim (scope): scope-tokens one space apart, \"read write\" [JWK keys only]", "", check_scope},
      {kValue, "not_before", "--not-before", "DURATION",
       "Not valid until this long after issuing (nbf), below the lifetime: 30s, 5m [JWK keys only]", "",
       check_not_before},
      {kRepeated, "claim", "--claim", "NAME=TEXT", "A custom claim whose value is a text (repeatable) [JWK keys only]"},
      {kRepeated, "claim_json", "--claim-json", "NAME=JSON",
       "A custom claim whose value is JSON: an object, array, number, true, false or null (repeatable) [JWK keys only]"},
      {kValue, "claims", "--claims", "FILE",
       "Custom claims: the members of the JSON object in FILE, - for standard input [JWK keys only]"},
      with_description(
          kStoreOption,
          "The store that keeps the pair's session: sqlite:PATH or postgresql://HOST/DB [JWK keys only] [default: "
          "QUORVANE_STORE]"),
  }};
  syntax.footer =
      "The defaults of -u, -e and -r are the legacy format's. A JWK key writes only the claims given: -u/--user-id "
      "(or --sub) is required, and e-mail, role and tenant are written empty unless given.";
  return syntax;
}

std::expected<IssueArgs, std::string> read_issue(const OptionValues& values) {
  // What was given, not the defaults the help shows: those are filled in
  // for the legacy format only, once the key is known.
  const auto given = [&values](std::string_view id) {
    return values.given(id) ? values.value(id) : std::optional<std::string>();
  };
  IssueArgs args{given("user_id"), given("email"), given("role")};
  if (const auto sub = given("sub")) {
    if (args.user_id) return std::unexpected(std::string("-u/--user-id and --sub name the same claim: give one"));
    args.user_id = sub;
  }
  args.json = values.given("json");
  args.tenant_id = values.value("tenant_id");
  if (const auto& ttl = values.value("ttl"))
    args.ttl = checked(parse_duration(*ttl, 1, auth::kJwtMaxLifetimeSeconds),
                       "a lifetime passed its check but does not convert");
  args.iss = values.value("iss");
  args.aud = values.values("aud");
  args.scope = values.value("scope");
  if (const auto& not_before = values.value("not_before"))
    args.not_before = checked(parse_duration(*not_before, 0, auth::kJwtMaxLifetimeSeconds - 1),
                              "a not-before delay passed its check but does not convert");
  if (args.not_before && *args.not_before >= args.ttl.value_or(auth::kJwtDefaultLifetimeSeconds))
    return std::unexpected(
        "--not-before must be shorter than the token's lifetime (--ttl, 86400 seconds unless "
        "given): a token valid from its expiry on is never valid");
  auto claims = command_line_claims(values);
  if (!claims) return std::unexpected(std::move(claims.error()));
  args.claims = std::move(*claims);
  args.claims_file = values.value("claims");
  args.store = values.value("store");
  return args;
}

CommandResult run_issue_command(const IssueArgs& args, CommandContext& context) {
  const bool jwk_only_options = args.tenant_id || args.ttl || args.iss || !args.aud.empty() || args.scope ||
                                args.not_before || !args.claims.empty() || args.claims_file || args.store;
  const auto engine = context.service(jwk_only_options);
  if (!engine) return std::unexpected(engine.error());
  const auto custom_claims = all_custom_claims(args);
  if (!custom_claims) return std::unexpected(CommandFailure(custom_claims.error(), failure_codes::kInput));
  if (!args.user_id && (*engine)->algorithm() != "legacy") {
    CommandFailure failure{auth::AuthError(kStandardIssueNeedsUser), failure_codes::kInput};
    failure.status = kExitUsage;
    return std::unexpected(std::move(failure));
  }
  // The store keeps families of standard tokens only: under a legacy key its
  // setting is not even read.
  std::unique_ptr<store::Store> store;
  if ((*engine)->algorithm() != "legacy") {
    auto opened = optional_store(args.store, store::SchemaUse::kCurrent);
    if (!opened) return std::unexpected(std::move(opened.error()));
    store = std::move(*opened);
  }
  if (store && args.ttl && *args.ttl > auth::kJwtRefreshLifetimeSeconds) {
    CommandFailure refused(auth::AuthError(kTtlPastSession), failure_codes::kInput);
    refused.status = kExitUsage;
    return std::unexpected(std::move(refused));
  }
  return run_issue(**engine, args, *custom_claims, store.get(), context.console());
}

}  // namespace quorvane::cli
