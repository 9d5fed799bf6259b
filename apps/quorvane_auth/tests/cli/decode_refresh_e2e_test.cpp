// decode and refresh, run as a program: what each prints, and every kind of
// token each refuses.
#include <array>
#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/decode_command.hpp"
#include "commands/refresh_command.hpp"
#include "end_to_end.hpp"
#include "jwt/jws_signature.hpp"
#include "jwt_forging.hpp"
#include "program_runner.hpp"
#include "terminal/token_input.hpp"
#include "text/base64url.hpp"

namespace quorvane::cli::testing {
namespace {

std::string b64url(std::string_view bytes) {
  std::string text;
  auth::detail::base64url_append(bytes, text);
  return text;
}

// The third part is fixed text and not computed from the other two, so these tokens suit only
// decode, which checks no signature.
std::string jwt(std::string_view header, std::string_view claims) {
  return b64url(header) + "." + b64url(claims) + ".c2lnbmF0dXJl";
}

const std::string kNotVerifiedLine = std::string(kNotVerified) + "\n";

TEST(DecodeEndToEndTest, ShowsHeaderAndClaimsUnderTheWarningAndNeverClaimsToHaveVerified) {
  // The times are chosen to be easy to check by hand: 0 is the start of 1970 and 86400 is one day
  // later. The null shows that an empty claim is still listed.
  const std::string legacy_claims =
      R"({"sub":"alice","email":"a@x.io","role":"admin","tenant_id":"t","iat":0,"exp":86400,"hardware_lock":null})";
  const std::string jwt_header = R"({"alg":"EdDSA","typ":"JWT","kid":"k1"})";
  const std::string hostile_claims =
      "{\"sub\":\"line\\nbreak \\u001b[2J\xc2\x9b\",\"aud\":[\"a\",\"b\"],\"exp\":1,\"x\":{\"y\":1.5}}";
  struct Case {
    std::string token;
    std::string human;
    std::string json;
  };
  const std::vector<Case> cases = {
      {signed_token(legacy_claims),
       kNotVerifiedLine +
           "Header: none (a legacy token has no header)\nClaims:\n  sub: \"alice\"\n  email: \"a@x.io\"\n"
           "  role: \"admin\"\n  tenant_id: \"t\"\n  iat: 0 (1970-01-01T00:00:00Z)\n"
           "  exp: 86400 (1970-01-02T00:00:00Z)\n  hardware_lock: null\n",
       R"({"verified":false,"header":null,"claims":)" + legacy_claims + "}\n"},
      {jwt(jwt_header, hostile_claims),
       kNotVerifiedLine + "Header (JWT):\n  alg: \"EdDSA\"\n  typ: \"JWT\"\n  kid: \"k1\"\nClaims:\n"
                          "  sub: \"line\\nbreak \\u001b[2J\\u009b\"\n  aud: [\"a\",\"b\"]\n"
                          "  exp: 1 (1970-01-01T00:00:01Z)\n  x: {\"y\":1.5}\n",
       R"({"verified":false,"header":)" + jwt_header +
           ","
           R"("claims":{"sub":"line\nbreak \u001B[2J)"
           "\xc2\x9b"
           R"(","aud":["a","b"],"exp":1,"x":{"y":1.5}}})"
           "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    // A key setting that cannot be read shows that decode never reads it.
    const std::vector<std::string> environment{"QUORVANE_SIGNING_KEY=not a key"};
    // The token is given as an argument, after "--", and on standard input with a line end. All
    // three must print the same, so the line end is not taken as part of the token.
    for (const auto& [args, input] : std::vector<std::pair<std::vector<std::string>, std::optional<std::string>>>{
             {{"decode", c.token}, std::nullopt},
             {{"decode", "--", c.token}, std::nullopt},
             {{"decode"}, c.token + "\n"}}) {
      const Outcome human = run_program({.args = args, .environment = environment, .input = input});
      EXPECT_EQ(human.out, c.human);
      EXPECT_EQ(human.err, "");
      EXPECT_EQ(human.exit_status, 0);
      // The search is case-sensitive: it looks for the capitalised word that starts the result
      // lines of commands that do verify, such as "Verified Subject".
      EXPECT_EQ(human.out.find("Verified"), std::string::npos);
    }
    const Outcome json = run_program({.args = {"decode", "--json", c.token}, .environment = environment});
    EXPECT_EQ(json.out, c.json);
    EXPECT_EQ(json.exit_status, 0);
  }
}

