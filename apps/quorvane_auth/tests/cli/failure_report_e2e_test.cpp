// How failures reach their user: the codes --json gives scripts, the
// messages for keys given in the wrong place, and paths repeated escaped.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/refresh_command.hpp"
#include "commands/verify_command.hpp"
#include "end_to_end.hpp"
#include "jwt_forging.hpp"
#include "key_set_loading.hpp"
#include "keys/signing_key.hpp"
#include "program_runner.hpp"

namespace quorvane::cli::testing {
namespace {

using auth::forging::b64url;
using auth::forging::hs256_token;

constexpr std::string_view kSecret = "0123456789abcdef0123456789abcdef";
const std::string kJwkSetting =
    R"(QUORVANE_SIGNING_KEY={"kty":"oct","k":")" + b64url(kSecret) + R"(","kid":"k1","alg":"HS256"})";

// Claims that verify but for `extra`; an exp in it replaces the far one.
std::string claims(const std::string& extra) {
  const std::string exp = extra.find("\"exp\"") == std::string::npos ? R"(,"exp":9999999999)" : "";
  return R"({"sub":"u","email":"e","role":"r","tenant_id":"t")" + exp + extra + "}";
}

std::string token(const std::string& extra, std::string_view header = R"({"alg":"HS256","typ":"JWT","kid":"k1"})") {
  return hs256_token(kSecret, header, claims(extra));
}

// The access token of `issue --json`'s output.
std::string member_of(const std::string& json) {
  const std::size_t start = json.find(R"("access_token":")") + 16;
  return json.substr(start, json.find('"', start) - start);
}

// "Error: {message}\n" with the message as it came.
std::string message_of(const std::string& err) { return err.substr(7, err.find('\n') - 7); }

TEST(FailureReportEndToEndTest, JsonFailuresCarryACodeForEveryKindOfFailure) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> environment;
    std::string_view code;
    std::optional<std::string> input{};
  };
  const std::string legacy_token = signed_token(R"({"sub":"u","email":"e","role":"r","tenant_id":"t","iat":1,)"
                                                R"("exp":1,"hardware_lock":null})");
  const std::string good = token("");
  const std::string refresh_header = R"({"alg":"HS256","typ":"refresh+jwt","kid":"k1"})";
  const Case cases[] = {
      {{"verify", "--json", token(R"(,"exp":1)")}, {kJwkSetting}, "expired"},
      {{"verify", "--json", legacy_token}, {kTestKeySetting}, "expired"},
      {{"verify", "--json", token(R"(,"nbf":9999999990)")}, {kJwkSetting}, "not_yet_valid"},
      {{"verify", "--json", good.substr(0, good.size() - 2) + (good.ends_with("AA") ? "BA" : "AA")},
       {kJwkSetting},
       "bad_signature"},
      {{"verify", "--json", legacy_token.substr(0, legacy_token.size() - 1) + "x"}, {kTestKeySetting}, "bad_signature"},
      {{"verify", "--json", "e30.e30.e30.e30"}, {kJwkSetting}, "malformed"},
      {{"verify", "--json", "!!!!.0123456789abcdef0123456789abcdef"}, {kTestKeySetting}, "malformed"},
      {{"verify", "--json", signed_token("[1]")}, {kTestKeySetting}, "malformed"},
      {{"verify", "--json", "--aud", "a", token(R"(,"aud":"b")")}, {kJwkSetting}, "wrong_audience"},
      {{"verify", "--json", "--iss", "a", token(R"(,"iss":"b")")}, {kJwkSetting}, "wrong_issuer"},
      {{"verify", "--json", token("", R"({"alg":"HS256","typ":"JWT","kid":"k2"})")}, {kJwkSetting}, "unknown_key"},
      {{"verify", "--json", hs256_token(kSecret, refresh_header, claims(""))}, {kJwkSetting}, "wrong_token_type"},
      {{"verify", "--json", legacy_token}, {kJwkSetting}, "wrong_token_type"},
      {{"refresh", "--json", good}, {kJwkSetting}, "wrong_token_type"},
      {{"verify", "--json", good}, {}, "key_setting"},
      {{"verify", "--json", good}, {"QUORVANE_SIGNING_KEY=nonsense"}, "key_setting"},
      {{"verify", "--json", "--jwks", "/nonexistent/jwks.json", good}, {}, "key_setting"},
      {{"verify", "--json", "--iss", "a", legacy_token}, {kTestKeySetting}, "key_setting"},
      {{"refresh", "--json", good}, {}, "key_setting"},
      {{"verify", "--json", "--", "Bearer " + good}, {kJwkSetting}, "input"},
      {{"decode", "--json"}, {}, "input", "'" + good + "'"},
      {{"refresh", "--json"}, {kJwkSetting}, "input", std::string((16u << 20) + 1, 'A')},
      {{"decode", "--json", "e30"}, {}, "malformed"},
      // A message with quotes and a backslash, escaped in the JSON.
      {{"verify", "--json", signed_token(R"({"iat":"q\"\\"})")}, {kTestKeySetting}, "malformed"},
      {{"verify", "--json", token("", R"({"alg":"none","typ":"JWT","kid":"k1"})")}, {kJwkSetting}, "bad_signature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args).substr(0, 300) + " " + std::string(c.code));
    const Outcome outcome = run_program({.args = c.args, .environment = c.environment, .input = c.input});
    ASSERT_TRUE(outcome.err.starts_with("Error: ")) << outcome.err;
    EXPECT_EQ(outcome.out, failure_line(c.code, message_of(outcome.err)));
    EXPECT_EQ(outcome.exit_status, 1);
    // Without --json, the report alone, as before.
    std::vector<std::string> human = c.args;
    human.erase(human.begin() + 1);
    const Outcome plain = run_program({.args = human, .environment = c.environment, .input = c.input});
    EXPECT_EQ(plain.out.find("\"error\""), std::string::npos) << plain.out;
    EXPECT_EQ(plain.err, outcome.err);
    EXPECT_EQ(plain.exit_status, 1);
  }
  // Usage errors are no failures of a command: no JSON.
  const Outcome usage = run_program({.args = {"verify", "--json", "--leeway", "9999", "x"}});
  EXPECT_EQ(usage.out, "");
  EXPECT_EQ(usage.exit_status, 2);
}

// A refusal says what the user needs to act on it: the issuer the token
// names (escaped, and cut short), when it expired, that a pair was given
// whole, or that nothing was. The legacy format's messages stay as they are.
TEST(FailureReportEndToEndTest, MessagesSayWhatWasRefusedAndWhen) {
  const std::string legacy_expired = signed_token(R"({"sub":"u","email":"e","role":"r","tenant_id":"t","iat":1,)"
                                                  R"("exp":1,"hardware_lock":null})");
  const std::string long_issuer(300, 'i');
  // Cut short before the "\u00e9" that would straddle the cut.
  const std::string accented_issuer = std::string(199, 'i') + "\u00e9" + std::string(100, 'i');
  const std::string pair = R"({"access_token":")" + token("") + R"(","refresh_token":"x","expires_in":1})";
  struct Case {
    std::vector<std::string> args;
    std::string environment;
    std::optional<std::string> input;
    std::string code;
    std::string message;  ///< a regular expression of it
  };
  const std::vector<Case> cases{
      {{"verify", "--iss", "a", token(",\"iss\":\"b\\u001b[2J\"")},
       kJwkSetting,
       std::nullopt,
       "wrong_issuer",
       R"(the token's issuer \(iss\) is not the one required: the token's is "b\\u001b\[2J")"},
      {{"verify", "--iss", "a", token(",\"iss\":\"" + long_issuer + "\"")},
       kJwkSetting,
       std::nullopt,
       "wrong_issuer",
       R"(the token's issuer \(iss\) is not the one required: the token's is "i{200}\.\.\.")"},
      {{"verify", "--iss", "a", token(",\"iss\":\"" + accented_issuer + "\"")},
       kJwkSetting,
       std::nullopt,
       "wrong_issuer",
       R"(the token's issuer \(iss\) is not the one required: the token's is "i{199}\.\.\.")"},
      {{"verify", token(R"(,"exp":1)")},
       kJwkSetting,
       std::nullopt,
       "expired",
       R"(Token expired at 1970-01-01T00:00:01Z, [0-9]+ days ago)"},
      {{"verify", legacy_expired}, std::string(kTestKeySetting), std::nullopt, "expired", "Token expired"},
      {{"verify"}, kJwkSetting, pair + "\n", "input", R"(this is JSON, not a token: .* \.access_token .*)"},
      {{"refresh"}, kJwkSetting, pair, "input", R"(this is JSON, not a token: .*)"},
      {{"verify"}, kJwkSetting, " \n", "input", "no token given: .*"},
      {{"decode"}, "", "", "input", "no token given: .*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> json = c.args;
    json.insert(json.begin() + 1, "--json");
    for (const bool as_json : {false, true}) {
      const Outcome outcome =
          run_program({.args = as_json ? json : c.args, .environment = {c.environment}, .input = c.input});
      EXPECT_EQ(outcome.exit_status, 1);
      EXPECT_TRUE(std::regex_match(outcome.err, std::regex("Error: " + c.message + "\n"))) << outcome.err;
      if (as_json) {
        EXPECT_EQ(outcome.out, failure_line(c.code, message_of(outcome.err))) << outcome.out;
      }
    }
  }
}

class KeyMistakesEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "quorvane_mistakes_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override {
    for (const std::string& file : files_) std::remove(file.c_str());
    ::rmdir(folder_.c_str());
  }
  std::string file(const std::string& name, const std::string& content) {
    const std::string path = folder_ + "/" + name;
    std::ofstream(path) << content;
    ::chmod(path.c_str(), 0600);
    files_.push_back(path);
    return path;
  }

  std::string folder_;
  std::vector<std::string> files_;
};

TEST_F(KeyMistakesEndToEndTest, KeysInTheWrongPlaceAreNamedWithWhatToDo) {
  const std::string jwk = run_program({.args = {"keys", "generate"}}).out;
  const std::string public_set =
      run_program({.args = {"keys", "public"}, .environment = {"QUORVANE_SIGNING_KEY=" + jwk}}).out;
  const std::string pem =
      "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n-----END PRIVATE KEY-----\n";
  const std::string pem_file = file("key.pem", pem);
  const std::string public_file = file("jwks.json", public_set);
  const std::string hex_file = file("legacy.key", kTestKeyHex + "\n");
  const std::string standard = member_of(
      run_program({.args = {"issue", "--json", "-u", "ada"}, .environment = {"QUORVANE_SIGNING_KEY=" + jwk}}).out);
  struct Case {
    std::vector<std::string> args;
    std::string environment;
    std::string err;
  };
  const std::string pem_advice = std::string("holds a PEM key; ") + std::string(kPemKeyNotRead);
  const std::string public_advice = std::string("holds no private key; ") + std::string(kPublicKeySetNotPrivate);
  const Case cases[] = {
      {{"issue"}, "QUORVANE_SIGNING_KEY=" + pem, "QUORVANE_SIGNING_KEY " + pem_advice},
      {{"issue"}, "QUORVANE_SIGNING_KEY_FILE=" + pem_file, "the file named by QUORVANE_SIGNING_KEY_FILE " + pem_advice},
      {{"issue"}, "QUORVANE_SIGNING_KEY=" + public_set, "QUORVANE_SIGNING_KEY " + public_advice},
      {{"verify", standard},
       "QUORVANE_SIGNING_KEY_FILE=" + public_file,
       "the file named by QUORVANE_SIGNING_KEY_FILE " + public_advice},
      {{"verify", "--jwks", hex_file, standard}, "", std::string(kJwksGotLegacyKey)},
      {{"verify", "--jwks", pem_file, standard}, "", std::string(kJwksGotPem)},
      {{"refresh", standard}, kTestKeySetting, std::string(kRefreshGotLegacyKey)},
      // The legacy engine's message stays; a line after it says why.
      {{"verify", standard},
       kTestKeySetting,
       std::string(auth::kInvalidTokenStructure) + "\n" + std::string(kStandardTokenUnderLegacyKey)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + " " + c.environment);
    const Outcome outcome = run_program({.args = c.args, .environment = {c.environment}});
    EXPECT_EQ(outcome.err, "Error: " + c.err + "\n");
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_EQ(outcome.err.find("MC4CAQ"), std::string::npos);
    EXPECT_EQ(outcome.err.find(kTestKeyHex), std::string::npos);
  }
}

TEST_F(KeyMistakesEndToEndTest, PathsInMessagesAreEscaped) {
  // A file name can hold a terminal's escape sequences and a line feed that
  // would forge a line of its own.
  const std::string name = "x\x1b[2Jy\nError: forged";
  const std::string shown = "x\\u001b[2Jy\\nError: forged";
  const std::string legacy_file = file(name, kTestKeyHex + "\n");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"verify", "--jwks", folder_ + "/missing" + name, "x"},
       "Error: --jwks names a file that cannot be read (" + folder_ + "/missing" + shown +
           "): No such file or directory\n"},
      {{"keys", "rotate", "--file", folder_ + "/missing" + name},
       "Error: the key file " + folder_ + "/missing" + shown + " cannot be read: No such file or directory\n"},
      {{"keys", "rotate", "--file", legacy_file},
       "Error: the key file " + folder_ + "/" + shown +
           " holds no JWK or JWK Set; only those can be rotated (a legacy key cannot: make a JWK with "
           "`quorvane-auth keys generate`)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Outcome outcome = run_program({.args = c.args});
    EXPECT_EQ(outcome.err, c.err);
    EXPECT_EQ(outcome.exit_status, 1);
  }
}

}  // namespace
}  // namespace quorvane::cli::testing
