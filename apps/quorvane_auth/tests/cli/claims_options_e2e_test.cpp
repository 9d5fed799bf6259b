// The options that add claims to a standard token (custom claims, scope,
// not-before, several audiences) and the durations with units, run end to
// end: what they write, what verify, decode and refresh make of it, and the
// status of every way to get them wrong.

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command_engine.hpp"
#include "end_to_end.hpp"
#include "program_runner.hpp"
#include "text/base64url.hpp"

namespace quorvane::cli::testing {
namespace {

// What follows the jti of claims we wrote.
std::string after_jti(const std::string& claims) {
  // The search text is 7 characters long, so jti + 7 is where the value starts and the next quote
  // closes it. What is returned begins with the comma before the following claim. The claims must
  // hold a jti, written without spaces. Cutting here lets two tokens be compared although their
  // ids and dates differ.
  const std::size_t jti = claims.find(R"("jti":")");
  return claims.substr(claims.find('"', jti + 7) + 1);
}

// Runs the program with one freshly generated key, shared by the tests of the suite. Tokens from
// one run can therefore be verified or refreshed by a later one.
class ClaimsOptionsEndToEndTest : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite. Generating a key takes a run of the program,
  // and a new key for each run would make earlier tokens fail to verify.
  static void SetUpTestSuite() { key_ = "QUORVANE_SIGNING_KEY=" + run_program({.args = {"keys", "generate"}}).out; }

  // The environment names the shared key. Without input the optional stays empty, which is
  // distinct from giving an empty text.
  static Outcome run(std::vector<std::string> args, std::optional<std::string> input = {}) {
    return run_program({.args = std::move(args), .environment = {key_}, .input = std::move(input)});
  }

  // Inline, so the class body is its definition. It is empty until SetUpTestSuite has run, and
  // nothing changes it afterwards.
  static inline std::string key_;
};

// Custom claims from the three sources, in their order and with their bytes,
// after the program's own; scope and every audience; all of them carried by
// the refresh token and a refresh, and shown by verify --json and decode.
TEST_F(ClaimsOptionsEndToEndTest, CustomClaimsScopeAndAudiencesGoThroughIssueVerifyDecodeAndRefresh) {
  // The claim options are mixed on purpose: the two kinds alternate, one value holds quotes, one
  // is empty, and the JSON has spaces to lose and numbers whose spelling must survive. "--claims
  // -" takes its object from the input given at the end.
  const Outcome issued = run({"issue",        "--json",
                              "-u",           "alice",
                              "--claim",      "plan=pro \"max\"",
                              "--claim-json", "limits={ \"rps\" : 2.50 }",
                              "--claim",      "z=",
                              "--claims",     "-",
                              "--scope",      "read write",
                              "--aud",        "orders",
                              "--aud",        "billing",
                              "--ttl",        "15m",
                              "--not-before", "0"},
                             "{\n  \"tier\": 1e3,\n  \"tags\": [\"a\", null, true]\n}\n");
  ASSERT_EQ(issued.exit_status, 0) << issued.err;
  // 15m is 15 * 60 = 900 seconds. Matching the end of the line also shows that expires_in is the
  // last member.
  EXPECT_TRUE(issued.out.ends_with(R"("expires_in":900})"
                                   "\n"))
      << issued.out;
  // --claim and --claim-json in the order given, then the file.
  const std::string tail = R"(,"aud":["orders","billing"],"scope":"read write","plan":"pro \"max\"",)"
                           R"("limits":{"rps":2.50},"z":"","tier":1e3,"tags":["a",null,true]})";
  const std::string access = member(issued.out, "access_token");
  // The tail is compared byte for byte: spaces between JSON tokens are gone, but 2.50 and 1e3 must
  // not turn into 2.5 and 1000, and the empty value of z remains as "".
  const std::string claims = jwt_claims(access);
  EXPECT_TRUE(claims.ends_with(tail)) << claims;
  // Even a delay of 0 writes the claim. It comes before the tail, so it is looked for on its own.
  EXPECT_NE(claims.find(R"(,"nbf":)"), std::string::npos) << claims;
  EXPECT_TRUE(jwt_claims(member(issued.out, "refresh_token")).ends_with(tail));