TEST(DecodeEndToEndTest, FailsOnWhatCannotBeDecoded) {
  const std::string not_a_token =
      "Error: this is not a token: a JWT has three parts and a legacy token two, separated by dots\n";
  // The rows go from the outside in: number of parts, encoding, JSON, then kind and depth. Byte
  // positions count from zero within the decoded part: {"a": is five bytes, so the missing value
  // is reported at byte 5, and the bad byte after {"a":" is at 6. A hundred open brackets alone
  // are refused as not being an object, but behind {"a": the same brackets reach the depth limit.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a.b.c.d", not_a_token},
      {"refr_0123456789abcdef0123456789abcdef",
       "Error: this is a legacy refresh token, which holds no claims (only a digest of the user id): there is "
       "nothing to decode\n"},
      {"e30=.x.y", "Error: the header part of the JWT is not base64url (unpadded, canonical)\n"},
      {b64url("{}") + ".e30=.x", "Error: the claims part of the JWT is not base64url (unpadded, canonical)\n"},
      {"e30.x", "Error: the claims part of the legacy token is not base64\n"},
      {jwt("{}", "[1]"), "Error: the claims part of the JWT is JSON, but not an object\n"},
      {jwt("{\"a\":", "{}"), "Error: the header part of the JWT is not a JSON object: Invalid value. (at byte 5)\n"},
      {jwt("{}", std::string(100, '[')), "Error: the claims part of the JWT is JSON, but not an object\n"},
      {jwt("{}", "{\"a\":" + std::string(100, '[')),
       "Error: the claims part of the JWT is nested more than 64 levels deep\n"},
      {jwt("{}", "{\"a\":\"\xff\"}"),
       "Error: the claims part of the JWT is not a JSON object: Invalid encoding in string. (at byte 6)\n"},
  };
  for (const auto& [token, error] : cases) {
    SCOPED_TRACE(token);
    const Outcome outcome = run_program({.args = {"decode", "--json"}, .input = token});
    // The JSON failure carries the same message without its frame: 7 characters of "Error: " in
    // front and one newline at the end, 8 in all.
    EXPECT_EQ(outcome.out, failure_line("malformed", error.substr(7, error.size() - 8)));
    EXPECT_EQ(outcome.err, error);
    EXPECT_EQ(outcome.exit_status, 1);
  }
  // Nothing at all is said to be nothing, not a token of a wrong shape.
  const Outcome empty = run_program({.args = {"decode", "--json"}, .input = " \n"});
  EXPECT_EQ(empty.out, failure_line("input", kNoTokenGiven));
  EXPECT_EQ(empty.err, "Error: " + std::string(kNoTokenGiven) + "\n");
  EXPECT_EQ(empty.exit_status, 1);
  // A token that looks like a flag is never taken for one.
  for (const char* flag : {"--help", "-h", "--version"}) {
    const Outcome outcome = run_program({.args = {"decode", flag}});
    // Status 2 is a usage error; had the flag been obeyed, the status would be 0.
    EXPECT_EQ(outcome.exit_status, 2) << flag;
  }
}

// Holds two generated key sets that the tests of the suite share and only read. Tests pass one of
// them to the program through its environment, so each run starts from nothing but that setting
// and its arguments.
class RefreshEndToEndTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // With no --alg the key is an EdDSA one, so the two sets differ in algorithm as well as in key
    // id. Tests that need the raw secret of an HS256 key use the second.
    key_ = run_program({.args = {"keys", "generate"}}).out;
    other_key_ = run_program({.args = {"keys", "generate", "--alg", "HS256"}}).out;
  }

  static std::string setting(const std::string& key) { return "QUORVANE_SIGNING_KEY=" + key; }

  // A pair issued under `key` as one line of JSON.
  static std::string issued(const std::string& key, std::vector<std::string> options = {}) {
    std::vector<std::string> args{"issue", "--json"};
    args.insert(args.end(), options.begin(), options.end());
    const Outcome outcome = run_program({.args = args, .environment = {setting(key)}});
    // This check does not stop the caller: after a failed issue the output is still returned, and
    // the later checks on it fail as well.
    EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
    return outcome.out;
  }

  // Static because gtest fills them from a static function, once before the first test of the
  // suite, while each test gets a fixture object of its own.
  static inline std::string key_;
  static inline std::string other_key_;
};

