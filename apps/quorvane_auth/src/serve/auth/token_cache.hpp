#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "auth/claim_headers.hpp"
#include "sessions/revocation_list.hpp"

namespace quorvane::cli::serve {

/// What /auth keeps of a token that verified: what the per-request demands
/// are checked against, and the answer's header values, made once.
struct VerifiedToken {
  std::int64_t valid_until = 0;  ///< the token's exp plus the leeway: unusable from this second on
  std::uint64_t generation = 0;  ///< of the key snapshot it verified under
  std::vector<std::string> aud;
  std::optional<std::string> scope;
  /// The values of kClaimHeaders, each empty when the claim is absent or
  /// not fit for a header.
  std::array<std::string, kClaimHeaders.size()> headers;
  std::string claims_base64url;  ///< X-Auth-Claims, when the server sends it
  sessions::RevocationIds ids;             ///< filled only when the server has a store
};

/// Tokens that verified, keyed by their SHA-256 (the text is not kept), so
/// that a token seen again costs a lookup instead of a signature check.
/// Bounded in entries and in bytes, in shards each under a lock of its own
/// and each evicting its least recently used entry first. An entry is
/// never found past its valid_until, nor under another key generation.
class TokenCache {
 public:
  using Digest = std::array<unsigned char, 32>;

  /// `max_entries` 0 turns the cache off.
  TokenCache(std::size_t max_entries, std::size_t max_bytes);
  ~TokenCache();
  TokenCache(const TokenCache&) = delete;
  TokenCache& operator=(const TokenCache&) = delete;

  [[nodiscard]] bool enabled() const noexcept { return !shards_.empty(); }
  [[nodiscard]] static Digest digest_of(std::string_view token) noexcept;

  /// The token of `digest`, if it verified under `generation` and is still
  /// valid at `now`; a stale entry is dropped.
  [[nodiscard]] std::shared_ptr<const VerifiedToken> find(const Digest& digest, std::uint64_t generation,
                                                          std::int64_t now);
  /// Keeps `token` under `digest`, evicting what the bounds ask for.
  void insert(const Digest& digest, std::shared_ptr<const VerifiedToken> token);

  /// Entries held, over all shards.
  [[nodiscard]] std::size_t size() const;

 private:
  struct DigestHash {
    std::size_t operator()(const Digest& digest) const noexcept;
  };
  struct DigestEqual {
    bool operator()(const Digest& a, const Digest& b) const noexcept;
  };
  struct Entry {
    Digest digest;
    std::shared_ptr<const VerifiedToken> token;
    std::size_t bytes;
  };
  struct Shard {
    std::mutex lock;
    std::list<Entry> recent;  ///< the most recently used first
    std::unordered_map<Digest, std::list<Entry>::iterator, DigestHash, DigestEqual> index;
    std::size_t bytes = 0;
  };

  Shard& shard_of(const Digest& digest) noexcept;
  static void drop(Shard& shard, std::list<Entry>::iterator entry) noexcept;

  std::vector<std::unique_ptr<Shard>> shards_;
  std::size_t entries_per_shard_ = 0;
  std::size_t bytes_per_shard_ = 0;
};

}  // namespace quorvane::cli::serve