  // One matching audience is enough, so "nope" does no harm next to "billing". The scopes are
  // asked for in the opposite order to the token's, which must not matter either.
  const Outcome verified = run(
      {"verify", "--json", "--aud", "nope", "--aud", "billing", "--scope", "write", "--scope", "read", "--", access});
  ASSERT_EQ(verified.exit_status, 0) << verified.err;
  // Verification prints the claims exactly as the token carries them, not a rebuilt object, so the
  // whole output can be compared.
  EXPECT_EQ(verified.out, claims + "\n");
  const Outcome decoded = run({"decode", "--json", "--", access});
  EXPECT_NE(decoded.out.find(tail), std::string::npos) << decoded.out;

  const Outcome refreshed = run({"refresh", "--json", "--", member(issued.out, "refresh_token")});
  ASSERT_EQ(refreshed.exit_status, 0) << refreshed.err;
  const std::string again = jwt_claims(member(refreshed.out, "access_token"));
  // The original has nbf between jti and aud, so its claims are cut again at aud. The refreshed
  // ones are not cut, which means aud must follow jti directly and the rest must match byte for
  // byte.
  EXPECT_EQ(after_jti(again), after_jti(claims).substr(after_jti(claims).find(R"(,"aud")"))) << again;
  // The delay applied to the first issue; a refreshed access token carries no nbf at all.
  EXPECT_EQ(again.find(R"("nbf")"), std::string::npos) << again;
  // The new refresh token has to carry the claims too, or they would be lost at the second
  // refresh.
  EXPECT_TRUE(jwt_claims(member(refreshed.out, "refresh_token")).ends_with(tail));
}

// A repeatable option keeps its values in the order given, and checks each.
TEST_F(ClaimsOptionsEndToEndTest, RepeatedOptionsKeepTheirOrderAndCheckEachValue) {
  // Neither c, a, b nor y, x is in alphabetical order, so sorting the values would be noticed as
  // much as dropping one.
  const Outcome three = run(
      {"issue", "--json", "-u", "ada", "--aud", "c", "--aud", "a", "--aud", "b", "--claim", "y=1", "--claim", "x=2"});
  ASSERT_EQ(three.exit_status, 0) << three.err;
  // --claim makes strings whatever the text looks like, hence "1" and not 1; numbers need
  // --claim-json.
  EXPECT_TRUE(jwt_claims(member(three.out, "access_token")).ends_with(R"("aud":["c","a","b"],"y":"1","x":"2"})"));
  const Outcome one = run({"issue", "--json", "-u", "ada", "--aud", "c"});
  // A single audience is written as a plain string, and only several become an array.
  EXPECT_TRUE(jwt_claims(member(one.out, "access_token")).ends_with(R"("aud":"c"})"));

  // Each pair puts the bad value first in one run and last in the other, so checking just the
  // first or just the last value would fail here.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"verify", "--scope", "read", "--scope", "read write", "x.y.z"},
           {"verify", "--scope", "read write", "--scope", "read", "x.y.z"},
           {"issue", "--claim-json", "a=1", "--claim-json", "b=x"},
           {"issue", "--claim-json", "a=x", "--claim-json", "b=1"},
       }) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const Outcome outcome = run(args);
    EXPECT_EQ(outcome.exit_status, 2);
    // Usage errors leave standard output empty, without even the banner.
    EXPECT_EQ(outcome.out, "");
  }
}

