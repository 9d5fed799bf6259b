#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "quorvane_auth/auth_error.hpp"
#include "quorvane_auth/jwt_engine.hpp"
#include "serve/metrics.hpp"
#include "serve/serve_settings.hpp"

namespace quorvane::cli::serve {

/// The keys in use at one moment, never changed once made: requests take
/// the current one and keep it for as long as they need it.
struct KeySnapshot {
  /// Verifies (and, with a private key, issues); null when there are no
  /// keys to verify with (remote sets dropped after failing too long).
  std::shared_ptr<const auth::JwtEngine> engine;
  /// What GET /.well-known/jwks.json answers with; none when there is
  /// nothing to publish (an HS256 key, or verifying with --jwks only).
  std::optional<std::string> jwks_json;
  std::string etag;  ///< the strong ETag of jwks_json, quotes included
  /// Different for every snapshot made: a cached verification of another
  /// generation is stale.
  std::uint64_t generation = 0;
};

/// Where requests get their keys: the current snapshot, and whether
/// the server is fit to answer (/healthz).
class KeySource {
 public:
  virtual ~KeySource() = default;
  [[nodiscard]] virtual std::shared_ptr<const KeySnapshot> current() const noexcept = 0;
  /// False once remote key sets were dropped (their last good copy is more
  /// than 24 hours past its max-age).
  [[nodiscard]] virtual bool healthy() const noexcept = 0;
  /// A token named a kid no key set holds: refetches the remote sets, at
  /// most once every 30 seconds, in the background. Never waits.
  virtual void unknown_kid() noexcept = 0;
};

/// The keys of `serve`: the key setting's file or value, or the sets
/// --jwks names (files and URLs), loaded at start-up and kept current in the
/// background while the server runs.
class KeyState final : public KeySource {
 public:
  /// Loads the keys, fetching remote sets. Fails, for start-up to report
  /// with status 1, when they cannot be loaded, the key setting holds a
  /// legacy key, or there is none.
  [[nodiscard]] static std::expected<std::unique_ptr<KeyState>, auth::AuthError> load(const ServeSettings& settings,
                                                                                      Metrics& metrics);
  ~KeyState() override;

  [[nodiscard]] std::shared_ptr<const KeySnapshot> current() const noexcept override;
  [[nodiscard]] bool healthy() const noexcept override;
  void unknown_kid() noexcept override;

  /// Starts watching: a changed key file is read within 2 seconds, remote
  /// sets are refreshed before their max-age runs out.
  void start();
  /// Rereads files and refetches remote sets now (SIGHUP), in the background.
  void reload() noexcept;
  /// Stops the background work and waits for it.
  void stop() noexcept;

 private:
  struct Impl;
  explicit KeyState(std::unique_ptr<Impl> impl) noexcept;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvane::cli::serve
