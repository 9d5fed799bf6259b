#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "text/plain_text.hpp"
#include "text/swar.hpp"

namespace quorvane::auth::detail {

// Steps through a document laid out as issuing writes it: literals, texts
// of plain ASCII (nothing to escape or check) and integers. Each step checks
// what it expects and moves past it, or fails. Inline, here rather than in a
// source file of its own, so that the readers take nearly every token without
// a call.
class LayoutCursor {
 public:
  explicit LayoutCursor(std::string_view json) noexcept : at_(json.data()), end_(json.data() + json.size()) {}

  [[nodiscard]] bool at_end() const noexcept { return at_ == end_; }

  template <std::size_t N>
  [[nodiscard]] bool literal(const char (&expected)[N]) noexcept {
    constexpr std::size_t kSize = N - 1;
    if (static_cast<std::size_t>(end_ - at_) < kSize || std::memcmp(at_, expected, kSize) != 0) return false;
    at_ += kSize;
    return true;
  }

  /// A quoted text of plain bytes only; `out` holds it on success.
  [[nodiscard]] bool text(std::string& out) {
    std::string_view value;
    if (!text(value)) return false;
    out.assign(value);
    return true;
  }
  [[nodiscard]] bool text(std::optional<std::string>& out) {
    std::string_view value;
    if (!text(value)) return false;
    out.emplace(value);
    return true;
  }

  // Up to 18 digits always fit in 64 bits; longer numbers take the long way.
  [[nodiscard]] bool integer(std::int64_t& out) noexcept {
    const bool negative = at_ != end_ && *at_ == '-';
    if (negative) ++at_;
    const char* const first = at_;
    std::int64_t value = 0;
    if (end_ - at_ >= 8 && swar::all_digits(at_)) {
      value = static_cast<std::int64_t>(swar::eight_digits(at_));
      at_ += 8;
    }
    const auto is_digit = [this] { return at_ != end_ && static_cast<unsigned char>(*at_ - '0') < 10; };
    while (at_ - first < 18 && is_digit()) value = value * 10 + (*at_++ - '0');
    const auto count = at_ - first;
    if (count == 0 || is_digit() || (*first == '0' && (count > 1 || negative))) return false;
    out = negative ? -value : value;
    return true;
  }
  [[nodiscard]] bool integer(std::optional<std::int64_t>& out) noexcept {
    std::int64_t value = 0;
    if (!integer(value)) return false;
    out = value;
    return true;
  }

 private:
  [[nodiscard]] bool text(std::string_view& out) noexcept {
    if (at_ == end_ || *at_ != '"') return false;
    const char* const start = ++at_;
    at_ = find_not_plain(at_, end_);
    if (at_ == end_ || *at_ != '"') return false;
    out = std::string_view(start, static_cast<std::size_t>(at_++ - start));
    return true;
  }

  const char* at_;
  const char* end_;
};

}  // namespace quorvane::auth::detail