// Usage errors, before the banner and before any key is read.
TEST_F(ClaimsOptionsEndToEndTest, WrongClaimOptionsAreUsageErrors) {
  // The error is the first line of standard error without its "error: " prefix and line end.
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Shared ending of the duration messages. The case for 31536001 does without it: the number is
  // well formed and only out of range, so the accepted forms are not listed.
  const std::string forms = " (seconds), or a whole number with one unit, s, m, h or d (such as 90s, 15m, 1h, 30d)";
  // Several cases sit on a limit. The claim big makes {"big":"..."}, 10 bytes around 4090, so 4100
  // in all: the limit counts the compact object, not the value. The count of days with twenty
  // digits must be refused, not wrap round into range. A delay of 1d equals the default lifetime
  // of 86400 seconds and 5m equals 300, so both show that the delay must be strictly shorter.
  const std::vector<Case> cases = {
      {{"--claim", "sub=x"}, R"(--claim names the claim "sub", which only -u/--user-id sets)"},
      {{"--claim", "email=x"}, R"(--claim names the claim "email", which only -e/--email sets)"},
      {{"--claim-json", "role=1"}, R"(--claim-json names the claim "role", which only -r/--role sets)"},
      {{"--claim", "tenant_id=x"}, R"(--claim names the claim "tenant_id", which only --tenant-id sets)"},
      {{"--claim", "exp=1"}, R"(--claim names the claim "exp", which only --ttl sets)"},
      {{"--claim", "nbf=1"}, R"(--claim names the claim "nbf", which only --not-before sets)"},
      {{"--claim", "iss=x"}, R"(--claim names the claim "iss", which only --iss sets)"},
      {{"--claim-json", "aud=[]"}, R"(--claim-json names the claim "aud", which only --aud sets)"},
      {{"--claim", "scope=read"}, R"(--claim names the claim "scope", which only --scope sets)"},
      {{"--claim", "iat=1"}, R"(--claim names the claim "iat", which the program sets itself)"},
      {{"--claim", "jti=1"}, R"(--claim names the claim "jti", which the program sets itself)"},
      {{"--claim-json", "access_ttl=1"}, R"(--claim-json names the claim "access_ttl", which the program sets itself)"},
      {{"--claim", "plan"}, "invalid value for '--claim': expected NAME=TEXT, the claim's name, '=' and its value"},
      {{"--claim-json", "plan"},
       "invalid value for '--claim-json': expected NAME=JSON, the claim's name, '=' and its value"},
      {{"--claim-json", "plan=pro"}, "the JSON of --claim-json is not valid JSON"},
      {{"--claim-json", "plan="}, "the JSON of --claim-json is not valid JSON"},
      {{"--claim-json", R"(plan=1,"x":2)"}, "the JSON of --claim-json is more than one JSON value"},
      {{"--claim-json", R"(plan={"a":1,"a":2})"}, R"(the JSON of --claim-json names a member twice: "a")"},
      {{"--claim", "plan=a", "--claim-json", "plan=1"},
       R"(the object of --claim and --claim-json names a member twice: "plan")"},
      {{"--claim", "=x"}, "the object of --claim and --claim-json names a member with an empty name"},
      {{"--claim", "a\tb=x"},
       "the object of --claim and --claim-json names a member whose name holds a control character"},
      {{"--claim", "big=" + std::string(4090, 'x')},
       "the object of --claim and --claim-json is 4100 bytes as compact JSON, more than the 4096 custom claims may "
       "take"},
      {{"--scope", "read  write"},
       "invalid value for '--scope <SCOPE>': expected scope-tokens one space apart (such as \"read write\"), each of "
       "printable ASCII characters but the space, '\"' and '\\\\'"},
      {{"--scope", ""},
       "invalid value for '--scope <SCOPE>': expected scope-tokens one space apart (such as \"read write\"), each of "
       "printable ASCII characters but the space, '\"' and '\\\\'"},
      {{"--ttl", "15x"},
       "invalid value '15x' for '--ttl <SECONDS>': expected a whole number from 1 to 31536000" + forms},
      {{"--ttl", "1.5h"},
       "invalid value '1.5h' for '--ttl <SECONDS>': expected a whole number from 1 to 31536000" + forms},
      {{"--ttl", "366d"},
       "invalid value '366d' for '--ttl <SECONDS>': expected a whole number from 1 to 31536000" + forms},
      {{"--ttl", "0m"}, "invalid value '0m' for '--ttl <SECONDS>': expected a whole number from 1 to 31536000" + forms},
      {{"--ttl", "m"}, "invalid value 'm' for '--ttl <SECONDS>': expected a whole number from 1 to 31536000" + forms},
      {{"--ttl", "99999999999999999999d"},
       "invalid value '99999999999999999999d' for '--ttl <SECONDS>': expected a whole number from 1 to 31536000" +
           forms},
      {{"--ttl", "31536001"},
       "invalid value '31536001' for '--ttl <SECONDS>': expected a whole number from 1 to 31536000"},
      {{"--not-before", "-1s"},
       "invalid value '-1s' for '--not-before <DURATION>': expected a whole number from 0 to 31535999" + forms},
      {{"--not-before", "1d"},
       "--not-before must be shorter than the token's lifetime (--ttl, 86400 seconds unless given): a token valid from "
       "its expiry on is never valid"},
      {{"--not-before", "5m", "--ttl", "300"},
       "--not-before must be shorter than the token's lifetime (--ttl, 86400 seconds unless given): a token valid from "
       "its expiry on is never valid"},
  };
  for (const auto& [options, error] : cases) {
    SCOPED_TRACE(::testing::PrintToString(options));
    std::vector<std::string> args{"issue"};
    // The options go straight after the command, with no user named, so the claim errors do not
    // depend on one.
    args.insert(args.end(), options.begin(), options.end());
    const Outcome outcome = run(args);
    EXPECT_EQ(outcome.exit_status, 2);
    EXPECT_EQ(outcome.out, "");
    // Only the start is compared, up to the end of the first line, which leaves room for further
    // text after the message.
    EXPECT_TRUE(outcome.err.starts_with("error: " + error + "\n")) << outcome.err;
  }
  // 2h is a well-formed duration of 7200 seconds, but this option ends at 3600. The unit is
  // understood first and the option's own range applied to the result.
  const Outcome leeway = run({"verify", "--leeway", "2h", "x.y.z"});
  EXPECT_EQ(leeway.exit_status, 2);
  EXPECT_TRUE(
      leeway.err.starts_with("error: invalid value '2h' for '--leeway <SECONDS>': expected a whole number "
                             "from 0 to 3600" +
                             forms + "\n"))
      << leeway.err;
}