TEST_F(RefreshEndToEndTest, IssuesAPairForTheSameUserThatEndsWithTheSession) {
  const std::string pair = issued(key_, {"-u", "bob", "-e", "bob@x.io", "-r", "auditor", "--tenant-id", "acme", "--iss",
                                         "https://id.example", "--aud", "api"});
  const std::string refresh_token = member(pair, "refresh_token");
  // The new tokens are compared with the claims of the token that was presented, not with the
  // option texts above, so the test shows what a refresh carries over.
  const std::string presented = jwt_claims(refresh_token);

  const Outcome json =
      run_program({.args = {"refresh", "--json"}, .environment = {setting(key_)}, .input = refresh_token + "\n"});
  ASSERT_EQ(json.exit_status, 0) << json.err;
  EXPECT_EQ(json.err, "");
  const std::string access = jwt_claims(member(json.out, "access_token"));
  const std::string renewed = jwt_claims(member(json.out, "refresh_token"));
  for (const char* name : {"sub", "email", "role", "tenant_id", "iss", "aud"}) {
    EXPECT_EQ(member(access, name), member(presented, name)) << name;
    EXPECT_EQ(member(renewed, name), member(presented, name)) << name;
  }
  // The digits are compared as text: equal exp values mean that the refresh did not extend the
  // session. The match results point into the searched strings, so both must be named variables
  // that outlive them.
  const std::regex exp("\"exp\":([0-9]+)");
  std::smatch before, after;
  ASSERT_TRUE(std::regex_search(presented, before, exp) && std::regex_search(renewed, after, exp));
  EXPECT_EQ(after[1], before[1]);
  // No --ttl was given when the pair was issued, so the access token lives a full day, 86400
  // seconds.
  EXPECT_TRUE(json.out.ends_with(R"(","token_type":"Bearer","expires_in":86400})"
                                 "\n"))
      << json.out;

  // The new refresh token refreshes in turn; the access token verifies.
  const Outcome again =
      run_program({.args = {"refresh", "--", member(json.out, "refresh_token")}, .environment = {setting(key_)}});
  EXPECT_EQ(again.exit_status, 0) << again.err;
  // The labelled output has an order to keep: the refresh token is verified before any new token
  // is printed, and the new access token is verified after the pair.
  EXPECT_TRUE(again.out.starts_with(kBannerPlain + "[*] Verifying the refresh token locally...\n\nAccess Token  : ey"))
      << again.out;
  EXPECT_NE(again.out.find("\nExpires In    : 86400 seconds (24h)\n\n[*] Verifying cryptographic signature locally...\n"
                           "Verified Subject: bob\nVerified Role   : auditor\nVerified Email  : bob@x.io\n"),
            std::string::npos)
      << again.out;
  // The audience is named because the pair was issued for "api" and the refresh kept that claim.
  const Outcome verified = run_program(
      {.args = {"verify", "--aud", "api", "--", member(json.out, "access_token")}, .environment = {setting(key_)}});
  EXPECT_EQ(verified.exit_status, 0) << verified.err;
}

// Reads the first integer stored under a name, by pattern and not by parsing. The quotes around
// the name matter: they keep "exp" from matching "expires_in". The name goes into the pattern as
// it is, so it must be a plain word. If nothing matches, the test is marked failed and 0 is
// returned.
std::int64_t integer_member(const std::string& json, const std::string& name) {
  const std::regex pattern("\"" + name + "\":(-?[0-9]+)");
  std::smatch found;
  EXPECT_TRUE(std::regex_search(json, found, pattern)) << name << " in " << json;
  return found.empty() ? 0 : std::stoll(found[1]);
}

