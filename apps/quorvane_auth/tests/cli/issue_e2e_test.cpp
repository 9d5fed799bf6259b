// The banner and the issue command byte for byte, the colour decision, and
// how a run ends when its standard output is gone.
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "end_to_end.hpp"
#include "program_runner.hpp"

namespace quorvane::cli::testing {
namespace {

const std::string kDefaultUser = "usr_quorvane_01";
const std::string kDefaultEmail = "admin@quorvane.dev";
const std::string kDefaultRole = "admin";

std::string first_match(const std::string& text, const std::regex& pattern) {
  std::smatch match;
  return std::regex_search(text, match, pattern) ? match.str() : std::string();
}

// As a text stands inside a JSON string, for the characters the tests use.
std::string json_escaped(const std::string& text) {
  std::string escaped;
  for (const char c : text) {
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c == '\t' ? std::string("\\t") : std::string(1, c);
  }
  return escaped;
}

// The tokens of an issue run carry exactly the claims asked for, under the
// configured key.
void expect_tokens_for(const std::string& output, const std::string& user_id, const std::string& email,
                       const std::string& role) {
  const std::string refresh = first_match(output, kRefreshTokenPattern);
  EXPECT_EQ(refresh, "refr_" + std::string(auth::detail::view(auth::detail::md5_hex(user_id))));

  const std::string access = first_match(output, kAccessTokenPattern);
  EXPECT_TRUE(auth::TokenEngine(test_key()).verify_token(access).has_value()) << access;
  const std::string json = payload_of(access);
  std::smatch claims;
  const std::regex layout(R"re(\{"sub":"(.*)","email":"(.*)","role":"(.*)","tenant_id":"vexmoor_labs",)re"
                          R"re("iat":([0-9]+),"exp":([0-9]+),"hardware_lock":null\})re");
  ASSERT_TRUE(std::regex_match(json, claims, layout)) << json;
  EXPECT_EQ(claims[1], json_escaped(user_id));
  EXPECT_EQ(claims[2], json_escaped(email));
  EXPECT_EQ(claims[3], json_escaped(role));
  EXPECT_EQ(std::stoll(claims[5]) - std::stoll(claims[4]), 86400);
}

TEST(IssueEndToEndTest, PrintsTheBannerTokensAndVerifiedClaimsWithColourOff) {
  const Outcome outcome = run_program(
      {.args = {"issue", "-u", "alice", "-e", "alice@example.com", "-r", "ops"}, .environment = {kTestKeySetting}});
  EXPECT_EQ(without_tokens(outcome.out), kBannerPlain + issue_output_plain("alice", "alice@example.com", "ops"));
  EXPECT_EQ(outcome.out.find(kEsc), std::string::npos);
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.exit_status, 0);
  expect_tokens_for(outcome.out, "alice", "alice@example.com", "ops");
}

TEST(IssueEndToEndTest, StylesEveryValueWhenColourIsForced) {
  const Outcome outcome =
      run_program({.args = {"issue", "-u", "alice"}, .environment = {kTestKeySetting, "CLICOLOR_FORCE=1"}});
  const std::string expected =
      kBannerColour +
      "[*] Issuing Single-Line Quorvane Token...\n"
      "\nAccess Token  : \x1b[32m<ACCESS>\x1b[0m\n"
      "Refresh Token : \x1b[33m<REFRESH>\x1b[0m\n"
      "Expires In    : 86400 seconds (24h)\n"
      "\n[*] Verifying cryptographic signature locally...\n"
      "Verified Subject: \x1b[36malice\x1b[0m\n"
      "Verified Role   : \x1b[36madmin\x1b[0m\n"
      "Verified Email  : \x1b[36madmin@quorvane.dev\x1b[0m\n"
      "\x1b[1;32m\n[\u2714] Human Test Passed. Sub-millisecond drop-in token verified.\x1b[0m\n";
  EXPECT_EQ(without_tokens(outcome.out), expected);
  EXPECT_EQ(outcome.exit_status, 0);
}

TEST(IssueEndToEndTest, RunWithoutSubcommandIsIssueWithTheDefaults) {
  const std::string expected = kBannerPlain + issue_output_plain(kDefaultUser, kDefaultEmail, kDefaultRole);
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"issue"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const Outcome outcome = run_program({.args = args, .environment = {kTestKeySetting}});
    EXPECT_EQ(without_tokens(outcome.out), expected);
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.exit_status, 0);
    expect_tokens_for(outcome.out, kDefaultUser, kDefaultEmail, kDefaultRole);
  }
}

