// The signing-key setting: where the key comes from, what a bad setting
// does, and what a run without one does. No output ever shows key text.
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "end_to_end.hpp"
#include "program_runner.hpp"

namespace quorvane::cli::testing {
namespace {

const std::string kNotice =
    "Note: no signing key is set, so this run signs legacy tokens with a one-off random key and they verify "
    "only within this run. To keep a key, make one with `quorvane-auth keys generate --out FILE` (Ed25519, for "
    "standard JWTs) and set QUORVANE_SIGNING_KEY_FILE to FILE, or QUORVANE_SIGNING_KEY to the key it holds; "
    "`keys generate --alg legacy` makes a key for the legacy format, kept for compatibility.\n";

class SigningKeyEndToEndTest : public ::testing::Test {
 protected:
  // A path for a file of the test's, removed after the test.
  std::string new_path() {
    // Tests run in parallel processes: the process id keeps their files apart.
    const std::string path =
        ::testing::TempDir() + "quorvane_key_" + std::to_string(::getpid()) + "_" + std::to_string(files_.size());
    files_.push_back(path);
    return path;
  }

  // A file holding `content`, readable by its owner alone unless `mode` says
  // otherwise.
  std::string key_file(const std::string& content, mode_t mode = 0600) {
    const std::string path = new_path();
    std::FILE* file = std::fopen(path.c_str(), "wb");
    EXPECT_NE(file, nullptr);
    std::fwrite(content.data(), 1, content.size(), file);
    std::fclose(file);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }

  void TearDown() override {
    for (const std::string& path : files_) std::remove(path.c_str());
  }

