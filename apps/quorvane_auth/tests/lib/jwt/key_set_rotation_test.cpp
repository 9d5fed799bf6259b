// Rotating a private key set: where the new key goes, which key signs next,
// how many retired keys stay, and what a rotation refuses.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorvane_auth/jwk.hpp"

namespace quorvane::auth {
namespace {

using KeyGenerator = PrivateJwkGenerator;

// The retired keys `keys rotate` keeps unless told otherwise.
constexpr std::uint32_t kDefaultRetiredKeys = 2;

// Real keys, with their kids remembered in the order they were made.
struct RecordingGenerator {
  // In order of making, so a kid's index tells its key's age: 0 is the first key and back() the
  // newest.
  std::vector<std::string> kids;
  std::vector<JwsAlgorithm> algorithms;

  // The returned function holds a pointer to this recorder, so the recorder must outlive each use
  // of it.
  KeyGenerator generator() {
    return [this](JwsAlgorithm algorithm) -> std::expected<std::string, AuthError> {
      auto jwk = generate_private_jwk(algorithm);
      // A failure goes back before anything is recorded, which keeps the two lists the same
      // length.
      if (!jwk) return jwk;
      const auto read = read_private_jwks(*jwk, "test");
      EXPECT_TRUE(read.has_value());
      kids.push_back(read->front().kid);
      algorithms.push_back(algorithm);
      return jwk;
    };
  }
};

// Kids in the order the set holds them, since position tells the signer, the next key and the
// retired ones apart. A set that can't be read fails the test and gives an empty list.
std::vector<std::string> kids_of(std::string_view json) {
  const auto keys = read_private_jwks(json, "the rotated set");
  EXPECT_TRUE(keys.has_value()) << (keys ? "" : keys.error().message());
  std::vector<std::string> kids;
  if (keys)
    for (const Jwk& key : *keys) kids.push_back(key.kid);
  return kids;
}

// Makes the starting key through the recorder, so that in a fresh one it takes index 0 and
// rotations count on from 1.
std::string first_key(RecordingGenerator& keys, JwsAlgorithm algorithm = JwsAlgorithm::kEdDSA) {
  auto jwk = keys.generator()(algorithm);
  EXPECT_TRUE(jwk.has_value());
  return *jwk;
}

// The second key moves up to sign, the old signer heads the retired keys, and the new key goes
// second. From {2,3,1,0} the next rotation gives {3,4,2,1}: key 3 signs, 4 waits, 2 joins 1, and 0
// drops out as a third retired key. A lone first key has no successor waiting, so it stays the
// signer in {0,1}.
TEST(KeySetRotationTest, PublishesTheNewKeySecondAndPromotesItOnTheNextRotation) {
  RecordingGenerator made;
  std::string set = first_key(made);
  // Each row: the kids after one more rotation, as indexes into `made.kids`.
  const std::vector<std::vector<std::size_t>> expected = {
      {0, 1}, {1, 2, 0}, {2, 3, 1, 0}, {3, 4, 2, 1}, {4, 5, 3, 2},
  };
  for (const auto& row : expected) {
    auto rotated = rotate_private_jwks(set, std::nullopt, kDefaultRetiredKeys, "the key file", made.generator());
    ASSERT_TRUE(rotated.has_value()) << rotated.error().message();
    std::vector<std::string> want;
    for (const std::size_t index : row) want.push_back(made.kids[index]);
    EXPECT_EQ(kids_of(rotated->json.view()), want);
    EXPECT_EQ(rotated->new_kid, made.kids.back());
    // Copied into a string of its own, because the view points into a result that ends with this
    // pass of the loop.
    set = std::string(rotated->json.view());
  }
}

TEST(KeySetRotationTest, KeepsAtMostTheRetiredKeysAskedFor) {
  for (const std::uint32_t keep : {0u, 1u, 3u}) {
    SCOPED_TRACE(keep);
    RecordingGenerator made;
    std::string set = first_key(made);
    // Six rotations make seven keys and leave five that have retired, more than the largest count
    // asked for.
    for (int i = 0; i < 6; ++i) {
      auto rotated = rotate_private_jwks(set, std::nullopt, keep, "the key file", made.generator());
      ASSERT_TRUE(rotated.has_value()) << rotated.error().message();
      set = std::string(rotated->json.view());
    }
    // The signer, the next key, and the most recently retired ones.
    const std::vector<std::string> kids = kids_of(set);
    ASSERT_EQ(kids.size(), 2 + keep);
    // With seven kids made, 5 signs and 6 is next, so the retired ones start at 7 - 3 - 0 = 4 and
    // go down: 4, 3, 2 when three are kept.
    for (std::size_t i = 0; i < keep; ++i) EXPECT_EQ(kids[2 + i], made.kids[made.kids.size() - 3 - i]);
  }
}

TEST(KeySetRotationTest, MakesAKeyOfTheSigningKeysAlgorithmUnlessToldOtherwise) {
  RecordingGenerator made;
  const std::string hmac = first_key(made, JwsAlgorithm::kHS256);
  ASSERT_TRUE(rotate_private_jwks(hmac, std::nullopt, 2, "f", made.generator()).has_value());
  EXPECT_EQ(made.algorithms.back(), JwsAlgorithm::kHS256);
  // Starts again from the lone HMAC key, not from the set rotated above, so the result holds just
  // that key and the new one.
  const auto mixed = rotate_private_jwks(hmac, JwsAlgorithm::kEdDSA, 2, "f", made.generator());
  ASSERT_TRUE(mixed.has_value());
  EXPECT_EQ(made.algorithms.back(), JwsAlgorithm::kEdDSA);
  const auto keys = read_private_jwks(mixed->json.view(), "f");
  ASSERT_TRUE(keys.has_value());
  EXPECT_EQ((*keys)[0].algorithm, JwsAlgorithm::kHS256);
  EXPECT_EQ((*keys)[1].algorithm, JwsAlgorithm::kEdDSA);
}

TEST(KeySetRotationTest, KeepsTheMembersEachKeyAndTheSetWereWrittenWith) {
  RecordingGenerator made;
  std::string key = first_key(made);
  // Position 1 is just inside the opening brace; the trailing comma joins the note to the members
  // that follow.
  key.insert(1, R"("note":"caf\u00e9 \"one\"",)");
  const std::string set = "{\"comment\":[1,{\"a\":null}],\n  \"keys\": [" + key + "]}";
  const auto rotated = rotate_private_jwks(set, std::nullopt, 2, "f", made.generator());
  ASSERT_TRUE(rotated.has_value()) << rotated.error().message();
  const std::string_view json = rotated->json.view();
  EXPECT_TRUE(json.starts_with(R"({"comment":[1,{"a":null}],"keys":[)"
                               "\n"))
      << json;
  EXPECT_NE(json.find("\"note\":\"caf\xc3\xa9 \\\"one\\\"\""), std::string_view::npos) << json;
  EXPECT_TRUE(json.ends_with("\n]}\n")) << json;
}

TEST(KeySetRotationTest, RefusesWhatIsNoPrivateKeySetAndNamesTheSource) {
  RecordingGenerator made;
  const std::string key = first_key(made);
  const std::string public_set = public_jwks_json(*read_private_jwks(key, "k"));
  // The last text holds one key twice, and so one kid twice.
  for (const std::string& text : {std::string("{}"), std::string("{\"keys\":[]}"), std::string("[1]"), public_set,
                                  std::string("{\"keys\":[") + key + "," + key + "]}"}) {
    SCOPED_TRACE(text);
    const auto rotated = rotate_private_jwks(text, std::nullopt, 2, "the key file k.json", made.generator());
    ASSERT_FALSE(rotated.has_value());
    EXPECT_TRUE(rotated.error().message().starts_with("the key file k.json")) << rotated.error().message();
  }
}

TEST(KeySetRotationTest, RefusesANewKeyThatIsAlreadyInTheSet) {
  RecordingGenerator made;
  const std::string key = first_key(made);
  // Hands back the key the set already holds, so the clash is certain.
  const KeyGenerator same = [&key](JwsAlgorithm) -> std::expected<std::string, AuthError> { return key; };
  const auto rotated = rotate_private_jwks(key, std::nullopt, 2, "f", same);
  ASSERT_FALSE(rotated.has_value());
  EXPECT_NE(rotated.error().message().find("same \"kid\""), std::string::npos) << rotated.error().message();
}

TEST(KeySetRotationTest, RefusesASingleKeyThatWouldNestTooDeepInASet) {
  // A set puts a key two levels deeper than a key of its own: the deepest
  // single key that a set still holds, and one level more.
  for (const std::size_t depth : {30u, 31u}) {
    SCOPED_TRACE(depth);
    RecordingGenerator made;
    std::string key = first_key(made);
    // A depth of 3 would insert "n":[[[]]], which adds three levels inside the key object.
    key.insert(1, "\"n\":" + std::string(depth, '[') + std::string(depth, ']') + ",");
    // Both depths are readable as a single key, so the refusal below comes from the wrapping: the
    // set's object and its "keys" array.
    ASSERT_TRUE(read_private_jwks(key, "f").has_value());
    const auto rotated = rotate_private_jwks(key, std::nullopt, 2, "f", made.generator());
    if (depth == 30) {
      ASSERT_TRUE(rotated.has_value()) << rotated.error().message();
      EXPECT_EQ(kids_of(rotated->json.view()).size(), 2u);
    } else {
      ASSERT_FALSE(rotated.has_value());
      EXPECT_EQ(rotated.error().message(), "f holds JSON that nests deeper than 32 levels");
    }
  }
}

TEST(KeySetRotationTest, PassesOnTheGeneratorsFailure) {
  RecordingGenerator made;
  const KeyGenerator failing = [](JwsAlgorithm) -> std::expected<std::string, AuthError> {
    return std::unexpected(AuthError(std::string("no randomness")));
  };
  // The first key comes from the working generator, so the failure can arise only within the
  // rotation.
  const auto rotated = rotate_private_jwks(first_key(made), std::nullopt, 2, "f", failing);
  ASSERT_FALSE(rotated.has_value());
  // The whole message is compared: the generator's error arrives unchanged, without the source
  // name "f" in front.
  EXPECT_EQ(rotated.error().message(), "no randomness");
}

}  // namespace
}  // namespace quorvane::auth
