#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quorvane::cli::serve {

/// What the ledger says of a refresh token presented at POST /token.
enum class RefreshUse {
  kFresh,    ///< first use: a new pair may be issued, and the token is spent
  kReused,   ///< spent before: its whole family is revoked (RFC 9700 section 2.2.2)
  kRevoked,  ///< its family was revoked
};

/// The record of spent refresh tokens that rotation with reuse detection
/// needs. POST /token answers 404 without one. Implementations are safe to
/// call from any number of threads.
class RefreshLedger {
 public:
  virtual ~RefreshLedger() = default;
  /// Spends the verified refresh token whose jti is `jti`, valid until
  /// `exp` (Unix seconds). Fails with a message for the log when the ledger
  /// cannot be reached: the client gets no new pair.
  [[nodiscard]] virtual std::expected<RefreshUse, std::string> spend(std::string_view jti, std::int64_t exp) = 0;
};

}  // namespace quorvane::cli::serve