// A refresh token as this program wrote them before they carried the
// session's access lifetime, under the key set `key`, ending at `exp`.
std::string refresh_token_without_access_ttl(const std::string& key, std::int64_t exp) {
  const auto keys = auth::read_private_jwks(key, "the test key");
  EXPECT_TRUE(keys.has_value());
  std::array<std::uint8_t, 32> mac_key{};
  // Refresh tokens are authenticated with a MAC key derived from the private key's secret,
  // whatever that key's own algorithm is. The salt is empty, and the label must match the
  // program's byte for byte, or the token would be refused for its signature.
  auth::detail::hkdf_sha256({}, keys->front().secret, "quorvane-auth refresh token MAC key v1", mac_key);
  const std::int64_t now = auth::unix_now();
  // The derived key is binary, so its length is passed along with it. The header names the first
  // key's kid, which is how the program finds the secret to derive from. There is no access_ttl
  // among the claims, which is the point of this helper.
  return auth::forging::hs256_token({reinterpret_cast<const char*>(mac_key.data()), mac_key.size()},
                                    R"({"alg":"HS256","typ":"refresh+jwt","kid":")" + keys->front().kid + R"("})",
                                    R"({"sub":"old","email":"o@x.io","role":"r","tenant_id":"t","iat":)" +
                                        std::to_string(now) + R"(,"exp":)" + std::to_string(exp) +
                                        R"(,"jti":"AAAAAAAAAAAAAAAAAAAAAA"})");
}

// A refresh gives access tokens of the session's lifetime, that of the pair
// it began with (a day for a refresh token that does not carry one), or
// shorter with --ttl, and never one that outlives the session.
TEST_F(RefreshEndToEndTest, KeepsTheSessionsAccessLifetimeAndEndsWithTheSession) {
  // The lambdas need no capture, since key_ is a static member. The token goes last, after the
  // options.
  const auto refreshed = [](const std::string& token, std::vector<std::string> options = {}) {
    std::vector<std::string> args{"refresh", "--json"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(token);
    const Outcome outcome = run_program({.args = args, .environment = {setting(key_)}});
    EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
    return outcome.out;
  };
  const auto access_lifetime = [](const std::string& pair) {
    const std::string claims = jwt_claims(member(pair, "access_token"));
    return integer_member(claims, "exp") - integer_member(claims, "iat");
  };
  // All three pairs are results of a refresh, not of the issue itself. The second starts from the
  // refresh token of the first, and that token is presented again further down, so using a refresh
  // token does not use it up.
  const std::string five_minutes = refreshed(member(issued(key_, {"-u", "ada", "--ttl", "300"}), "refresh_token"));
  const std::string shortened = refreshed(member(five_minutes, "refresh_token"), {"--ttl", "60"});
  const std::string a_day_later = refreshed(member(issued(key_, {"-u", "ada"}), "refresh_token"));
  struct Case {
    std::string pair;
    std::int64_t lifetime;
    std::int64_t session;  // the access_ttl the new refresh token carries, none for a day
  };
  // A shorter --ttl holds for one refresh only. The pair made with 60 still carries a session
  // lifetime of 300, so refreshing it without --ttl gives 300 again. In the last row the session
  // has 100000 seconds left, more than a day, so its end does not cut the 86400.
  const Case cases[] = {
      {five_minutes, 300, 300},
      {refreshed(member(five_minutes, "refresh_token")), 300, 300},
      {shortened, 60, 300},
      {refreshed(member(shortened, "refresh_token")), 300, 300},
      {a_day_later, 86400, 86400},
      {refreshed(refresh_token_without_access_ttl(key_, auth::unix_now() + 100000)), 86400, 86400},
  };
  for (const auto& [pair, lifetime, session] : cases) {
    SCOPED_TRACE(pair);
    EXPECT_TRUE(pair.ends_with(R"(","token_type":"Bearer","expires_in":)" + std::to_string(lifetime) + "}\n"));
    EXPECT_EQ(access_lifetime(pair), lifetime);
    const std::string renewed = jwt_claims(member(pair, "refresh_token"));
    // A lifetime of a day is expressed by leaving the claim out, just as in tokens that never had
    // it.
    if (session == 86400) {
      EXPECT_EQ(renewed.find("access_ttl"), std::string::npos) << renewed;
    } else {
      EXPECT_EQ(integer_member(renewed, "access_ttl"), session);
    }
  }

  // Ten seconds before the session ends, the access token ends with it.
  const std::int64_t session_end = auth::unix_now() + 10;
  const std::string last = refreshed(refresh_token_without_access_ttl(key_, session_end));
  EXPECT_EQ(integer_member(jwt_claims(member(last, "access_token")), "exp"), session_end);
  EXPECT_LE(integer_member(last, "expires_in"), 10);

  // The labelled output says the same.
  const Outcome labelled = run_program(
      {.args = {"refresh", "--ttl", "120", member(five_minutes, "refresh_token")}, .environment = {setting(key_)}});
  EXPECT_NE(labelled.out.find("\nExpires In    : 120 seconds (2m)\n"), std::string::npos) << labelled.out;

  // --ttl shortens, never lengthens; out of its range it is a usage error.
  const Outcome longer =
      run_program({.args = {"refresh", "--json", "--ttl", "301", member(five_minutes, "refresh_token")},
                   .environment = {setting(key_)}});
  EXPECT_EQ(longer.exit_status, 1);
  const std::string message =
      "--ttl is longer than this session's access tokens live (--ttl 301, the session 300 seconds): a refresh can "
      "shorten their lifetime, never lengthen it";
  EXPECT_EQ(longer.out, R"({"verified":false,"error":{"code":"input","message":")" + message + "\"}}\n");
  EXPECT_EQ(longer.err, "Error: " + message + "\n");
  // These values are refused whatever the token holds, so the status is 2 and the message names
  // the option.
  for (const char* ttl : {"0", "31536001", "5x"}) {
    const Outcome outcome = run_program(
        {.args = {"refresh", "--ttl", ttl, member(five_minutes, "refresh_token")}, .environment = {setting(key_)}});
    EXPECT_EQ(outcome.exit_status, 2) << ttl;
    EXPECT_TRUE(outcome.err.starts_with("error: invalid value '" + std::string(ttl) + "' for '--ttl <SECONDS>'"))
        << outcome.err;
  }
}

