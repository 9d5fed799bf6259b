#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace quorvane::auth {

/// Fills `out` with random bytes straight from the kernel (getrandom(2)),
/// as keys want. False, with errno set, when the kernel gives none.
[[nodiscard]] bool draw_random_bytes(std::span<std::uint8_t> out) noexcept;

/// Appends `bytes` to `text` in lowercase hexadecimal, two digits per byte,
/// high nibble first. Reserve the room first where the text is secret: a
/// buffer left behind by growing is not wiped.
void append_hex(std::string& text, std::span<const std::uint8_t> bytes);

/// Zeroes `size` bytes at `memory` in a way the compiler cannot leave out.
void wipe(void* memory, std::size_t size) noexcept;

/// A value that may hold key material (bytes, a hash state: plain data),
/// zeroed when it goes away. A copy is a Wiped of its own, wiped in turn.
template <class T>
class Wiped {
  static_assert(std::is_trivially_copyable_v<T>, "a Wiped value is plain data");

 public:
  Wiped() = default;
  explicit Wiped(const T& value) noexcept : value_(value) {}
  Wiped(const Wiped&) = default;
  Wiped& operator=(const Wiped&) = default;
  ~Wiped() { wipe(&value_, sizeof value_); }

  [[nodiscard]] T& operator*() noexcept { return value_; }
  [[nodiscard]] const T& operator*() const noexcept { return value_; }
  [[nodiscard]] T* operator->() noexcept { return &value_; }
  [[nodiscard]] const T* operator->() const noexcept { return &value_; }
  /// For C interfaces that take the value by pointer.
  [[nodiscard]] T* get() noexcept { return &value_; }
  [[nodiscard]] const T* get() const noexcept { return &value_; }

 private:
  T value_{};
};

/// Bytes of key material, zeroed when they go away.
template <std::size_t Size>
using SecretBytes = Wiped<std::array<std::uint8_t, Size>>;

/// Text that may hold key material. Its buffer is wiped when it goes away,
/// and by append() before it grows. Whoever writes through text() reserves
/// what it will need first, since a buffer the string leaves behind by
/// growing on its own is not wiped.
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::size_t capacity) { text_.reserve(capacity); }
  /// Takes over the buffer of `text`, which is wiped with it.
  explicit SecretText(std::string&& text) noexcept : text_(std::move(text)) {}
  SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) {}
  SecretText& operator=(SecretText&& other) noexcept {
    wipe_text();
    text_ = std::move(other.text_);
    return *this;
  }
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText() { wipe_text(); }

  /// Appends `more`; a buffer too small is wiped once its content has moved
  /// to a larger one.
  void append(std::string_view more);

  [[nodiscard]] std::string& text() noexcept { return text_; }
  [[nodiscard]] std::string_view view() const noexcept { return text_; }

 private:
  void wipe_text() noexcept;

  std::string text_;
};

}  // namespace quorvane::auth
