#include "base64url.hpp"

#include <array>
#include <cstdint>
#include <cstring>

namespace quorvane::auth::detail {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Both characters of every 12-bit value, so that three bytes take two
// look-ups. Tokens are a few hundred bytes: tables beat vector code at that
// length, and the fixed cost matters more than the rate.
constexpr auto kPairs = [] {
  std::array<char, 2 * 4096> pairs{};
  for (std::size_t v = 0; v < 4096; ++v) {
    pairs[2 * v] = kAlphabet[v >> 6];
    pairs[2 * v + 1] = kAlphabet[v & 0x3F];
  }
  return pairs;
}();

constexpr std::uint32_t kInvalid = 0xFF000000;

// The value of a character already moved to its place in a group of four
// (18, 12, 6 or 0 bits up), with the top byte set for characters outside the
// alphabet ("=" included), so that a group is the OR of four look-ups.
constexpr auto shifted_values(unsigned shift) {
  std::array<std::uint32_t, 256> values{};
  values.fill(kInvalid);
  for (std::uint32_t i = 0; i < 64; ++i) values[static_cast<unsigned char>(kAlphabet[i])] = i << shift;
  return values;
}
constexpr auto kValues18 = shifted_values(18);
constexpr auto kValues12 = shifted_values(12);
constexpr auto kValues6 = shifted_values(6);
constexpr auto kValues0 = shifted_values(0);

std::uint32_t value(char c, const std::array<std::uint32_t, 256>& table) noexcept {
  return table[static_cast<unsigned char>(c)];
}

}  // namespace

char* base64url_encode(std::string_view bytes, char* dst) noexcept {
  const auto* src = reinterpret_cast<const std::uint8_t*>(bytes.data());
  for (std::size_t groups = bytes.size() / 3; groups > 0; --groups, src += 3, dst += 4) {
    const std::uint32_t group = std::uint32_t{src[0]} << 16 | std::uint32_t{src[1]} << 8 | src[2];
    std::memcpy(dst, &kPairs[2 * (group >> 12)], 2);
    std::memcpy(dst + 2, &kPairs[2 * (group & 0xFFF)], 2);
  }
  const std::size_t remaining = bytes.size() % 3;
  if (remaining == 0) return dst;
  const std::uint32_t group = std::uint32_t{src[0]} << 16 | (remaining == 2 ? std::uint32_t{src[1]} << 8 : 0);
  *dst++ = kAlphabet[group >> 18];
  *dst++ = kAlphabet[(group >> 12) & 0x3F];
  if (remaining == 2) *dst++ = kAlphabet[(group >> 6) & 0x3F];
  return dst;
}

void base64url_append(std::string_view bytes, std::string& out) {
  const std::size_t start = out.size();
  out.resize_and_overwrite(start + base64url_encoded_size(bytes.size()), [&](char* data, std::size_t) {
    return static_cast<std::size_t>(base64url_encode(bytes, data + start) - data);
  });
}

std::optional<std::size_t> base64url_decode(std::string_view text, char* out) noexcept {
  const std::size_t tail = text.size() % 4;  // 0, or 2 or 3 characters of a last partial group
  if (tail == 1) return std::nullopt;

  auto* dst = reinterpret_cast<std::uint8_t*>(out);
  const char* src = text.data();
  std::uint32_t seen = 0;  // the OR of all groups: its top byte is set by any stray character
  for (std::size_t groups = text.size() / 4; groups > 0; --groups, src += 4, dst += 3) {
    const std::uint32_t group = value(src[0], kValues18) | value(src[1], kValues12) |
                                value(src[2], kValues6) | value(src[3], kValues0);
    seen |= group;
    dst[0] = static_cast<std::uint8_t>(group >> 16);
    dst[1] = static_cast<std::uint8_t>(group >> 8);
    dst[2] = static_cast<std::uint8_t>(group);
  }
  if (tail == 2) {
    const std::uint32_t group = value(src[0], kValues18) | value(src[1], kValues12);
    seen |= group | ((group & 0xF000) != 0 ? kInvalid : 0);  // low four bits carry no data
    *dst++ = static_cast<std::uint8_t>(group >> 16);
  } else if (tail == 3) {
    const std::uint32_t group = value(src[0], kValues18) | value(src[1], kValues12) | value(src[2], kValues6);
    seen |= group | ((group & 0x00C0) != 0 ? kInvalid : 0);  // low two bits carry no data
    *dst++ = static_cast<std::uint8_t>(group >> 16);
    *dst++ = static_cast<std::uint8_t>(group >> 8);
  }
  if (seen & kInvalid) return std::nullopt;
  return static_cast<std::size_t>(dst - reinterpret_cast<std::uint8_t*>(out));
}

bool base64url_decode_append(std::string_view text, std::string& out) {
  const std::size_t start = out.size();
  out.resize(start + base64url_decoded_capacity(text.size()));
  const auto size = base64url_decode(text, out.data() + start);
  out.resize(start + size.value_or(0));
  return size.has_value();
}

}  // namespace quorvane::auth::detail
