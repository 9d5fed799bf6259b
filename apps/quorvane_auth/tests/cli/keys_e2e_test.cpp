// The keys commands: new keys on standard output or in a new private file,
// and the public key set of the configured key. Neither prints the banner,
// and no output ever shows a configured key.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "end_to_end.hpp"
#include "program_runner.hpp"
#include "quorvane_auth/jwk.hpp"

namespace quorvane::cli::testing {
namespace {

// RFC 8037 appendix A.1, and its thumbprint.
const std::string kEd25519D = "nWGxne_9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A";
// The public half of the same pair. The program is not expected to echo it from the setting as it
// stands: the tests look for it inside the entry built by public_entry.
const std::string kEd25519X = "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo";
// It has no kid and no alg, so the expected output below shows what the program fills in itself.
// Tests add members by cutting the closing brace with substr and appending the rest, so the brace
// has to stay the last character.
const std::string kEd25519Jwk = R"({"kty":"OKP","crv":"Ed25519","d":")" + kEd25519D + R"(","x":")" + kEd25519X + "\"}";
const std::string kThumbprint = "kPrK_qmxVWaYVA9wwBF6Iuo3vVzz7TxHCTwXBygrS4k";
// RFC 7515 appendix A.1.
const std::string kHmacK = "AyM1SysPpbyDfgZld3umj1qzKObwVMkoqQ-EstJQLr_T-1qS0gZH75aKtMN3Yj0iPS4hcgUuTwjAzZr1Z9CAow";
const std::string kHmacJwk = R"({"kty":"oct","kid":"shared","k":")" + kHmacK + "\"}";

// The whole of standard error for a key without a public part. A legacy key and an oct JWK are
// expected to give the same text.
const std::string kNoPublicPart =
    "Error: the configured key is a shared secret (an HS256 or legacy key), and a shared secret has no public part: "
    "services verify its tokens with the secret itself\n";

// One entry of the expected key set. It is compared as text, not as parsed JSON, so the order of
// the members and the absence of spaces count as part of the output.
std::string public_entry(const std::string& x, const std::string& kid) {
  return R"({"kty":"OKP","crv":"Ed25519","x":")" + x + R"(","kid":")" + kid + R"(","alg":"EdDSA","use":"sig"})";
}

class KeysEndToEndTest : public ::testing::Test {
 protected:
  // A path in the temporary folder that nothing occupies yet, removed after the test.
  std::string fresh_path() {
    // The process id keeps test processes that run at once apart, and the number of paths handed
    // out so far keeps the paths of one test apart: the first ends in _0, the second in _1.
    const std::string path =
        ::testing::TempDir() + "quorvane_keys_" + std::to_string(::getpid()) + "_" + std::to_string(paths_.size());
    // Clears what an earlier process with the same id may have left. The result is ignored, since
    // usually there is nothing to remove.
    std::remove(path.c_str());
    // Recorded before the test creates anything there, so the path is cleaned up even when an
    // assertion ends the test early.
    paths_.push_back(path);
    return path;
  }

  // Some paths may never have been created, and removing those just fails without effect. For a
  // symbolic link, remove takes away the link and not its target, so the order of the paths does
  // not matter.
  void TearDown() override {
    for (const std::string& path : paths_) std::remove(path.c_str());
  }

 private:
  std::vector<std::string> paths_;
};

// A file that cannot be opened gives an empty string, just as an empty file does. Callers that
// care about the difference have to check for the file themselves.
std::string content_of(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream content;
  content << file.rdbuf();
  return content.str();
}