TEST_F(ClaimsOptionsEndToEndTest, DurationsTakeOneUnit) {
  // A bare number counts seconds and may have a plus sign. 365d is 365 * 86400 = 31536000, the
  // largest lifetime accepted.
  for (const auto& [ttl, seconds] : std::vector<std::pair<std::string, std::string>>{{"90", "90"},
                                                                                     {"+90", "90"},
                                                                                     {"45s", "45"},
                                                                                     {"15m", "900"},
                                                                                     {"2h", "7200"},
                                                                                     {"30d", "2592000"},
                                                                                     {"365d", "31536000"}}) {
    SCOPED_TRACE(ttl);
    const Outcome outcome = run({"issue", "--json", "-u", "ada", "--ttl", ttl});
    ASSERT_EQ(outcome.exit_status, 0) << outcome.err;
    EXPECT_TRUE(outcome.out.ends_with(R"("expires_in":)" + seconds + "}\n")) << outcome.out;
  }
  // 59m is 3540 seconds, just inside the lifetime of 3600, so the pair is issued but cannot be
  // used yet.
  const Outcome pair = run({"issue", "--json", "-u", "ada", "--ttl", "1h", "--not-before", "59m"});
  ASSERT_EQ(pair.exit_status, 0) << pair.err;
  const std::string claims = jwt_claims(member(pair.out, "access_token"));
  const std::regex dates(R"re("iat":([0-9]+),.*"nbf":([0-9]+))re");
  std::smatch found;
  ASSERT_TRUE(std::regex_search(claims, found, dates)) << claims;
  // Exact equality holds only if both dates count from the same instant; two readings of the clock
  // could differ by a second.
  EXPECT_EQ(std::stoll(found[2]) - std::stoll(found[1]), 3540);
  // Not valid yet, and its refresh token neither.
  const Outcome early = run({"verify", "--json", "--leeway", "1m", "--", member(pair.out, "access_token")});
  // A leeway of 60 seconds does not bridge 3540, so the token is still refused. The status is 1,
  // since the options are right and the token is what fails.
  EXPECT_EQ(early.exit_status, 1);
  EXPECT_NE(early.out.find(R"("code":"not_yet_valid")"), std::string::npos) << early.out;
  const Outcome refresh = run({"refresh", "--json", "--", member(pair.out, "refresh_token")});
  EXPECT_EQ(refresh.exit_status, 1);
  // Refreshing early must fail as well, or it would hand out an access token without nbf and so
  // get round the delay.
  EXPECT_NE(refresh.out.find(R"("code":"not_yet_valid")"), std::string::npos) << refresh.out;
}

