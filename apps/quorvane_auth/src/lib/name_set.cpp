#include "name_set.hpp"

#include <sodium.h>

#include <array>
#include <bit>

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

std::uint64_t hash_of(std::string_view name) noexcept {
  std::array<unsigned char, crypto_shorthash_BYTES> out;
  crypto_shorthash(out.data(), reinterpret_cast<const unsigned char*>(name.data()), name.size(), hash_key().data());
  std::uint64_t hash = 0;
  for (const unsigned char byte : out) hash = hash << 8 | byte;
  return hash;
}

}  // namespace

std::size_t NameSet::index_of(std::uint32_t group, std::string_view name) const noexcept {
  // The group spreads one name over the table: many objects may each name
  // the same member once.
  constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15;
  return static_cast<std::size_t>((hash_of(name) + group * kGolden) >> shift_);
}

void NameSet::grow() {
  std::vector<Slot> old(slots_.empty() ? 16 : 2 * slots_.size());
  old.swap(slots_);
  shift_ = 64 - std::countr_zero(slots_.size());
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& slot : old) {
    if (slot.group == 0) continue;
    std::size_t i = index_of(slot.group, slot.name);
    while (slots_[i].group != 0) i = (i + 1) & mask;
    slots_[i] = slot;
  }
}

bool NameSet::add(std::uint32_t group, std::string_view name) {
  if (2 * (used_ + 1) > slots_.size()) grow();
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = index_of(group, name);
  for (; slots_[i].group != 0; i = (i + 1) & mask)
    if (slots_[i].group == group && slots_[i].name == name) return false;
  slots_[i] = {name, group};
  ++used_;
  return true;
}

}  // namespace quorvane::auth::detail