// The defaults are the legacy format's: a JWK key writes what it is given
// and no more, as POST /issue does ({"sub":"alice"} there is -u alice here),
// and names no user of its own. --sub is -u by the name revoke and
// sessions use.
TEST(IssueEndToEndTest, AJwkKeyWritesOnlyTheClaimsGiven) {
  const std::string jwk = "QUORVANE_SIGNING_KEY=" + run_program({.args = {"keys", "generate"}}).out;
  const std::string needs_user =
      "Error: a JWK key issues only the claims it is given: name the user with -u/--user-id or --sub (the defaults "
      "of -u, -e and -r are the legacy format's)\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string claims;  ///< the access token's up to its iat, or the error
  };
  const std::vector<Case> cases{
      {{"issue", "--json", "-u", "alice"}, 0, R"({"sub":"alice","email":"","role":"","tenant_id":"",)"},
      {{"issue", "--json", "--sub", "alice", "-r", "ops"},
       0,
       R"({"sub":"alice","email":"","role":"ops","tenant_id":"",)"},
      {{"issue", "--json", "-u", "bo", "-e", "b@x.io", "--tenant-id", "acme"},
       0,
       R"({"sub":"bo","email":"b@x.io","role":"","tenant_id":"acme",)"},
      {{"issue", "--json"}, 2, needs_user},
      {{"issue", "-e", "a@x.io", "-r", "admin"}, 2, needs_user},
      {{}, 2, needs_user},
      {{"issue", "-u", "a", "--sub", "b"}, 2, "error: -u/--user-id and --sub name the same claim: give one\n"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(::testing::PrintToString(test.args));
    const Outcome outcome = run_program({.args = test.args, .environment = {jwk}});
    EXPECT_EQ(outcome.exit_status, test.status) << outcome.err;
    if (test.status == 0) {
      const std::string claims = jwt_claims(member(outcome.out, "access_token"));
      EXPECT_EQ(claims.substr(0, claims.find("\"iat\"")), test.claims) << claims;
    } else {
      EXPECT_TRUE(outcome.err.starts_with(test.claims)) << outcome.err;
      EXPECT_EQ(outcome.out.find("eyJ"), std::string::npos) << outcome.out;
    }
  }
  // A legacy key keeps its defaults under either name of the user.
  const Outcome legacy = run_program({.args = {"issue", "--sub", "alice"}, .environment = {kTestKeySetting}});
  EXPECT_EQ(without_tokens(legacy.out), kBannerPlain + issue_output_plain("alice", kDefaultEmail, kDefaultRole));
  expect_tokens_for(legacy.out, "alice", kDefaultEmail, kDefaultRole);
}

TEST(IssueEndToEndTest, ValuesComeBackFromVerificationUnchanged) {
  const std::string user = "Zo\u00eb O'Brien \"the\" \u2714";
  const std::string email = "  spaced  @ example ";
  const std::string role = "back\\slash\ttab";
  const Outcome outcome = run_program(
      {.args = {"issue", "--user-id", user, "--email", email, "--role", role}, .environment = {kTestKeySetting}});
  EXPECT_EQ(without_tokens(outcome.out), kBannerPlain + issue_output_plain(user, email, role));
  EXPECT_EQ(outcome.exit_status, 0);
  expect_tokens_for(outcome.out, user, email, role);
}

