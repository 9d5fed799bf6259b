/*
 * Hashes two pieces of text as one MD5 message, turns a digest into lowercase hex, and compares
 * strings without showing where they differ.
 */
#include "digest.hpp"

#include <nettle/md5.h>
#include <nettle/memops.h>

namespace quorvane::auth::detail {

namespace {

const std::uint8_t* bytes(std::string_view text) noexcept {
  return reinterpret_cast<const std::uint8_t*>(text.data());
}

}  // namespace

Md5Digest md5(std::string_view first, std::string_view second) noexcept {
  md5_ctx context;
  md5_init(&context);
  md5_update(&context, first.size(), bytes(first));
  // Skipping an empty `second` leaves the digest that of `first` alone.
  if (!second.empty()) md5_update(&context, second.size(), bytes(second));
  Md5Digest digest;
  md5_digest(&context, digest.size(), digest.data());
  return digest;
}

Md5Hex to_hex(const Md5Digest& digest) noexcept {
  static constexpr char kDigits[] = "0123456789abcdef";
  Md5Hex hex;
  for (std::size_t i = 0; i < digest.size(); ++i) {
    // High half first: 0x3F becomes '3', then 'f'.
    hex[2 * i] = kDigits[digest[i] >> 4];
    hex[2 * i + 1] = kDigits[digest[i] & 0x0F];
  }
  return hex;
}

bool equal_in_constant_time(std::string_view a, std::string_view b) noexcept {
  // Unequal lengths return at once; only the contents are compared in constant time.
  if (a.size() != b.size()) return false;
  return memeql_sec(a.data(), b.data(), a.size()) != 0;
}

}  // namespace quorvane::auth::detail