// After the banner, status 1: what only the key or a file can show.
TEST_F(ClaimsOptionsEndToEndTest, ClaimsFilesAndLegacyKeysFailWithStatusOne) {
  // The input goes to standard input, legacy chooses the test key in place of the suite's
  // generated one, and error is the whole of standard error.
  struct Case {
    std::vector<std::string> args;
    std::string input;
    bool legacy;
    std::string error;
  };
  const std::string legacy = "Error: " + std::string(kLegacyKeyTakesNoClaimOptions) + "\n";
  // The file of 65537 spaces is one byte over the limit, so its length is reported and not its
  // lack of an object. With 3000 and 1100 characters each source fits alone, but
  // {"a":"...","b":"..."} adds 15 bytes and makes 4115: the limit holds for the merged object. The
  // legacy cases show that giving the option is enough, since even an empty {} is refused, and
  // that verify refuses before it judges x.y.z as a token.
  const std::vector<Case> cases = {
      {{"issue", "--claims", "-"},
       R"({"a":1,"sub":"x"})",
       false,
       "Error: the --claims file names the claim \"sub\", which only -u/--user-id sets\n"},
      {{"issue", "--claims", "-"},
       R"({"jti":"x"})",
       false,
       "Error: the --claims file names the claim \"jti\", which the program sets itself\n"},
      {{"issue", "--claims", "-"}, R"({"a":1,"a":2})", false, "Error: the --claims file names a member twice: \"a\"\n"},
      {{"issue", "--claims", "-"}, R"(["a"])", false, "Error: the --claims file is not a JSON object\n"},
      {{"issue", "--claims", "-"},
       std::string(65537, ' '),
       false,
       "Error: --claims names a file that cannot be read (-): longer than 65536 bytes\n"},
      {{"issue", "--claims", "/nonexistent/claims.json"},
       "",
       false,
       "Error: --claims names a file that cannot be read (/nonexistent/claims.json): No such file or directory\n"},
      {{"issue", "-u", "ada", "--claim", "a=1", "--claims", "-"},
       R"({"a":2})",
       false,
       "Error: the custom claims object names a member twice: \"a\"\n"},
      {{"issue", "-u", "ada", "--claim", "a=" + std::string(3000, 'x'), "--claims", "-"},
       R"({"b":")" + std::string(1100, 'y') + "\"}",
       false,
       "Error: the custom claims object is 4115 bytes as compact JSON, more than the 4096 custom claims may take\n"},
      {{"issue", "--claim", "a=1"}, "", true, legacy},
      {{"issue", "--claim-json", "a=1"}, "", true, legacy},
      {{"issue", "--claims", "-"}, "{}", true, legacy},
      {{"issue", "--scope", "read"}, "", true, legacy},
      {{"issue", "--not-before", "1m"}, "", true, legacy},
      {{"issue", "--aud", "a", "--aud", "b"}, "", true, legacy},
      {{"verify", "--scope", "read", "x.y.z"}, "", true, legacy},
      {{"verify", "--aud", "a", "--aud", "b", "x.y.z"}, "", true, legacy},
  };
  for (const auto& [args, input, legacy_key, error] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const Outcome outcome =
        run_program({.args = args, .environment = {legacy_key ? kTestKeySetting : key_}, .input = input});
    EXPECT_EQ(outcome.exit_status, 1);
    // The banner separates these failures from usage errors, which come before it. It goes to
    // standard output, while the message goes to standard error.
    EXPECT_TRUE(outcome.out.starts_with(kBannerPlain)) << outcome.out;
    // The whole text is compared, so nothing may follow the message here.
    EXPECT_EQ(outcome.err, error);
  }
}

// The token is genuine and in date, and lacks only the scope asked for, so the failure can have no
// other cause.
TEST_F(ClaimsOptionsEndToEndTest, AMissingScopeIsReportedAsInsufficientScope) {
  const Outcome pair = run({"issue", "--json", "-u", "ada", "--scope", "read"});
  ASSERT_EQ(pair.exit_status, 0) << pair.err;
  const Outcome outcome = run({"verify", "--json", "--scope", "write", "--", member(pair.out, "access_token")});
  EXPECT_EQ(outcome.exit_status, 1);
  // With --json the failure is the only line on standard output, with no banner. It names the
  // missing scope, not those the token has.
  EXPECT_EQ(outcome.out, failure_line("insufficient_scope", "the token's scope (scope) does not include \"write\""));
}

}  // namespace
}  // namespace quorvane::cli::testing