TEST(IssueEndToEndTest, AResetInsideAValueDoesNotEndItsColour) {
  const Outcome outcome =
      run_program({.args = {"issue", "-r", "a\x1b[0mb"}, .environment = {kTestKeySetting, "CLICOLOR_FORCE=1"}});
  EXPECT_NE(outcome.out.find("Verified Role   : \x1b[36ma\x1b[0m\x1b[36mb\x1b[0m\n"), std::string::npos) << outcome.out;
  EXPECT_EQ(outcome.exit_status, 0);
}

TEST(IssueEndToEndTest, JsonIsOneLineWithTheVerifiedPairAndNoBanner) {
  const std::string user = "quote\" back\\ \u00e9";
  const Outcome outcome =
      run_program({.args = {"issue", "--json", "-u", user, "-r", "ops"}, .environment = {kTestKeySetting}});
  const std::regex layout(R"re(\{"access_token":"(eyJ[A-Za-z0-9+/]*={0,2}\.[0-9a-f]{32})",)re"
                          R"re("refresh_token":"(refr_[0-9a-f]{32})","token_type":"Bearer","expires_in":86400\}\n)re");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(outcome.out, match, layout)) << outcome.out;
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.exit_status, 0);
  expect_tokens_for(match.str(1) + "\n" + match.str(2), user, kDefaultEmail, "ops");
}

struct ColourCase {
  std::vector<std::string> environment;
  OutputKind output;
  bool colour;
};

TEST(IssueEndToEndTest, DecidesColourFromTheVariablesAndTheTerminal) {
  const ColourCase cases[] = {
      {{}, OutputKind::kPipe, false},
      {{}, OutputKind::kTerminal, true},
      {{"CLICOLOR_FORCE=1"}, OutputKind::kPipe, true},
      {{"CLICOLOR_FORCE=yes"}, OutputKind::kPipe, true},
      {{"CLICOLOR_FORCE="}, OutputKind::kPipe, true},
      {{"CLICOLOR_FORCE=0"}, OutputKind::kPipe, false},
      {{"CLICOLOR_FORCE=0"}, OutputKind::kTerminal, true},
      {{"CLICOLOR_FORCE=1", "NO_COLOR=1"}, OutputKind::kPipe, true},
      {{"CLICOLOR_FORCE=0", "NO_COLOR=1"}, OutputKind::kTerminal, false},
      {{"NO_COLOR=1"}, OutputKind::kTerminal, false},
      {{"NO_COLOR="}, OutputKind::kTerminal, false},
      {{"NO_COLOR=0"}, OutputKind::kTerminal, false},
      {{"CLICOLOR=0"}, OutputKind::kTerminal, false},
      {{"CLICOLOR=1"}, OutputKind::kTerminal, true},
      {{"CLICOLOR="}, OutputKind::kTerminal, true},
      {{"CLICOLOR=1"}, OutputKind::kPipe, false},
      {{"CLICOLOR=0", "CLICOLOR_FORCE=1"}, OutputKind::kPipe, true},
  };
  for (const auto& [environment, output, colour] : cases) {
    SCOPED_TRACE(::testing::PrintToString(environment) + (output == OutputKind::kTerminal ? " terminal" : " pipe"));
    std::vector<std::string> variables = environment;
    variables.push_back(kTestKeySetting);
    const Outcome outcome = run_program({.args = {"issue"}, .environment = variables, .output = output});
    EXPECT_EQ(outcome.exit_status, 0);
    EXPECT_TRUE(outcome.out.starts_with(colour ? kBannerColour : kBannerPlain)) << outcome.out;
    EXPECT_EQ(outcome.out.find(kEsc) != std::string::npos, colour);
  }
}

TEST(IssueEndToEndTest, LostStandardOutputEndsTheRunQuietlyWithStatusOne) {
  // The benchmark would run for hours, had the loss not stopped it before.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"issue", "-u", "alice"}, {"benchmark", "-i", "4294967295"}, {"--help"}, {"-V"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const Outcome outcome =
        run_program({.args = args, .environment = {kTestKeySetting}, .output = OutputKind::kClosed});
    EXPECT_EQ(outcome.signal, 0);
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_EQ(outcome.err, "");
  }
}

}  // namespace
}  // namespace quorvane::cli::testing
