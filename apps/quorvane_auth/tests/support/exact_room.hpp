#pragma once

// Runs a codec on a copy of its input that fills its allocation exactly, into
// exactly the output room its header promises, so that AddressSanitizer
// reports any read or write beyond either (a std::string's spare capacity
// would hide them).

#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::auth::testing {

inline std::unique_ptr<char[]> exact_copy(std::string_view text) {
  auto copy = std::make_unique_for_overwrite<char[]>(text.size());
  if (!text.empty()) std::memcpy(copy.get(), text.data(), text.size());
  return copy;
}

/// `encode(bytes, out)` returning the end of what it wrote.
template <class Encode>
std::string encode_in_exact_room(Encode encode, std::string_view bytes, std::size_t room) {
  const auto in = exact_copy(bytes);
  const auto out = std::make_unique_for_overwrite<char[]>(room);
  char* const end = encode(std::string_view(in.get(), bytes.size()), out.get());
  return std::string(out.get(), end);
}

/// `decode(text, out)` returning the number of bytes decoded, or nothing.
template <class Decode>
std::optional<std::string> decode_in_exact_room(Decode decode, std::string_view text, std::size_t room) {
  const auto in = exact_copy(text);
  const auto out = std::make_unique_for_overwrite<char[]>(room);
  const std::optional<std::size_t> size = decode(std::string_view(in.get(), text.size()), out.get());
  if (!size) return std::nullopt;
  return std::string(out.get(), *size);
}

}  // namespace quorvane::auth::testing
