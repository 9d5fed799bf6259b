#include "text/name_groups.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace quorvane::auth::detail {

namespace {

using HashKey = std::array<unsigned char, crypto_shorthash_KEYBYTES>;

const HashKey& hash_key() noexcept {
  static const HashKey key = [] {
    HashKey drawn;
    [[maybe_unused]] const int ready = sodium_init();  // idempotent; randombytes_buf needs it
    crypto_shorthash_keygen(drawn.data());
    return drawn;
  }();
  return key;
}

std::uint32_t hash_of(std::string_view name) noexcept {
  std::array<unsigned char, crypto_shorthash_BYTES> out;
  crypto_shorthash(out.data(), reinterpret_cast<const unsigned char*>(name.data()), name.size(), hash_key().data());
  std::uint32_t hash;
  std::memcpy(&hash, out.data(), sizeof hash);
  return hash;
}

// Below this many names a group is sorted by comparison; above it, by radix.
constexpr std::size_t kRadixFrom = 64;

}  // namespace

void NameGroups::add(std::string_view name) {
  const std::uint64_t place = names_.size() - starts_.back();
  names_.push_back(name);
  keys_.push_back(std::uint64_t{hash_of(name)} << 32 | place);
}

void NameGroups::sort_keys(std::size_t start) {
  const auto first = keys_.begin() + static_cast<std::ptrdiff_t>(start);
  const std::size_t count = keys_.size() - start;
  if (count < kRadixFrom) {
    std::sort(first, keys_.end());
    return;
  }
  // By the hash alone, its least significant byte first; each pass is
  // stable, so equal hashes keep the order of their places, as written.
  scratch_.resize(count);
  std::uint64_t* from = &*first;
  std::uint64_t* to = scratch_.data();
  for (int shift = 32; shift < 64; shift += 8) {
    std::array<std::size_t, 257> place{};
    for (std::size_t i = 0; i < count; ++i) ++place[((from[i] >> shift) & 0xFF) + 1];
    for (std::size_t b = 1; b < place.size(); ++b) place[b] += place[b - 1];
    for (std::size_t i = 0; i < count; ++i) to[place[(from[i] >> shift) & 0xFF]++] = from[i];
    std::swap(from, to);
  }
  // Four passes: the sorted keys are back where they started.
}

std::size_t NameGroups::first_again(std::size_t start, std::size_t run, std::size_t end) const noexcept {
  const auto name = [&](std::size_t key) { return names_[start + (keys_[key] & 0xFFFFFFFF)]; };
  for (std::size_t j = run + 1; j < end; ++j) {
    for (std::size_t i = run; i < j; ++i)
      if (name(i) == name(j)) return j;
  }
  return names_.size();
}

std::optional<std::string_view> NameGroups::close() {
  const std::size_t start = starts_.back();
  starts_.pop_back();
  std::optional<std::string_view> twice;
  if (keys_.size() - start > 1) {
    sort_keys(start);
    // A name given twice has its comings in one run of equal hashes. Names
    // that only share a hash share a run too, but no input can choose them,
    // and they are few: about one pair in a group of 90,000 names.
    std::uint64_t first_place = UINT64_MAX;
    for (std::size_t run = start; run < keys_.size();) {
      std::size_t end = run + 1;
      while (end < keys_.size() && keys_[end] >> 32 == keys_[run] >> 32) ++end;
      if (end - run > 1) {
        const std::size_t again = first_again(start, run, end);
        if (again != names_.size() && (keys_[again] & 0xFFFFFFFF) < first_place) {
          first_place = keys_[again] & 0xFFFFFFFF;
          twice = names_[start + first_place];
        }
      }
      run = end;
    }
  }
  names_.resize(start);
  keys_.resize(start);
  return twice;
}

}  // namespace quorvane::auth::detail
