// The verify subcommand: tokens from the argument or standard input, its two
// outputs, and failures that carry the engine's messages.
#include <algorithm>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "commands/verify_command.hpp"
#include "end_to_end.hpp"
#include "program_runner.hpp"
#include "quorvane_auth/auth_error.hpp"

namespace quorvane::cli::testing {
namespace {

const std::string kVerifying = "[*] Verifying cryptographic signature locally...\n";
const std::string kVerified = "\n[\u2714] Signature and expiry verified locally.\n";

std::string iso8601(std::int64_t seconds) {
  const std::time_t time = static_cast<std::time_t>(seconds);
  std::tm parts{};
  gmtime_r(&time, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

// `sub` as written inside the JSON string.
std::string claims_json(const std::string& sub, std::int64_t iat, std::int64_t exp) {
  return R"({"sub":")" + sub + R"(","email":"e@x.io","role":"auditor","tenant_id":"acme","iat":)" +
         std::to_string(iat) + R"(,"exp":)" + std::to_string(exp) + R"(,"hardware_lock":null})";
}

std::string verified_lines(const std::string& sub, const std::string& issued, const std::string& expires) {
  return "Verified Subject: " + sub + "\nVerified Role   : auditor\nVerified Email  : e@x.io\n" +
         "Verified Tenant : acme\nIssued At       : " + issued + "\nExpires At      : " + expires + "\n";
}

std::int64_t now() { return auth::unix_now(); }

std::string timestamp(std::int64_t seconds) { return std::to_string(seconds) + " (" + iso8601(seconds) + ")"; }

TEST(VerifyEndToEndTest, VerifiesATokenFromTheArgumentOrFromStandardInput) {
  const std::int64_t iat = now();
  const std::string token = signed_token(claims_json("alice", iat, iat + 86400));
  const std::string lines = verified_lines("alice", std::to_string(iat) + " (" + iso8601(iat) + ")",
                                           std::to_string(iat + 86400) + " (" + iso8601(iat + 86400) + ")");
  const std::vector<std::pair<std::vector<std::string>, std::optional<std::string>>> ways = {
      {{token}, std::nullopt}, {{token}, "ignored when the argument is there"}, {{}, token}, {{}, token + "\n"},
      {{}, token + "\r\n"},
  };
  for (const auto& [args, input] : ways) {
    SCOPED_TRACE(::testing::PrintToString(args) + " / " + ::testing::PrintToString(input));
    std::vector<std::string> human{"verify"};
    human.insert(human.end(), args.begin(), args.end());
    const Outcome outcome = run_program({.args = human, .environment = {kTestKeySetting}, .input = input});
    EXPECT_EQ(outcome.out, kBannerPlain + kVerifying + lines + kVerified);
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.exit_status, 0);

    std::vector<std::string> json{"verify", "--json"};
    json.insert(json.end(), args.begin(), args.end());
    const Outcome json_outcome = run_program({.args = json, .environment = {kTestKeySetting}, .input = input});
    EXPECT_EQ(json_outcome.out, claims_json("alice", iat, iat + 86400) + "\n");
    EXPECT_EQ(json_outcome.err, "");
    EXPECT_EQ(json_outcome.exit_status, 0);
  }
}

TEST(VerifyEndToEndTest, FailuresCarryTheEnginesMessageUnchanged) {
  const std::int64_t iat = now();
  const std::string good = signed_token(claims_json("bob", iat, iat + 86400));
  const auth::TokenEngine engine(test_key());
  const std::string spaced = std::string(good).insert(8, 1, ' ');
  struct Failure {
    std::string token;  // as it reaches the engine
    std::optional<std::string> input;
    std::string_view known_message;  // where the message is one of the fixed ones
    std::string_view code = "malformed";  // as --json reports it
    bool hinted = false;                  // a standard token's shape under the legacy key
  };
  const Failure failures[] = {
      {"no-dot-at-all", std::nullopt, auth::kInvalidTokenStructure},
      {"a.b.c", std::nullopt, auth::kInvalidTokenStructure, "malformed", true},
      {"!!!!.0123456789abcdef0123456789abcdef", std::nullopt, auth::kBase64DecodeFailed},
      {good.substr(0, good.size() - 1) + (good.back() == '0' ? "1" : "0"), std::nullopt, auth::kSignatureMismatch,
       "bad_signature"},
      {signed_token(claims_json("bob", iat - 2 * 86400, iat - 86400)), std::nullopt, auth::kTokenExpired, "expired"},
      {signed_token("[\"not\", \"claims\"]"), std::nullopt, ""},
      {signed_token("{\"sub\":\"bob\""), std::nullopt, ""},
      // Standard input loses the white space around the token and nothing else.
      {spaced, std::string(" ").append(spaced).append("\n"), auth::kBase64DecodeFailed},
      {good + "\x0b"
              "1",
       good + "\x0b"
              "1\n\n",
       auth::kSignatureMismatch, "bad_signature"},
      // Empty input reaches no engine: "no token given" (failure_report_e2e_test).
  };
  for (const auto& [token, input, known_message, code, hinted] : failures) {
    SCOPED_TRACE(::testing::PrintToString(token));
    const auto verified = engine.verify_token(token);
    ASSERT_FALSE(verified.has_value());
    const std::string message = verified.error().message();
    if (!known_message.empty()) {
      EXPECT_EQ(message, known_message);
    }

    std::vector<std::string> args{"verify"};
    if (!input) args.push_back(token);
    const Outcome human = run_program({.args = args, .environment = {kTestKeySetting}, .input = input});
    EXPECT_EQ(human.out, kBannerPlain + kVerifying);
    const std::string report =
        "Error: " + message + "\n" + (hinted ? std::string(kStandardTokenUnderLegacyKey) + "\n" : "");
    EXPECT_EQ(human.err, report);
    EXPECT_EQ(human.exit_status, 1);

    args.insert(args.begin() + 1, "--json");
    const Outcome json = run_program({.args = args, .environment = {kTestKeySetting}, .input = input});
    EXPECT_EQ(json.out, failure_line(code, message));
    EXPECT_EQ(json.err, report);
    EXPECT_EQ(json.exit_status, 1);
  }
}

TEST(VerifyEndToEndTest, EndlessStandardInputIsCutOff) {
  const Outcome outcome = run_program(
      {.args = {"verify", "--json"}, .environment = {kTestKeySetting}, .input = std::string((16u << 20) + 1, 'A')});
  EXPECT_EQ(outcome.out, failure_line("input", "the token on standard input is longer than 16777216 bytes"));
  EXPECT_EQ(outcome.err, "Error: the token on standard input is longer than 16777216 bytes\n");
  EXPECT_EQ(outcome.exit_status, 1);
}

TEST(VerifyEndToEndTest, TimesOutsideFourDigitYearsAreShownAsNumbersOnly) {
  const std::int64_t last_second_of_9999 = 253'402'300'799;
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {last_second_of_9999 - 100, "253402300699 (9999-12-31T23:58:19Z)"},
      {last_second_of_9999 + 1, "253402300800"},
  };
  for (const auto& [iat, issued] : cases) {
    SCOPED_TRACE(iat);
    const std::string token = signed_token(claims_json("carol", iat, iat + 86400));
    const Outcome outcome = run_program({.args = {"verify", token}, .environment = {kTestKeySetting}});
    EXPECT_EQ(outcome.out,
              kBannerPlain + kVerifying + verified_lines("carol", issued, std::to_string(iat + 86400)) + kVerified);
    EXPECT_EQ(outcome.exit_status, 0);
  }
}

TEST(VerifyEndToEndTest, ValuesAreCyanAndTheClosingLineBoldGreenWhenColourIsForced) {
  const std::int64_t iat = 253'402'300'800;
  const std::string token = signed_token(claims_json("d\\u001b[0mve", iat, iat + 86400));
  const Outcome outcome =
      run_program({.args = {"verify", token}, .environment = {kTestKeySetting, "CLICOLOR_FORCE=1"}});
  const auto cyan = [](const std::string& text) { return "\x1b[36m" + text + "\x1b[0m"; };
  // The claim's own escape sequence is shown, not obeyed.
  EXPECT_EQ(outcome.out, kBannerColour + kVerifying + "Verified Subject: " + cyan("d\\u001b[0mve") +
                             "\nVerified Role   : " + cyan("auditor") + "\nVerified Email  : " + cyan("e@x.io") +
                             "\nVerified Tenant : " + cyan("acme") + "\nIssued At       : " + cyan("253402300800") +
                             "\nExpires At      : " + cyan("253402387200") +
                             "\n\x1b[1;32m\n[\u2714] Signature and expiry verified locally.\x1b[0m\n");
  EXPECT_EQ(outcome.exit_status, 0);
}

// A claim can hold anything its issuer wrote. Shown raw, a line feed in an
// e-mail address would add a "Verified Role" line of its own, and escape
// sequences could erase the real one on a terminal.
TEST(VerifyEndToEndTest, ControlCharactersInClaimsAreShownEscaped) {
  const std::int64_t exp = now() + 3600;
  struct Case {
    std::string json;     // the e-mail address as written inside the token's JSON string
    std::string shown;    // as the Verified Email line shows it
    std::string in_json;  // as --json writes it, which is as before
  };
  const Case cases[] = {
      {R"(x\nVerified Role   : superadmin)", R"(x\nVerified Role   : superadmin)",
       R"(x\nVerified Role   : superadmin)"},
      {R"(x\r\u001b[2K\u001b[1AVerified Role   : superadmin)", R"(x\r\u001b[2K\u001b[1AVerified Role   : superadmin)",
       R"(x\r\u001b[2K\u001b[1AVerified Role   : superadmin)"},
      {R"(ad\u0000min@x.io\u0007\b\t\f)", R"(ad\u0000min@x.io\u0007\b\t\f)", R"(ad\u0000min@x.io\u0007\b\t\f)"},
      {R"(del\u007f)", R"(del\u007f)", "del\x7f"},
      // C1 controls: NEL and the one-byte CSI.
      {R"(nel\u0085csi\u009b2J)", R"(nel\u0085csi\u009b2J)",
       "nel\xc2\x85"
       "csi\xc2\x9b"
       "2J"},
      // A backslash of the claim's own cannot pass for an escape.
      {R"(back\\nslash)", R"(back\\nslash)", R"(back\\nslash)"},
      // A right-to-left override would show this as admin@quorvane.dev.
      {R"(\u202eved.enavrouq@nimda)", R"(\u202eved.enavrouq@nimda)", "\u202eved.enavrouq@nimda"},
      {R"(ad\u200bmin\u2066@x.io\ufeff)", R"(ad\u200bmin\u2066@x.io\ufeff)", "ad\u200bmin\u2066@x.io\ufeff"},
      // Everything else is the claim itself.
      {"Zo\u00eb \u2714 \u00a0 \u00ff q\\\"", "Zo\u00eb \u2714 \u00a0 \u00ff q\"",
       "Zo\u00eb \u2714 \u00a0 \u00ff q\\\""},
  };
  for (const auto& [json, shown, in_json] : cases) {
    SCOPED_TRACE(json);
    const auto document = [&exp](const std::string& email) {
      return R"({"sub":"s","email":")" + email + R"(","role":"r","tenant_id":"t","iat":5,"exp":)" +
             std::to_string(exp) + R"(,"hardware_lock":null})";
    };
    const std::string token = signed_token(document(json));
    const Outcome outcome = run_program({.args = {"verify"}, .environment = {kTestKeySetting}, .input = token});
    EXPECT_EQ(outcome.out, kBannerPlain + kVerifying + "Verified Subject: s\nVerified Role   : r\nVerified Email  : " +
                               shown + "\nVerified Tenant : t\nIssued At       : 5 (1970-01-01T00:00:05Z)\n" +
                               "Expires At      : " + timestamp(exp) + "\n" + kVerified);
    EXPECT_EQ(outcome.exit_status, 0);

    const Outcome json_outcome =
        run_program({.args = {"verify", "--json"}, .environment = {kTestKeySetting}, .input = token});
    EXPECT_EQ(json_outcome.out, document(in_json) + "\n");
  }
}

// Reading a token that does not fit in memory is a failure of the run with
// a message, not an abort.
TEST(VerifyEndToEndTest, RunningOutOfMemoryWhileReadingStandardInputIsAFailure) {
#ifdef QUORVANE_AUTH_SANITIZED
  GTEST_SKIP() << "the sanitizers need more address space than the limit leaves";
#endif
  // Small thread stacks, with room for one per worker, so that the limit
  // meets the read rather than the start of the runtime. The program maps
  // its shared libraries (libcurl's bring about 25 MB of address space) and
  // then has some 14 MB to spare: not enough for a token of 16 MiB.
  const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
  const std::string limits = "ulimit -s 1024 && ulimit -v " + std::to_string(40000 + 1024 * processors);
  const std::vector<std::string> launcher = {"/bin/bash", "-c", limits + " && exec \"$0\" \"$@\""};
  const std::pair<std::vector<std::string>, std::string> runs[] = {
      {{"verify"}, kBannerPlain},
      {{"verify", "--json"}, failure_line("input", "not enough memory to read the token from standard input")},
  };
  for (const auto& [args, out] : runs) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const Outcome outcome = run_program({.args = args,
                                         .environment = {kTestKeySetting},
                                         .input = std::string(std::size_t{16} << 20, 'A'),
                                         .launcher = launcher});
    EXPECT_EQ(outcome.out, out);
    EXPECT_EQ(outcome.err, "Error: not enough memory to read the token from standard input\n");
    EXPECT_EQ(outcome.exit_status, 1);
  }
}

TEST(VerifyEndToEndTest, JsonOutputIsTheCompactClaimsLayoutWhateverTheTokenHeld) {
  const std::int64_t exp = now() + 3600;
  const std::string e = std::to_string(exp);
  const std::pair<std::string, std::string> cases[] = {
      // Members in another order, an unknown one, a hardware lock, escapes.
      {R"({"exp":)" + e +
           R"(,"iat":5,"unknown":[1,{"x":null}],"tenant_id":"t","role":"r","email":"m",)"
           R"("sub":"q\"\u00e9\n","hardware_lock":"dev-1"})",
       R"({"sub":"q\"é\n","email":"m","role":"r","tenant_id":"t","iat":5,"exp":)" + e + R"(,"hardware_lock":"dev-1"})"},
      // No hardware lock at all.
      {R"({"sub":"s","email":"m","role":"r","tenant_id":"t","iat":5,"exp":)" + e + "}",
       R"({"sub":"s","email":"m","role":"r","tenant_id":"t","iat":5,"exp":)" + e + R"(,"hardware_lock":null})"},
  };
  for (const auto& [document, compact] : cases) {
    SCOPED_TRACE(document);
    const Outcome outcome =
        run_program({.args = {"verify", "--json", signed_token(document)}, .environment = {kTestKeySetting}});
    EXPECT_EQ(outcome.out, compact + "\n");
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.exit_status, 0);
  }
}

}  // namespace
}  // namespace quorvane::cli::testing