TEST_F(RefreshEndToEndTest, ShowsTheClaimsEscaped) {
  const std::string pair = issued(key_, {"-u", "a\x1b[2Jb", "-e", "e\nf"});
  const Outcome outcome =
      run_program({.args = {"refresh", member(pair, "refresh_token")}, .environment = {setting(key_)}});
  EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
  EXPECT_NE(outcome.out.find("Verified Subject: a\\u001b[2Jb\n"), std::string::npos) << outcome.out;
  EXPECT_NE(outcome.out.find("Verified Email  : e\\nf\n"), std::string::npos) << outcome.out;
}

// Refresh tokens written by hand under an HS256 key's derived MAC key: the
// typ is a media type, with or without "application/", in any case, and
// exp may be any JSON number (the new refresh token ends at its second).
TEST_F(RefreshEndToEndTest, TakesTheRefreshTypeAsAMediaTypeAndAnyNumericDate) {
  std::string k;
  // The decoder appends, so k must start out empty. The secret is taken from the key's own JSON
  // here, and the derivation below repeats the one the program makes.
  ASSERT_TRUE(auth::detail::base64url_decode_append(member(other_key_, "k"), k));
  std::array<std::uint8_t, 32> mac_key;
  auth::detail::hkdf_sha256({}, auth::forging::bytes_of(k), "quorvane-auth refresh token MAC key v1", mac_key);
  const std::string mac_text(reinterpret_cast<const char*>(mac_key.data()), mac_key.size());
  const std::int64_t now = auth::unix_now();
  const std::string exp = std::to_string(now + 600);
  struct Case {
    std::string typ;
    std::string exp;
    std::string error;  // empty: a new pair
  };
  // Only the prefix "application/" may be left out or added: "text/" in front or a space at the
  // end makes it another type. A token of another type is reported as an access token, even though
  // its MAC is right and its exp lies ahead.
  const std::vector<Case> cases = {
      {R"("refresh+jwt")", exp + ".75", ""},
      {R"("Refresh+JWT")", exp + "e0", ""},
      {R"("application/refresh+jwt")", exp, ""},
      {R"("APPLICATION/REFRESH+JWT")", exp + ".0", ""},
      {R"("application/at+jwt")", exp, std::string(kRefreshGotAccessToken)},
      {R"("application/jwt")", exp, std::string(kRefreshGotAccessToken)},
      {R"("text/refresh+jwt")", exp, std::string(kRefreshGotAccessToken)},
      {R"("refresh+jwt ")", exp, std::string(kRefreshGotAccessToken)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typ + " " + c.exp);
    // Type and exp are pasted in as raw JSON: the type brings its own quotes, and exp can be
    // written as 1.75 or 1e0, which a number formatted here could not.
    const std::string token = auth::forging::hs256_token(
        mac_text, R"({"alg":"HS256","typ":)" + c.typ + R"(,"kid":")" + member(other_key_, "kid") + R"("})",
        R"({"sub":"s","email":"e","role":"r","tenant_id":"t","iat":)" + std::to_string(now) + R"(,"exp":)" + c.exp +
            R"(,"jti":"j"})");
    const Outcome outcome = run_program({.args = {"refresh", "--json", token}, .environment = {setting(other_key_)}});
    if (!c.error.empty()) {
      EXPECT_EQ(outcome.err, "Error: " + c.error + "\n");
      EXPECT_EQ(outcome.exit_status, 1);
      continue;
    }
    ASSERT_EQ(outcome.exit_status, 0) << outcome.err;
    // The comma proves that the number ends there: an exp given with .75 comes back as the whole
    // second, with no fraction behind it.
    EXPECT_NE(jwt_claims(member(outcome.out, "refresh_token")).find(R"("exp":)" + exp + ","), std::string::npos);
  }
}