TEST_F(KeysEndToEndTest, GenerateWritesOneNewKeyOnOneLineAndReadsNoSetting) {
  // Used with regex_match, which has to cover the whole output: 64 digits and one newline, 65
  // characters with nothing before or after.
  const std::regex hex("[0-9a-f]{64}\n");
  struct Case {
    std::vector<std::string> args;
    std::optional<auth::JwsAlgorithm> algorithm;  // none: the legacy format
  };
  const Case cases[] = {
      {{"keys", "generate"}, auth::JwsAlgorithm::kEdDSA},
      {{"keys", "generate", "--alg", "EdDSA"}, auth::JwsAlgorithm::kEdDSA},
      {{"keys", "generate", "--alg", "HS256"}, auth::JwsAlgorithm::kHS256},
      {{"keys", "generate", "--alg", "ES256"}, auth::JwsAlgorithm::kES256},
      {{"keys", "generate", "--alg", "RS256", "--bits", "2048"}, auth::JwsAlgorithm::kRS256},
      {{"keys", "generate", "--alg=legacy"}, std::nullopt},
  };
  // A broken setting changes nothing: the command never reads it.
  const std::vector<std::string> broken = {"QUORVANE_SIGNING_KEY={", "QUORVANE_SIGNING_KEY_FILE=/nonexistent"};
  for (const auto& [args, algorithm] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    // Empty at first, so the first run checks that something was printed, and the second that its
    // key differs from the first one. It is reset for each case.
    std::string previous;
    for (const auto& environment : {std::vector<std::string>{}, broken}) {
      const Outcome outcome = run_program({.args = args, .environment = environment});
      EXPECT_EQ(outcome.err, "");
      EXPECT_EQ(outcome.exit_status, 0);
      EXPECT_NE(outcome.out, previous);
      previous = outcome.out;
      if (!algorithm) {
        EXPECT_TRUE(std::regex_match(outcome.out, hex)) << outcome.out;
        continue;
      }
      // This has to come before the next check and has to stop the test: for an empty output, find
      // returns npos and size() - 1 wraps round to the same value, so that check would pass.
      ASSERT_TRUE(outcome.out.ends_with("}\n")) << outcome.out;
      // The first newline is also the last character, so the JSON stands on one line.
      EXPECT_EQ(outcome.out.find('\n'), outcome.out.size() - 1);
      const auto keys = auth::read_private_jwks(outcome.out, "output");
      ASSERT_TRUE(keys.has_value()) << keys.error();
      EXPECT_EQ(keys->front().algorithm, *algorithm);
      EXPECT_TRUE(keys->front().kid_given);
      EXPECT_NE(outcome.out.find(R"("use":"sig")"), std::string::npos);
    }
  }
}

TEST_F(KeysEndToEndTest, AGeneratedKeyIsAKeySetting) {
  // The legacy digits sign tokens of the legacy format.
  const Outcome legacy = run_program({.args = {"keys", "generate", "--alg", "legacy"}});
  // The legacy output is 64 digits and a newline; the cut leaves the digits alone for the setting.
  const Outcome issued =
      run_program({.args = {"issue", "--json"}, .environment = {"QUORVANE_SIGNING_KEY=" + legacy.out.substr(0, 64)}});
  EXPECT_EQ(issued.exit_status, 0) << issued.err;
  // A JWT begins with its header, a JSON object, and base64url turns the opening brace and quote
  // of one into eyJ.
  EXPECT_TRUE(issued.out.starts_with(R"({"access_token":"eyJ)")) << issued.out;

  // An Ed25519 key publishes its public part under the kid it was made with.
  const Outcome made = run_program({.args = {"keys", "generate"}});
  const auto keys = auth::read_private_jwks(made.out, "output");
  ASSERT_TRUE(keys.has_value()) << keys.error();
  const Outcome published =
      run_program({.args = {"keys", "public"}, .environment = {"QUORVANE_SIGNING_KEY=" + made.out}});
  // The expected text is built from the private key just printed, so a setting that still ends in
  // the newline of the generate output has to be read as the same key.
  EXPECT_EQ(published.out, auth::public_jwks_json(*keys) + "\n");
  // The thumbprint is computed anew from the public key here, which ties the published kid to the
  // key itself and not just to what generate wrote.
  EXPECT_NE(published.out.find(R"(","kid":")" + auth::ed25519_thumbprint(keys->front().public_key) + "\""),
            std::string::npos);
  EXPECT_EQ(published.err, "");
  EXPECT_EQ(published.exit_status, 0);
}

TEST_F(KeysEndToEndTest, OutCreatesAPrivateFileAndNeverReplacesOne) {
  const std::string path = fresh_path();
  // The mode is set at creation, whatever the umask lets through.
  const mode_t saved_umask = ::umask(0);
  // A umask of 0 takes no bits away, so a file created with a wider mode would show it below. The
  // umask belongs to the whole test process and is put back before any assertion can leave the
  // test.
  const Outcome made = run_program({.args = {"keys", "generate", "--out", path}});
  ::umask(saved_umask);
  EXPECT_EQ(made.out, "");
  EXPECT_EQ(made.err, "");
  EXPECT_EQ(made.exit_status, 0);
  struct stat status{};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  // The mask drops the file type bits of st_mode and keeps the permission, set-id and sticky bits.
  EXPECT_EQ(status.st_mode & 07777, 0600U);
  const std::string key = content_of(path);
  EXPECT_TRUE(auth::read_private_jwks(key, "file").has_value()) << key;

  // An existing file, a link to one, a link to nothing, a folder that is not there.
  const std::string link = fresh_path();
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  const std::string dangling = fresh_path();
  // This path is never created. A program that wrote through the dangling link would create it,
  // which the last check of the test would notice.
  const std::string target = fresh_path();
  ASSERT_EQ(::symlink(target.c_str(), dangling.c_str()), 0);
  // Named, with what adds a key to it instead.
  const auto exists = [](const std::string& named) {
    // The message repeats the path as it was given to --out: for a link that is the name of the
    // link, not of the file it points to.
    return "Error: --out names a file that exists already (" + named +
           "), and keys generate never overwrites one; to add a new key to a key set there, run keys rotate --file " +
           named + "\n";
  };
  const std::pair<std::vector<std::string>, std::string> refusals[] = {
      {{"keys", "generate", "--out", path}, exists(path)},
      {{"keys", "generate", "--alg", "legacy", "--out", path}, exists(path)},
      {{"keys", "generate", "--out", link}, exists(link)},
      {{"keys", "generate", "--out", dangling}, exists(dangling)},
      {{"keys", "generate", "--out", "/nonexistent/key.jwk"},
       "Error: the file named by --out cannot be created: No such file or directory\n"},
  };
  for (const auto& [args, err] : refusals) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const Outcome outcome = run_program({.args = args});
    // A refused file must not make the new key turn up on standard output instead.
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, err);
    EXPECT_EQ(outcome.exit_status, 1);
  }
  // Checked after all the refusals, two of which named this file directly and one through a link.
  EXPECT_EQ(content_of(path), key);
  EXPECT_NE(::access(target.c_str(), F_OK), 0);
}

