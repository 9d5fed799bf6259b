/*
 * Exercises a bounded cache from token digests to verified tokens. A lookup passes the current key
 * generation and time, and hits only if the entry was stored under that generation and has not
 * reached its valid_until. Entries and bytes are both bounded, and the bounds are divided among
 * shards.
 */
#include "auth/token_cache.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace quorvane::cli::serve {
namespace {

// The size pads the claims text, which is how a test makes an entry weigh against the byte bound.
std::shared_ptr<const VerifiedToken> token(std::int64_t valid_until, std::uint64_t generation, std::size_t size = 0) {
  auto made = std::make_shared<VerifiedToken>();
  made->valid_until = valid_until;
  made->generation = generation;
  made->claims_base64url.assign(size, 'c');
  return made;
}

TokenCache::Digest digest(int n) { return TokenCache::digest_of("token " + std::to_string(n)); }

TEST(TokenCache, FindsWhatVerifiedUntilItExpiresOrTheKeysChange) {
  TokenCache cache(100, 1 << 20);
  cache.insert(digest(1), token(1000, 7));
  EXPECT_NE(cache.find(digest(1), 7, 999), nullptr);
  EXPECT_EQ(cache.find(digest(2), 7, 999), nullptr);
  EXPECT_EQ(cache.find(digest(1), 8, 999), nullptr) << "another key generation";
  // Same arguments as the first, successful lookup: the miss proves that asking with generation 8
  // erased the entry.
  EXPECT_EQ(cache.find(digest(1), 7, 999), nullptr) << "a stale entry is dropped";
  cache.insert(digest(1), token(1000, 7));
  EXPECT_EQ(cache.find(digest(1), 7, 1000), nullptr) << "at valid_until";
  EXPECT_EQ(cache.size(), 0U);
}

TEST(TokenCache, KeepsToItsBoundsEvictingTheLeastRecentlyUsed) {
  // One shard, so that the order of use is the whole cache's.
  TokenCache cache(1, 1 << 20);
  cache.insert(digest(1), token(1000, 1));
  cache.insert(digest(2), token(1000, 1));
  EXPECT_EQ(cache.size(), 1U);
  EXPECT_EQ(cache.find(digest(1), 1, 0), nullptr);
  EXPECT_NE(cache.find(digest(2), 1, 0), nullptr);

  TokenCache many(64 * 100, std::size_t{1} << 30);
  for (int i = 0; i < 64 * 1000; ++i) many.insert(digest(i), token(1000, 1));
  // Ten times the bound of 6400 is inserted; at least 3200 must remain, which digests crowding
  // into a few shards would not achieve.
  EXPECT_LE(many.size(), 64U * 100);
  EXPECT_GE(many.size(), 64U * 50) << "shards fill evenly";

  // Bytes bound it too: entries of about 100 KiB in 32 shards of 128 KiB.
  TokenCache heavy(1000, 32 * 128 * 1024);
  for (int i = 0; i < 1000; ++i) heavy.insert(digest(i), token(1000, 1, 100 * 1024));
  // One entry of 100 KiB fits a 128 KiB shard and two do not, hence at most one for each of the 32
  // shards.
  EXPECT_LE(heavy.size(), 32U);
  heavy.insert(digest(-1), token(1000, 1, 200 * 1024));
  EXPECT_EQ(heavy.find(digest(-1), 1, 0), nullptr) << "larger than a shard";
}

TEST(TokenCache, ATokenInsertedAgainReplacesItsEntry) {
  TokenCache one(1, 1 << 20);
  one.insert(digest(1), token(1000, 1));
  ASSERT_NE(one.find(digest(1), 1, 0), nullptr);
  one.insert(digest(1), token(2000, 1));  // again: replaced, not doubled
  EXPECT_EQ(one.size(), 1U);
  // At 1500 the first entry, valid until 1000, would miss; a hit can only be the replacement.
  EXPECT_EQ(one.find(digest(1), 1, 1500)->valid_until, 2000);
}

TEST(TokenCache, NoEntriesTurnsItOff) {
  TokenCache cache(0, 1 << 20);
  EXPECT_FALSE(cache.enabled());
  cache.insert(digest(1), token(1000, 1));
  EXPECT_EQ(cache.find(digest(1), 1, 0), nullptr);
}

}  // namespace
}  // namespace quorvane::cli::serve
