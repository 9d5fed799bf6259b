#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace quorvane::auth::detail {

/// The rest of a message as MD5 and SHA-256 read it, in 64-byte blocks: the
/// whole blocks where they are, and the last bytes with the padding (a 1
/// bit, zeros, and the length of the whole message in bits in the last eight
/// bytes, in `LengthOrder`: little-endian for MD5, big-endian for SHA-256)
/// copied into one or two blocks of its own. `blocks_before` whole blocks of
/// the message were hashed already.
template <std::endian LengthOrder>
class PaddedBlocks {
 public:
  static constexpr std::size_t kBlockSize = 64;

  explicit PaddedBlocks(std::string_view rest, std::uint64_t blocks_before = 0) noexcept
      : data_(reinterpret_cast<const unsigned char*>(rest.data())), whole_blocks_(rest.size() / kBlockSize) {
    const std::size_t tail = rest.size() % kBlockSize;
    blocks_ = whole_blocks_ + (tail < kBlockSize - 8 ? 1 : 2);
    unsigned char* const end = tail_.data() + (blocks_ - whole_blocks_) * kBlockSize;
    if (tail > 0) std::memcpy(tail_.data(), data_ + whole_blocks_ * kBlockSize, tail);
    tail_[tail] = 0x80;
    std::fill(tail_.data() + tail + 1, end - 8, 0);
    std::uint64_t bits = (blocks_before * kBlockSize + rest.size()) * 8;
    if constexpr (std::endian::native != LengthOrder) bits = std::byteswap(bits);
    std::memcpy(end - 8, &bits, sizeof bits);
  }

  PaddedBlocks(const PaddedBlocks&) = delete;
  PaddedBlocks& operator=(const PaddedBlocks&) = delete;

  [[nodiscard]] std::size_t blocks() const noexcept { return blocks_; }
  [[nodiscard]] const unsigned char* block(std::size_t index) const noexcept {
    return index < whole_blocks_ ? data_ + index * kBlockSize : tail_.data() + (index - whole_blocks_) * kBlockSize;
  }

 private:
  const unsigned char* data_;
  std::size_t whole_blocks_;
  std::size_t blocks_ = 0;
  std::array<unsigned char, 2 * kBlockSize> tail_;
};

}  // namespace quorvane::auth::detail