TEST_F(KeysEndToEndTest, PublicPrintsTheEd25519KeysOfTheSettingOnly) {
  const std::string path = fresh_path();
  {
    // The inner scope closes the stream, so the content is on disk before the program reads it.
    std::ofstream file(path);
    file << "\n  " << kEd25519Jwk << "\n";
  }
  // The stream leaves the mode to the umask; this sets it to owner access whatever the umask is.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  // The same Ed25519 key stands in the set twice, first without a kid and then as "second". Both
  // are expected in the output, in this order, so entries are told apart by kid and not by key.
  const std::string set = R"({"keys":[)" + kHmacJwk + "," + kEd25519Jwk + "," +
                          kEd25519Jwk.substr(0, kEd25519Jwk.size() - 1) + R"(,"kid":"second"}]})";
  const std::string one = R"({"keys":[)" + public_entry(kEd25519X, kThumbprint) + "]}\n";
  const std::pair<std::string, std::string> printed[] = {
      {"QUORVANE_SIGNING_KEY=" + kEd25519Jwk, one},
      {"QUORVANE_SIGNING_KEY_FILE=" + path, one},
      // The HMAC key of the set signs, and has no public part to show.
      {"QUORVANE_SIGNING_KEY=" + set,
       R"({"keys":[)" + public_entry(kEd25519X, kThumbprint) + "," + public_entry(kEd25519X, "second") + "]}\n"},
  };
  for (const auto& [setting, out] : printed) {
    SCOPED_TRACE(setting);
    const Outcome outcome = run_program({.args = {"keys", "public"}, .environment = {setting}});
    EXPECT_EQ(outcome.out, out);
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.exit_status, 0);
  }
}

TEST_F(KeysEndToEndTest, PublicFailsWithoutAPublicPartAndNeverMakesAKey) {
  const std::pair<std::vector<std::string>, std::string> refusals[] = {
      {{},
       "Error: keys public prints the public part of the configured key: set QUORVANE_SIGNING_KEY or "
       "QUORVANE_SIGNING_KEY_FILE\n"},
      {{kTestKeySetting}, kNoPublicPart},
      {{"QUORVANE_SIGNING_KEY=" + kHmacJwk}, kNoPublicPart},
      {{"QUORVANE_SIGNING_KEY=" + kEd25519Jwk.substr(0, kEd25519Jwk.size() - 1) + R"(,"alg":"HS256"})"},
       "Error: QUORVANE_SIGNING_KEY holds a key that has an \"alg\" other than \"EdDSA\", the one algorithm of an "
       "Ed25519 key\n"},
      {{"QUORVANE_SIGNING_KEY=" + kEd25519Jwk, "QUORVANE_SIGNING_KEY_FILE=/k"},
       "Error: QUORVANE_SIGNING_KEY and QUORVANE_SIGNING_KEY_FILE are both set; set only one of them\n"},
  };
  for (const auto& [environment, err] : refusals) {
    SCOPED_TRACE(::testing::PrintToString(environment));
    const Outcome outcome = run_program({.args = {"keys", "public"}, .environment = environment});
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, err);
    EXPECT_EQ(outcome.exit_status, 1);
    // All three secrets are looked for in every case, whichever one is configured. Standard output
    // needs no search, as it has just been checked to be empty.
    for (const std::string& secret : {kEd25519D, kHmacK, kTestKeyHex})
      EXPECT_EQ(outcome.err.find(secret), std::string::npos);
  }
}

