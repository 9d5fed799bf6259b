// How verify, decode and refresh take their token: as a user copies it, and
// from a terminal.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "end_to_end.hpp"
#include "program_runner.hpp"
#include "token_input.hpp"

namespace quorvane::cli::testing {
namespace {

// A standard key and a pair issued under it.
struct StandardPair {
  std::string setting;
  std::string access_token;
  std::string refresh_token;
};

std::string member(const std::string& json, const std::string& name) {
  const std::size_t start = json.find("\"" + name + "\":\"") + name.size() + 4;
  return json.substr(start, json.find('"', start) - start);
}

StandardPair standard_pair() {
  const std::string key = run_program({.args = {"keys", "generate"}}).out;
  StandardPair pair{"QUORVANE_SIGNING_KEY=" + key, {}, {}};
  const Outcome issued = run_program({.args = {"issue", "--json"}, .environment = {pair.setting}});
  pair.access_token = member(issued.out, "access_token");
  pair.refresh_token = member(issued.out, "refresh_token");
  return pair;
}

TEST(TokenInputEndToEndTest, WhiteSpaceAroundTheTokenIsDroppedFromTheArgumentAndStandardInput) {
  const StandardPair pair = standard_pair();
  const std::string legacy = run_program({.args = {"issue", "--json"}, .environment = {kTestKeySetting}}).out;
  const std::string legacy_token = member(legacy, "access_token");
  struct Case {
    std::vector<std::string> args;
    std::string setting;
    std::string token;
  };
  const Case cases[] = {
      {{"verify", "--json"}, kTestKeySetting, legacy_token},
      {{"verify", "--json"}, pair.setting, pair.access_token},
      {{"decode", "--json"}, "", pair.access_token},
      {{"refresh", "--json"}, pair.setting, pair.refresh_token},
  };
  for (const Case& c : cases) {
    for (const std::string& around : {std::string(" "), std::string("\n"), std::string(" \t\r\n\n"), std::string("\r\n\v\f")}) {
      SCOPED_TRACE(c.args.front() + " " + ::testing::PrintToString(around));
      std::vector<std::string> args = c.args;
      args.push_back("--");
      args.push_back(around + c.token + around);
      const Outcome from_argument = run_program({.args = args, .environment = {c.setting}});
      EXPECT_EQ(from_argument.err, "");
      EXPECT_EQ(from_argument.exit_status, 0);
      const Outcome from_input = run_program({.args = c.args, .environment = {c.setting}, .input = around + c.token + around});
      EXPECT_EQ(from_input.err, "");
      EXPECT_EQ(from_input.exit_status, 0);
    }
  }
}

TEST(TokenInputEndToEndTest, QuotesAndABearerPrefixAreNamedAsWhatIsWrong) {
  const StandardPair pair = standard_pair();
  const std::pair<std::string, std::string_view> copies[] = {
      {"\"" + pair.access_token + "\"", kTokenInQuotes},
      {"'" + pair.access_token + "'\n", kTokenInQuotes},
      {"Bearer " + pair.access_token, kTokenAfterBearer},
      {" bearer " + pair.access_token + "\n", kTokenAfterBearer},
  };
  for (const auto& [copy, message] : copies) {
    for (const std::string command : {"verify", "decode", "refresh"}) {
      SCOPED_TRACE(command + " " + copy);
      const Outcome from_argument = run_program({.args = {command, "--", copy}, .environment = {pair.setting}});
      EXPECT_EQ(from_argument.err, "Error: " + std::string(message) + "\n");
      EXPECT_EQ(from_argument.exit_status, 1);
      const Outcome from_input = run_program({.args = {command}, .environment = {pair.setting}, .input = copy});
      EXPECT_EQ(from_input.err, "Error: " + std::string(message) + "\n");
      EXPECT_EQ(from_input.exit_status, 1);
    }
  }
}

}  // namespace
}  // namespace quorvane::cli::testing