 private:
  std::vector<std::string> files_;
};

// The access token in the output of `issue --json`.
std::string issued_token(const Outcome& outcome) {
  const std::regex layout(R"re(\{"access_token":"([^"]+)","refresh_token":"refr_[0-9a-f]{32}",)re"
                          R"re("token_type":"Bearer","expires_in":86400\}\n)re");
  std::smatch match;
  EXPECT_TRUE(std::regex_match(outcome.out, match, layout)) << outcome.out << outcome.err;
  return match.size() > 1 ? match.str(1) : std::string();
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST_F(SigningKeyEndToEndTest, TheVariableAndTheFileGiveTheSameKey) {
  const std::string file_setting = "QUORVANE_SIGNING_KEY_FILE=" + key_file("\n  " + upper(kTestKeyHex) + " \r\n\t");
  const std::vector<std::vector<std::string>> settings = {{kTestKeySetting}, {file_setting}};
  for (const auto& issuing : settings) {
    for (const auto& verifying : settings) {
      SCOPED_TRACE(issuing.front() + " then " + verifying.front());
      const Outcome issued = run_program({.args = {"issue", "--json"}, .environment = issuing});
      EXPECT_EQ(issued.err, "");
      const std::string token = issued_token(issued);
      // The key is the one configured, not merely the same in both runs.
      EXPECT_TRUE(auth::TokenEngine(test_key()).verify_token(token).has_value());

      const Outcome verified = run_program({.args = {"verify", "--json", token}, .environment = verifying});
      EXPECT_EQ(verified.out, payload_of(token) + "\n");
      EXPECT_EQ(verified.err, "");
      EXPECT_EQ(verified.exit_status, 0);
    }
  }
}

TEST_F(SigningKeyEndToEndTest, ATokenDoesNotVerifyUnderAnotherKey) {
  const std::string token = signed_token(R"({"sub":"u","email":"e","role":"r","tenant_id":"t","iat":1,)"
                                         R"("exp":9999999999,"hardware_lock":null})");
  std::string other_key = kTestKeyHex;
  other_key.back() = other_key.back() == '0' ? '1' : '0';
  const Outcome outcome =
      run_program({.args = {"verify", "--json", token}, .environment = {"QUORVANE_SIGNING_KEY=" + other_key}});
  EXPECT_EQ(outcome.out, failure_line("bad_signature", auth::kSignatureMismatch));
  EXPECT_EQ(outcome.err, "Error: Cryptographic signature mismatch\n");
  EXPECT_EQ(outcome.exit_status, 1);
}

struct BadSetting {
  std::string variable;  // QUORVANE_SIGNING_KEY, unless empty
  std::string file;      // the content of QUORVANE_SIGNING_KEY_FILE's file, unless empty
  std::string path;      // QUORVANE_SIGNING_KEY_FILE itself, when no content is given
  std::string message;
  std::string secret;  // text that must appear in no output
};

TEST_F(SigningKeyEndToEndTest, BadSettingsFailNamingTheProblemButNeverTheKey) {
  const std::string hex =
      "a1b2c3d4e5f60718293a4b5c6d7e8f90"
      "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
  const std::string var_rule = "QUORVANE_SIGNING_KEY must hold 64 hexadecimal digits, but ";
  const std::string file_rule = "the file named by QUORVANE_SIGNING_KEY_FILE must hold 64 hexadecimal digits, but ";
  const std::string not_hex = "it holds a character that is not a hexadecimal digit";
  const std::string placeholder =
      " holds an all-zero key, which is a placeholder, not a key; make one with "
      "`quorvane-auth keys generate --alg legacy`";
  const std::string fifo = new_path();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string zero_k(43, 'A');  // 32 zero bytes in base64url
  const std::string zero_d(43, 'A');
  const std::string zero_hmac_jwk = R"({"kty":"oct","k":")" + zero_k + "\"}";
  const std::string zero_eddsa_jwk =
      R"({"kty":"OKP","crv":"Ed25519","d":")" + zero_d + R"(","x":"O2onvM62pC1io6jQKm8Nc2UyFXcd4kOmOsBIoYtZ2ik"})";
  const std::string hmac_jwk = R"({"kty":"oct","k":"a1b2c3d4e5f60718293a4b5c6d7e8f900f1e2d3c4bA"})";
  const auto jwk_placeholder = [](std::string_view member) {
    return " has a \"" + std::string(member) + "\" of zero bytes only, a placeholder rather than a key";
  };
  const BadSetting cases[] = {
      {hex, hex, "", "QUORVANE_SIGNING_KEY and QUORVANE_SIGNING_KEY_FILE are both set; set only one of them", hex},
      {hex.substr(1), "", "", var_rule + "it is 63 bytes long", hex.substr(1)},
      {hex + "7", "", "", var_rule + "it is 65 bytes long", hex},
      {hex + "\n", "", "", var_rule + "it is 65 bytes long", hex},
      {" " + hex.substr(1), "", "", var_rule + not_hex, hex.substr(1)},
      {hex.substr(0, 63) + "g", "", "", var_rule + not_hex, hex.substr(0, 63)},
      {"0x" + hex.substr(2), "", "", var_rule + not_hex, hex.substr(2)},
      {"", "", "", var_rule + "it is empty", ""},
      {"", hex.substr(0, 62), "", file_rule + "it is 62 bytes long", hex.substr(0, 62)},
      {"", hex + "\n" + hex + "\n", "", file_rule + "it is 129 bytes long", hex},
      {"", hex.substr(0, 32) + " " + hex.substr(33), "", file_rule + not_hex, hex.substr(33)},
      {"", " \n\t\r\n", "", file_rule + "it is empty", ""},
      {"", std::string(5000, 'a'), "",
       "QUORVANE_SIGNING_KEY_FILE names a file of more than 4096 bytes, too long to hold a key", std::string(64, 'a')},
      {"", "", "/nonexistent/" + hex,
       "QUORVANE_SIGNING_KEY_FILE names a file that cannot be read: No such file or directory", hex},
      {"", "", "/", "QUORVANE_SIGNING_KEY_FILE names a file that cannot be read (/): Is a directory", ""},
      {"", "", "/nonexistent/key.jwk",
       "QUORVANE_SIGNING_KEY_FILE names a file that cannot be read (/nonexistent/key.jwk): No such file or directory",
       ""},
      // Nothing but regular files: a FIFO with no writer would keep the run
      // waiting for ever, a device can be read for ever.
      {"", "", fifo,
       "QUORVANE_SIGNING_KEY_FILE names a file that cannot be read (" + fifo + "): Is a FIFO, not a regular file", ""},
      {"", "", "/dev/zero",
       "QUORVANE_SIGNING_KEY_FILE names a file that cannot be read (/dev/zero): Is a character device, not a regular "
       "file",
       ""},
      // An all-zero key is a placeholder, never a key.
      {std::string(64, '0'), "", "", "QUORVANE_SIGNING_KEY" + placeholder, std::string(64, '0')},
      {"", "\n" + std::string(64, '0') + "\n", "", "the file named by QUORVANE_SIGNING_KEY_FILE" + placeholder,
       std::string(64, '0')},
      // So is a JWK of zero bytes, alone or anywhere in a set.
      {zero_hmac_jwk, "", "", "QUORVANE_SIGNING_KEY holds a key that" + jwk_placeholder("k"), zero_k},
      {"", R"({"keys":[)" + hmac_jwk + "," + zero_eddsa_jwk + "]}", "",
       "the file named by QUORVANE_SIGNING_KEY_FILE holds a key set whose key 2" + jwk_placeholder("d"), zero_d},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const BadSetting& bad = cases[i];
    SCOPED_TRACE(bad.message + " (case " + std::to_string(i) + ")");
    std::vector<std::string> environment;
    // The empty variable of the "it is empty" case counts as set.
    if (!bad.variable.empty() || (bad.file.empty() && bad.path.empty())) {
      environment.push_back("QUORVANE_SIGNING_KEY=" + bad.variable);
    }
    if (!bad.file.empty()) environment.push_back("QUORVANE_SIGNING_KEY_FILE=" + key_file(bad.file));
    if (!bad.path.empty()) environment.push_back("QUORVANE_SIGNING_KEY_FILE=" + bad.path);

    // The key is read after the banner, as part of building the engine.
    const std::vector<std::pair<std::vector<std::string>, std::string>> runs = {
        {{}, kBannerPlain},
        {{"issue", "--json"}, ""},
        {{"benchmark", "-i", "1"}, kBannerPlain},
        {{"verify", "a.b"}, kBannerPlain}};
    for (const auto& [args, out] : runs) {
      SCOPED_TRACE(::testing::PrintToString(args));
      const Outcome outcome = run_program({.args = args, .environment = environment});
      EXPECT_EQ(outcome.out, out);
      EXPECT_EQ(outcome.err, "Error: " + bad.message + "\n");
      EXPECT_EQ(outcome.exit_status, 1);
      if (!bad.secret.empty()) {
        EXPECT_EQ(outcome.out.find(bad.secret), std::string::npos);
        EXPECT_EQ(outcome.err.find(bad.secret), std::string::npos);
      }
    }
  }
}

// Secret volumes are often mounted readable by all, so such a key file is
// used, but with a warning; a link to a key file is followed.
TEST_F(SigningKeyEndToEndTest, AKeyFileOthersCanReadIsUsedWithAWarning) {
  const std::string warning =
      "Warning: QUORVANE_SIGNING_KEY_FILE names a file that other users can read; keep it readable by its owner "
      "alone (chmod 600)\n";
  const std::string link = new_path();
  ASSERT_EQ(::symlink(key_file(kTestKeyHex, 0644).c_str(), link.c_str()), 0);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {key_file(kTestKeyHex, 0600), ""},      {key_file(kTestKeyHex, 0400), ""},
      {key_file(kTestKeyHex, 0640), warning}, {key_file(kTestKeyHex, 0604), warning},
      {key_file(kTestKeyHex, 0644), warning}, {link, warning},
  };
  for (const auto& [path, err] : cases) {
    SCOPED_TRACE(path);
    const Outcome issued =
        run_program({.args = {"issue", "--json"}, .environment = {"QUORVANE_SIGNING_KEY_FILE=" + path}});
    EXPECT_EQ(issued.err, err);
    EXPECT_EQ(issued.exit_status, 0);
    EXPECT_TRUE(auth::TokenEngine(test_key()).verify_token(issued_token(issued)).has_value());
  }
}

// The system service reads its key through its group, as 0640
// root:quorvane-auth: that file, and no other that group or others can
// read, is used without a warning. The group is made for the run alone: the
// program sees an /etc/group of the test's, mounted in a namespace of its own.
TEST_F(SigningKeyEndToEndTest, AKeyFileThatTheServiceGroupAloneReadsIsUsedWithoutAWarning) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give a key file to a group of the test's";
  // A chroot whose root is no mount point (the fresh-root check's) cannot
  // make its mounts private.
  if (std::system("/usr/bin/unshare --mount --propagation private /bin/true 2>/dev/null") != 0)
    GTEST_SKIP() << "needs a mount namespace of its own, which this root cannot make";
  gid_t service = 64000;
  while (::getgrgid(service) != nullptr) ++service;
  constexpr gid_t kNogroup = 65534;
  const std::string groups = new_path();
  {
    std::ofstream file(groups);
    file << "quorvane-auth:x:" << service << ":\n" << std::ifstream("/etc/group").rdbuf();
  }
  const std::string warning =
      "Warning: QUORVANE_SIGNING_KEY_FILE names a file that other users can read; keep it readable by its owner "
      "alone (chmod 600)\n";
  const std::vector<std::tuple<mode_t, gid_t, std::string>> cases = {
      {0640, service, ""},      {0440, service, ""},      {0600, service, ""},      {0660, service, warning},
      {0644, service, warning}, {0604, service, warning}, {0650, service, warning}, {0640, kNogroup, warning},
  };
  for (const auto& [mode, group, err] : cases) {
    SCOPED_TRACE(::testing::Message() << std::oct << mode << " group " << std::dec << group);
    const std::string path = key_file(kTestKeyHex, mode);
    ASSERT_EQ(::chown(path.c_str(), 0, group), 0);
    const Outcome issued =
        run_program({.args = {"issue", "--json"},
                     .environment = {"QUORVANE_SIGNING_KEY_FILE=" + path},
                     .launcher = {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                                  R"(/bin/mount --bind "$0" /etc/group && exec "$@")", groups}});
    EXPECT_EQ(issued.err, err);
    EXPECT_EQ(issued.exit_status, 0);
    EXPECT_TRUE(auth::TokenEngine(test_key()).verify_token(issued_token(issued)).has_value());
  }
}

TEST_F(SigningKeyEndToEndTest, WithoutASettingIssuingUsesAOneOffKeyAndSaysSo) {
  const std::vector<std::vector<std::string>> runs = {{}, {"issue"}, {"issue", "--json"}, {"benchmark", "-i", "1"}};
  for (const auto& args : runs) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const Outcome outcome = run_program({.args = args});
    EXPECT_EQ(outcome.err, kNotice);
    EXPECT_EQ(outcome.exit_status, 0);
  }
  // Standard output is as it is under a configured key.
  const Outcome issued = run_program({.args = {"issue"}});
  EXPECT_EQ(without_tokens(issued.out),
            kBannerPlain + issue_output_plain("usr_quorvane_01", "admin@quorvane.dev", "admin"));
  // The one-off key is not the test key, nor anything built in.
  const Outcome json = run_program({.args = {"issue", "--json"}});
  EXPECT_FALSE(auth::TokenEngine(test_key()).verify_token(issued_token(json)).has_value());
  EXPECT_FALSE(auth::TokenEngine(auth::SigningKey{}).verify_token(issued_token(json)).has_value());
}

TEST_F(SigningKeyEndToEndTest, VerifyNeedsAConfiguredKey) {
  const std::string token = signed_token("{}");
  const std::string error =
      "Error: verify needs the signing key the token was issued under: set QUORVANE_SIGNING_KEY or "
      "QUORVANE_SIGNING_KEY_FILE\n";
  const std::vector<std::pair<Invocation, std::string>> runs = {
      {{.args = {"verify", token}}, kBannerPlain},
      {{.args = {"verify", "--json", token}}, failure_line("key_setting", error.substr(7, error.size() - 8))},
      {{.args = {"verify"}, .input = token}, kBannerPlain},
  };
  for (const auto& [run, out] : runs) {
    SCOPED_TRACE(::testing::PrintToString(run.args));
    const Outcome outcome = run_program(run);
    EXPECT_EQ(outcome.out, out);
    EXPECT_EQ(outcome.err, error);
    EXPECT_EQ(outcome.exit_status, 1);
  }
}

}  // namespace
}  // namespace quorvane::cli::testing
