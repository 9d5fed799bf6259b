/*
 * Pins down the edit distance between two names and, built on the same idea of nearness, which
 * known name is suggested for a mistyped one. Both tests run tables of cases, with a trace naming
 * the input that failed.
 */
#include "spelling.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace quorvane::cli {
namespace {

TEST(SpellingTest, CountsInsertionsDeletionsReplacementsAndSwaps) {
  struct Case {
    std::string_view typed;
    std::string_view known;
    std::size_t distance;
  };
  // A swap of neighbours costs one edit, as in "ab" to "ba". Swapped letters cannot be edited
  // again, though: "abc" to "ca" would take two edits by deleting b and then swapping, but counts
  // as 3.
  const Case cases[] = {
      {"verify", "verify", 0}, {"verfiy", "verify", 1}, {"veify", "verify", 1},  {"verifyy", "verify", 1},
      {"werify", "verify", 1}, {"vrfy", "verify", 2},   {"yfirev", "verify", 5}, {"", "keys", 4},
      {"keys", "", 4},         {"ab", "ba", 1},         {"abc", "ca", 3},        {"--jwsk", "--jwks", 1},
  };
  for (const auto& [typed, known, distance] : cases) {
    SCOPED_TRACE(std::string(typed) + " / " + std::string(known));
    // A limit of 10 is above every distance in the table, so the exact value comes back; the next
    // check swaps the arguments, which must not matter.
    EXPECT_EQ(edit_distance(typed, known, 10), distance);
    EXPECT_EQ(edit_distance(known, typed, 10), distance);
    // Past the limit, the answer is the limit and one.
    if (distance > 0) {
      // For "vrfy" the limit is 1 and the answer 2, which equals the true distance. Zero is left
      // out because 0 - 1 would wrap round in std::size_t.
      EXPECT_EQ(edit_distance(typed, known, distance - 1), distance);
    }
  }
  // A pasted token is settled by its length alone.
  EXPECT_EQ(edit_distance(std::string(1 << 24, 'v'), "verify", 3), 4u);
}

// Every name suggested here is a single edit away, while inputs with no suggestion match exactly
// or are at least two edits off, such as "ky" for "keys".
TEST(SpellingTest, SuggestsTheNearestNameOnlyWhenItIsNearEnough) {
  const std::vector<std::string> commands = {"benchmark", "decode", "issue", "keys", "refresh", "verify", "help"};
  const std::vector<std::string> flags = {"--json", "--jwks", "--leeway", "--iss", "--aud", "--user-id"};
  struct Case {
    std::string_view typed;
    // A reference, so the lists above must outlive the cases.
    const std::vector<std::string>& known;
    std::optional<std::string> closest;
  };
  const Case cases[] = {
      {"verfiy", commands, "verify"},
      {"Verify", commands, "verify"},
      {"benchmrak", commands, "benchmark"},
      {"bench", commands, std::nullopt},  // four letters short of benchmark
      {"key", commands, "keys"},
      {"kes", commands, "keys"},
      {"ky", commands, std::nullopt},
      {"nope", commands, std::nullopt},
      {"frobnicate", commands, std::nullopt},
      {"verify", commands, std::nullopt},  // not a misspelling
      {"--jsn", flags, "--json"},
      {"--jwsk", flags, "--jwks"},
      {"--js", flags, std::nullopt},  // as near --json as --jwks, but two edits from both
      {"--user_id", flags, "--user-id"},
      {"--user-idd", flags, "--user-id"},
      {"--leewy", flags, "--leeway"},
      {"--is", flags, "--iss"},
      {"--version", flags, std::nullopt},
      {"", flags, std::nullopt},
  };
  for (const auto& [typed, known, closest] : cases) {
    SCOPED_TRACE(std::string(typed));
    EXPECT_EQ(closest_name(typed, known), closest);
  }
}

}  // namespace
}  // namespace quorvane::cli
