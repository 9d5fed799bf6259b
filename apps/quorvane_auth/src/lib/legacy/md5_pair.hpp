#pragma once

#include <string_view>
#include <utility>

#include "legacy/digest.hpp"

namespace quorvane::auth::detail {

/// MD5 (RFC 1321) of two independent messages, the same digests as two calls
/// of md5(). Issuing needs two (the signature and the refresh token); MD5's
/// cost is the latency of one long chain of dependent steps, not the width of
/// the processor, so two chains run side by side take little longer than one.
[[nodiscard]] std::pair<Md5Digest, Md5Digest> md5_pair(std::string_view first, std::string_view second) noexcept;

/// MD5 of one message by the same code, for the digest that has no partner
/// (verification); the same digest as md5().
[[nodiscard]] Md5Digest md5_single(std::string_view message) noexcept;

}  // namespace quorvane::auth::detail
