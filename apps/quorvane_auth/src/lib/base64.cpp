#include "base64.hpp"

#include <array>
#include <cstdint>

namespace quorvane::auth::detail {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of each character, or 0xFF outside the alphabet ("=" included: the
// decoder deals with padding before it looks values up).
constexpr auto kValues = [] {
  std::array<std::uint8_t, 256> values{};
  values.fill(0xFF);
  for (std::uint8_t i = 0; i < 64; ++i) values[static_cast<unsigned char>(kAlphabet[i])] = i;
  return values;
}();

constexpr std::uint8_t kInvalid = 0x80;  // any value with this bit set is not a digit

std::uint32_t value_of(char c) noexcept { return kValues[static_cast<unsigned char>(c)]; }

}  // namespace

void base64_append(std::string_view bytes, std::string& out) {
  const std::size_t start = out.size();
  out.resize(start + base64_encoded_size(bytes.size()));
  char* dst = out.data() + start;
  const auto* src = reinterpret_cast<const std::uint8_t*>(bytes.data());
  std::size_t remaining = bytes.size();
  for (; remaining >= 3; remaining -= 3, src += 3, dst += 4) {
    const std::uint32_t group = std::uint32_t{src[0]} << 16 | std::uint32_t{src[1]} << 8 | src[2];
    dst[0] = kAlphabet[group >> 18];
    dst[1] = kAlphabet[(group >> 12) & 0x3F];
    dst[2] = kAlphabet[(group >> 6) & 0x3F];
    dst[3] = kAlphabet[group & 0x3F];
  }
  if (remaining == 0) return;
  const std::uint32_t group = std::uint32_t{src[0]} << 16 | (remaining == 2 ? std::uint32_t{src[1]} << 8 : 0);
  dst[0] = kAlphabet[group >> 18];
  dst[1] = kAlphabet[(group >> 12) & 0x3F];
  dst[2] = remaining == 2 ? kAlphabet[(group >> 6) & 0x3F] : '=';
  dst[3] = '=';
}

bool base64_decode_append(std::string_view text, std::string& out) {
  if (text.empty()) return true;
  if (text.size() % 4 != 0) return false;

  std::size_t padding = 0;
  if (text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t full_groups = (text.size() - padding) / 4;
  const std::size_t tail = (text.size() - padding) % 4;  // 0, or 2 or 3 before padding

  const std::size_t start = out.size();
  out.resize(start + full_groups * 3 + (tail == 0 ? 0 : tail - 1));
  auto* dst = reinterpret_cast<std::uint8_t*>(out.data() + start);
  const char* src = text.data();

  std::uint32_t invalid = 0;
  for (std::size_t g = 0; g < full_groups; ++g, src += 4, dst += 3) {
    const std::uint32_t a = value_of(src[0]), b = value_of(src[1]), c = value_of(src[2]),
                        d = value_of(src[3]);
    invalid |= a | b | c | d;
    const std::uint32_t group = a << 18 | b << 12 | c << 6 | d;
    dst[0] = static_cast<std::uint8_t>(group >> 16);
    dst[1] = static_cast<std::uint8_t>(group >> 8);
    dst[2] = static_cast<std::uint8_t>(group);
  }
  if (tail == 2) {
    const std::uint32_t a = value_of(src[0]), b = value_of(src[1]);
    invalid |= a | b | ((b & 0x0F) != 0 ? kInvalid : 0);  // low four bits carry no data
    dst[0] = static_cast<std::uint8_t>(a << 2 | b >> 4);
  } else if (tail == 3) {
    const std::uint32_t a = value_of(src[0]), b = value_of(src[1]), c = value_of(src[2]);
    invalid |= a | b | c | ((c & 0x03) != 0 ? kInvalid : 0);  // low two bits carry no data
    dst[0] = static_cast<std::uint8_t>(a << 2 | b >> 4);
    dst[1] = static_cast<std::uint8_t>(b << 4 | c >> 2);
  }

  if (invalid & kInvalid) {
    out.resize(start);
    return false;
  }
  return true;
}

}  // namespace quorvane::auth::detail
