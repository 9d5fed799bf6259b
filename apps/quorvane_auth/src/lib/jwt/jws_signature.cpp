#include "jwt/jws_signature.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <type_traits>

#include "jwt/sha256_pair.hpp"

namespace quorvane::auth::detail {

namespace {

const std::uint8_t* bytes(std::string_view text) noexcept { return reinterpret_cast<const std::uint8_t*>(text.data()); }

}  // namespace

bool crypto_ready() noexcept {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

bool is_all_zero(std::span<const std::uint8_t> secret) noexcept {
  return sodium_is_zero(secret.data(), secret.size()) == 1;
}

HmacSha256Key::HmacSha256Key(std::span<const std::uint8_t> key) noexcept {
  std::array<std::uint8_t, SHA256_BLOCK_SIZE> block{};
  if (key.size() > block.size()) {
    Wiped<sha256_ctx> hashed;
    sha256_init(hashed.get());
    sha256_update(hashed.get(), key.size(), key.data());
    sha256_digest(hashed.get(), SHA256_DIGEST_SIZE, block.data());
  } else {
    std::copy(key.begin(), key.end(), block.begin());
  }
  for (auto& byte : block) byte ^= 0x36;
  sha256_init(inner_.get());
  sha256_update(inner_.get(), block.size(), block.data());
  for (auto& byte : block) byte ^= 0x36 ^ 0x5C;
  sha256_init(outer_.get());
  sha256_update(outer_.get(), block.size(), block.data());
  wipe(block.data(), block.size());
}

HmacSha256Tag HmacSha256Key::mac(std::string_view message) const noexcept {
  return mac({bytes(message), message.size()}, {});
}

HmacSha256Tag HmacSha256Key::mac(std::span<const std::uint8_t> first,
                                 std::span<const std::uint8_t> second) const noexcept {
  HmacSha256Tag tag;
  // Copies of a keyed state, as good as the key.
  Wiped<sha256_ctx> state(*inner_);
  sha256_update(state.get(), first.size(), first.data());
  if (!second.empty()) sha256_update(state.get(), second.size(), second.data());
  sha256_digest(state.get(), tag.size(), tag.data());
  Wiped<sha256_ctx> outer(*outer_);
  sha256_update(outer.get(), tag.size(), tag.data());
  sha256_digest(outer.get(), tag.size(), tag.data());
  return tag;
}

HmacSha256Key HmacSha256Key::after(std::string_view prefix) const noexcept {
  HmacSha256Key key(*this);
  sha256_update(key.inner_.get(), hmac_whole_blocks(prefix.size()), bytes(prefix));
  return key;
}

namespace {

// nettle's context is read as nettle 3 lays it out: eight chaining words,
// the count of whole blocks hashed, and the buffered bytes of a partial one
// (`index` of them). Another layout stops the build here rather than giving
// wrong MACs; what the fields mean is held to nettle's own HMAC by the tests.
static_assert(std::is_same_v<decltype(sha256_ctx::state), std::uint32_t[8]>);
static_assert(std::is_same_v<decltype(sha256_ctx::count), std::uint64_t>);
static_assert(std::is_same_v<decltype(sha256_ctx::index), unsigned int>);
static_assert(std::is_same_v<decltype(sha256_ctx::block), std::uint8_t[SHA256_BLOCK_SIZE]>);
static_assert(offsetof(sha256_ctx, state) == 0 && offsetof(sha256_ctx, count) == 32);

// Where a keyed state stands: the chaining words after its whole blocks.
// Every state here has hashed whole blocks only (the key's block, and the
// whole blocks of a prefix).
Sha256Midstate midstate(const sha256_ctx& state) noexcept {
  Sha256Midstate at;
  std::copy(std::begin(state.state), std::end(state.state), at.words.begin());
  at.blocks = state.count;
  return at;
}

}  // namespace

std::pair<HmacSha256Tag, HmacSha256Tag> HmacSha256Key::mac_pair(const HmacSha256Key& first,
                                                                std::string_view first_message,
                                                                const HmacSha256Key& second,
                                                                std::string_view second_message) noexcept {
  if (!sha256_pair_available() || first.inner_->index != 0 || second.inner_->index != 0)
    return {first.mac(first_message), second.mac(second_message)};
  Sha256Midstate first_state = midstate(*first.inner_);
  Sha256Midstate second_state = midstate(*second.inner_);
  auto [first_inner, second_inner] = sha256_finish_pair(first_state, first_message, second_state, second_message);
  first_state = midstate(*first.outer_);
  second_state = midstate(*second.outer_);
  const auto [first_tag, second_tag] =
      sha256_finish_pair(first_state, {reinterpret_cast<const char*>(first_inner.data()), first_inner.size()},
                         second_state, {reinterpret_cast<const char*>(second_inner.data()), second_inner.size()});
  wipe(&first_state, sizeof first_state);
  wipe(&second_state, sizeof second_state);
  wipe(first_inner.data(), first_inner.size());
  wipe(second_inner.data(), second_inner.size());
  return {first_tag, second_tag};
}

void hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> input_key, std::string_view info,
                 std::span<std::uint8_t> out) noexcept {
  // Extract: the pseudorandom key is the MAC of the input key under the salt.
  HmacSha256Tag pseudorandom_key = HmacSha256Key(salt).mac(input_key, {});
  const HmacSha256Key expander(pseudorandom_key);
  wipe(pseudorandom_key.data(), pseudorandom_key.size());

  // Expand: T(i) = HMAC(PRK, T(i-1) || info || i).
  std::array<std::uint8_t, kHmacSha256Size + 255 + 1> input{};  // room for any ordinary label
  HmacSha256Tag block{};
  std::size_t previous = 0;
  for (std::uint8_t counter = 1; !out.empty(); ++counter) {
    std::copy(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(previous), input.begin());
    const std::size_t info_size = std::min(info.size(), std::size_t{255});
    std::copy_n(bytes(info), info_size, input.begin() + static_cast<std::ptrdiff_t>(previous));
    input[previous + info_size] = counter;
    block = expander.mac({input.data(), previous + info_size + 1}, {});
    const std::size_t taken = std::min(out.size(), block.size());
    std::copy_n(block.begin(), taken, out.begin());
    out = out.subspan(taken);
    previous = block.size();
  }
  wipe(block.data(), block.size());
  wipe(input.data(), input.size());
}

Ed25519Signer::Ed25519Signer(std::span<const std::uint8_t, kEd25519SeedSize> seed) noexcept {
  crypto_sign_seed_keypair(public_key_.data(), expanded_->data(), seed.data());
}

Ed25519Signature Ed25519Signer::sign(std::string_view message) const noexcept {
  Ed25519Signature signature;
  crypto_sign_detached(signature.data(), nullptr, bytes(message), message.size(), expanded_->data());
  return signature;
}

bool ed25519_verify(std::span<const std::uint8_t, kEd25519SignatureSize> signature, std::string_view message,
                    const Ed25519PublicKey& public_key) noexcept {
  return crypto_sign_verify_detached(signature.data(), bytes(message), message.size(), public_key.data()) == 0;
}

}  // namespace quorvane::auth::detail