TEST_F(RefreshEndToEndTest, RefusesEveryOtherTokenAndKey) {
  const std::string pair = issued(key_, {"-u", "ada"});
  const std::string refresh_token = member(pair, "refresh_token");
  const std::string legacy_pair = run_program({.args = {"issue", "--json"}, .environment = {kTestKeySetting}}).out;
  std::string tampered = refresh_token;
  // Flips the lowest bit of the fifth character of the claims part. The header is left alone, so
  // the kid still finds its key and the failure is down to the signature.
  tampered[tampered.find('.') + 5] ^= 1;
  struct Case {
    std::string token;
    std::vector<std::string> environment;
    std::string error;
    std::string_view code;
  };
  // The first three rows present the wrong kind of token under a good key, the fourth a changed
  // one. The last three present the same good refresh token and vary only the key setting: another
  // key set, none at all, and a legacy key. Trouble with the setting has a code of its own, apart
  // from an unknown kid.
  const std::vector<Case> cases = {
      {member(pair, "access_token"), {setting(key_)}, std::string(kRefreshGotAccessToken), "wrong_token_type"},
      {member(legacy_pair, "refresh_token"), {setting(key_)}, std::string(kRefreshGotLegacyToken), "wrong_token_type"},
      {member(legacy_pair, "access_token"), {setting(key_)}, std::string(kRefreshGotLegacyToken), "wrong_token_type"},
      {tampered, {setting(key_)}, std::string(auth::kSignatureMismatch), "bad_signature"},
      {refresh_token, {setting(other_key_)}, "no key held has the token's kid", "unknown_key"},
      {refresh_token, {}, std::string(kRefreshNeedsJwk), "key_setting"},
      // The legacy format has no refresh of this kind.
      {refresh_token, {kTestKeySetting}, std::string(kRefreshGotLegacyKey), "key_setting"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token + " " + ::testing::PrintToString(c.environment));
    const Outcome outcome = run_program({.args = {"refresh", "--json", c.token}, .environment = c.environment});
    EXPECT_EQ(outcome.out, failure_line(c.code, c.error));
    EXPECT_EQ(outcome.err, "Error: " + c.error + "\n");
    EXPECT_EQ(outcome.exit_status, 1);
  }
  // As with decode, a flag in the token's place is a usage error and not a request for help, even
  // with a usable key set.
  for (const char* flag : {"--help", "-V", "--version"}) {
    const Outcome outcome = run_program({.args = {"refresh", flag}, .environment = {setting(key_)}});
    EXPECT_EQ(outcome.exit_status, 2) << flag;
  }
}

// The engine tells an access token by its type while verifying; nothing of
// verifying is reported for a token of the wrong kind.
TEST_F(RefreshEndToEndTest, AnAccessTokenIsRefusedBeforeAnyVerifyingIsReported) {
  // Run without --json, because the line about verifying belongs to the labelled output; in JSON
  // mode its absence would show nothing.
  const Outcome outcome = run_program(
      {.args = {"refresh", member(issued(key_, {"-u", "ada"}), "access_token")}, .environment = {setting(key_)}});
  EXPECT_EQ(outcome.out.find("Verifying"), std::string::npos) << outcome.out;
  EXPECT_EQ(outcome.err, "Error: " + std::string(kRefreshGotAccessToken) + "\n");
  EXPECT_EQ(outcome.exit_status, 1);
}

}  // namespace
}  // namespace quorvane::cli::testing
