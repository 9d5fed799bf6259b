#include "auth/token_cache.hpp"

#include <nettle/sha2.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace quorvane::cli::serve {

namespace {

// Enough shards that the workers seldom wait on one another; fewer when the
// cache is too small to split.
constexpr std::size_t kShards = 32;

// What an entry costs beyond its texts: the entry, its list and map nodes,
// the shared token and its strings' bookkeeping.
constexpr std::size_t kEntryOverhead = 256;

std::size_t bytes_of(const VerifiedToken& token) noexcept {
  std::size_t bytes = kEntryOverhead + token.claims_base64url.capacity();
  for (const std::string& value : token.headers) bytes += value.capacity();
  for (const std::string& audience : token.aud) bytes += sizeof(std::string) + audience.capacity();
  if (token.scope) bytes += token.scope->capacity();
  for (const std::string* id : {&token.ids.jti, &token.ids.sid, &token.ids.iss, &token.ids.sub, &token.ids.tenant_id})
    bytes += id->capacity();
  return bytes;
}

}  // namespace

TokenCache::TokenCache(std::size_t max_entries, std::size_t max_bytes) {
  if (max_entries == 0) return;
  const std::size_t shards = std::min(kShards, max_entries);
  entries_per_shard_ = max_entries / shards;
  bytes_per_shard_ = max_bytes / shards;
  shards_.reserve(shards);
  for (std::size_t i = 0; i < shards; ++i) shards_.push_back(std::make_unique<Shard>());
}

TokenCache::~TokenCache() = default;

TokenCache::Digest TokenCache::digest_of(std::string_view token) noexcept {
  // Nettle's SHA-256 takes the processor's SHA instructions where it has
  // them: a lookup costs a fraction of a verification either way, but this
  // is most of what a hit costs.
  sha256_ctx context;
  sha256_init(&context);
  sha256_update(&context, token.size(), reinterpret_cast<const std::uint8_t*>(token.data()));
  Digest digest;
  sha256_digest(&context, digest.size(), digest.data());
  return digest;
}

std::size_t TokenCache::DigestHash::operator()(const Digest& digest) const noexcept {
  // A digest is uniform already: its first bytes are the hash.
  std::size_t hash = 0;
  std::memcpy(&hash, digest.data(), sizeof hash);
  return hash;
}

bool TokenCache::DigestEqual::operator()(const Digest& a, const Digest& b) const noexcept {
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

TokenCache::Shard& TokenCache::shard_of(const Digest& digest) noexcept {
  // Other bytes than the map's hash, so that a shard's buckets stay even.
  std::uint32_t pick = 0;
  std::memcpy(&pick, digest.data() + 16, sizeof pick);
  return *shards_[pick % shards_.size()];
}

void TokenCache::drop(Shard& shard, std::list<Entry>::iterator entry) noexcept {
  shard.bytes -= entry->bytes;
  shard.index.erase(entry->digest);
  shard.recent.erase(entry);
}

std::shared_ptr<const VerifiedToken> TokenCache::find(const Digest& digest, std::uint64_t generation,
                                                      std::int64_t now) {
  if (!enabled()) return nullptr;
  Shard& shard = shard_of(digest);
  const std::scoped_lock hold(shard.lock);
  const auto found = shard.index.find(digest);
  if (found == shard.index.end()) return nullptr;
  const auto entry = found->second;
  if (entry->token->generation != generation || now >= entry->token->valid_until) {
    drop(shard, entry);
    return nullptr;
  }
  shard.recent.splice(shard.recent.begin(), shard.recent, entry);
  return entry->token;
}

void TokenCache::insert(const Digest& digest, std::shared_ptr<const VerifiedToken> token) {
  if (!enabled() || !token) return;
  const std::size_t bytes = bytes_of(*token);
  if (bytes > bytes_per_shard_) return;
  Shard& shard = shard_of(digest);
  const std::scoped_lock hold(shard.lock);
  if (const auto found = shard.index.find(digest); found != shard.index.end()) drop(shard, found->second);
  while (!shard.recent.empty() && (shard.recent.size() >= entries_per_shard_ || shard.bytes + bytes > bytes_per_shard_))
    drop(shard, std::prev(shard.recent.end()));
  shard.recent.push_front(Entry{digest, std::move(token), bytes});
  shard.index.emplace(digest, shard.recent.begin());
  shard.bytes += bytes;
}

std::size_t TokenCache::size() const {
  std::size_t entries = 0;
  for (const auto& shard : shards_) {
    const std::scoped_lock hold(shard->lock);
    entries += shard->recent.size();
  }
  return entries;
}

}  // namespace quorvane::cli::serve