// An RSA or EC key signs a whole session, and the set keys public prints
// verifies its access tokens as another service would.
TEST_F(KeysEndToEndTest, RsaAndEcKeysIssueVerifyAndRefreshThroughThePublishedSet) {
  for (const std::vector<std::string>& generate : {std::vector<std::string>{"keys", "generate", "--alg", "ES256"},
                                                   std::vector<std::string>{"keys", "generate", "--alg", "RS256"}}) {
    SCOPED_TRACE(generate.back());
    const Outcome made = run_program({.args = generate});
    ASSERT_EQ(made.exit_status, 0) << made.err;
    const auto keys = auth::read_private_jwks(made.out, "output");
    ASSERT_TRUE(keys.has_value()) << keys.error();
    // RS256 is generated above without --bits, so this pins the default size: 384 bytes of 8 bits
    // are 3072 bits.
    if (keys->front().algorithm == auth::JwsAlgorithm::kRS256) {
      EXPECT_EQ(keys->front().secret.size(), 384U);  // 3072 bits by default
    }
    const std::string setting = "QUORVANE_SIGNING_KEY=" + made.out;
    const Outcome published = run_program({.args = {"keys", "public"}, .environment = {setting}});
    ASSERT_EQ(published.exit_status, 0) << published.err;
    EXPECT_EQ(published.out, auth::public_jwks_json(*keys) + "\n");
    // The private members of an RSA key; an EC key has just "d" of these. The quotes are part of
    // the search, so "d" does not match the end of "kid".
    for (const std::string member : {R"("d")", R"("p")", R"("q")", R"("dp")", R"("dq")", R"("qi")"})
      EXPECT_EQ(published.out.find(member), std::string::npos) << member;
    const std::string jwks = fresh_path();
    {
      std::ofstream file(jwks);
      file << published.out;
    }

    const Outcome issued = run_program({.args = {"issue", "-u", "alice", "--json"}, .environment = {setting}});
    ASSERT_EQ(issued.exit_status, 0) << issued.err;
    std::smatch tokens;
    // The two members have to be neighbours in this order. The pattern itself contains a
    // parenthesis followed by a quote, which would end a plain raw string, hence the re delimiter.
    ASSERT_TRUE(
        std::regex_search(issued.out, tokens, std::regex(R"re("access_token":"([^"]+)","refresh_token":"([^"]+)")re")))
        << issued.out;
    const std::string access = tokens[1];
    const std::string refresh = tokens[2];
    // No key setting is passed here: the published file is what the token is checked against. The
    // token comes on standard input with a newline, while the refresh token below comes without
    // one.
    const Outcome verified = run_program({.args = {"verify", "--json", "--jwks", jwks}, .input = access + "\n"});
    EXPECT_EQ(verified.exit_status, 0) << verified.err;
    EXPECT_NE(verified.out.find(R"("sub":"alice")"), std::string::npos) << verified.out;
    const Outcome refreshed = run_program({.args = {"refresh", "--json"}, .environment = {setting}, .input = refresh});
    EXPECT_EQ(refreshed.exit_status, 0) << refreshed.err;
  }
}

TEST_F(KeysEndToEndTest, BitsSizesRs256KeysAlone) {
  // Without --alg the key is an Ed25519 one, so --bits is refused there too. Nothing here creates
  // the file k, and the expected errors are about --bits, not about a file that cannot be read.
  const std::pair<std::vector<std::string>, std::string> refusals[] = {
      {{"keys", "generate", "--bits", "2048"},
       "error: --bits <N> sets the size of an RSA key, and goes with --alg RS256 only"},
      {{"keys", "generate", "--alg", "ES256", "--bits", "2048"},
       "error: --bits <N> sets the size of an RSA key, and goes with --alg RS256 only"},
      {{"keys", "rotate", "--file", "k", "--bits", "3072"},
       "error: --bits <N> sets the size of an RSA key, and goes with --alg RS256 only"},
      {{"keys", "generate", "--alg", "RS256", "--bits", "1024"},
       "error: invalid value '1024' for '--bits <N>': expected 2048, 3072 or 4096"},
      {{"keys", "rotate", "--file", "k", "--alg", "RS256", "--bits", "8192"},
       "error: invalid value '8192' for '--bits <N>': expected 2048, 3072 or 4096"},
  };
  for (const auto& [args, message] : refusals) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const Outcome outcome = run_program({.args = args});
    // Arguments that do not fit together end with status 2, unlike the failures with status 1 in
    // the tests above.
    EXPECT_EQ(outcome.exit_status, 2);
    EXPECT_EQ(outcome.out, "");
    // The first line has to match in full, up to its newline; what follows it is left open.
    EXPECT_TRUE(outcome.err.starts_with(message + "\n")) << outcome.err;
  }
}

}  // namespace
}  // namespace quorvane::cli::testing
