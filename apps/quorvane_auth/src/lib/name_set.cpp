/*
 * Keeps a set of borrowed names in an open-addressed table, probed linearly from a slot chosen by
 * the top bits of a keyed hash. A slot is occupied only while its generation equals that of the
 * set, so clearing just advances a counter and lookups, insertions and rehashing all depend on
 * that comparison.
 */
#include "name_set.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <bit>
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

std::uint64_t hash_of(const char* data, std::size_t size) noexcept {
  std::array<unsigned char, crypto_shorthash_BYTES> out;
  crypto_shorthash(out.data(), reinterpret_cast<const unsigned char*>(data), size, hash_key().data());
  std::uint64_t hash;
  std::memcpy(&hash, out.data(), sizeof hash);
  return hash;
}

}  // namespace

void NameSet::clear() noexcept {
  used_ = 0;
  if (++generation_ == 0) {
    // Once in 2^32 clearings: no slot may pass for the new generation.
    std::fill(slots_.begin(), slots_.end(), Slot{});
    // Zero is the generation of a default slot, so the set must not use it.
    generation_ = 1;
  }
}

void NameSet::grow() {
  std::vector<Slot> old(slots_.empty() ? 16 : 2 * slots_.size());
  old.swap(slots_);
  // With 16 slots the shift is 60, leaving four hash bits for an index from 0 to 15.
  shift_ = 64 - std::countr_zero(slots_.size());
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& slot : old) {
    // A stale slot may point at text that is gone, so it is dropped before its name is hashed.
    if (slot.generation != generation_) continue;
    std::size_t i = static_cast<std::size_t>(hash_of(slot.data, slot.size) >> shift_);
    while (slots_[i].generation == generation_) i = (i + 1) & mask;
    slots_[i] = slot;
  }
}

bool NameSet::add(std::string_view name) {
  // Growing first gives an empty table its slots and a valid shift, and leaves free slots that end
  // the probe. The ninth name makes 18 > 16, so 16 slots become 32.
  if (2 * (used_ + 1) > slots_.size()) grow();
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = static_cast<std::size_t>(hash_of(name.data(), name.size()) >> shift_);
  for (; slots_[i].generation == generation_; i = (i + 1) & mask)
    if (slots_[i].size == name.size() && std::memcmp(slots_[i].data, name.data(), name.size()) == 0) return false;
  slots_[i] = {name.data(), static_cast<std::uint32_t>(name.size()), generation_};
  ++used_;
  return true;
}

}  // namespace quorvane::auth::detail
