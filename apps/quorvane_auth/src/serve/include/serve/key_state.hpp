#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "quorvane_auth/auth_error.hpp"
#include "quorvane_auth/jwk.hpp"
#include "quorvane_auth/jwt_engine.hpp"
#include "remote_key_set.hpp"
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

/// Why `serve` will not start with the key setting it has.
inline constexpr std::string_view kServeGotLegacyKey =
    "the key setting holds a legacy key, and serve answers for standard tokens (JWTs) only: make a key with "
    "`quorvane-auth keys generate --out FILE` and set QUORVANE_SIGNING_KEY_FILE to FILE, or verify with --jwks";
inline constexpr std::string_view kServeNeedsKey =
    "serve needs keys: set QUORVANE_SIGNING_KEY_FILE (or QUORVANE_SIGNING_KEY) to a JWK or JWK Set, or name "
    "public key sets with --jwks";

/// The key setting as serve follows it. Its owner, the command line, reads
/// it from wherever it is given, so that serve reads no environment and
/// knows no key format but JWKs.
struct KeySetting {
  using Keys = std::expected<std::vector<auth::Jwk>, auth::AuthError>;
  /// The file that holds the key, watched for changes; none when the key is
  /// given as a value, which never changes while serve runs.
  std::optional<std::string> file;
  /// The private keys the setting holds at start-up; fails with
  /// kServeNeedsKey when there are none, kServeGotLegacyKey for a legacy key.
  std::function<Keys()> load;
  /// The private keys that `file` holds now, failing as `load` does.
  std::function<Keys(const std::string& file)> reread;
};

/// How long a remote key set is kept: its Cache-Control max-age, within
/// these bounds, or the default when it gives none; refreshed when
/// kRefreshPercent of it has passed, and after a failed fetch again
/// kRetryAfterFailure later. A set that could not be refreshed is used
/// until kStaleAllowance past its max-age, then dropped.
inline constexpr std::chrono::seconds kShortestMaxAge{60};
inline constexpr std::chrono::seconds kLongestMaxAge{86'400};
inline constexpr std::chrono::seconds kDefaultMaxAge{300};
inline constexpr int kRefreshPercent = 80;
inline constexpr std::chrono::seconds kRetryAfterFailure{30};
inline constexpr std::chrono::hours kStaleAllowance{24};
/// The least time between two refetches that unknown kids ask for.
inline constexpr std::chrono::seconds kUnknownKidInterval{30};

/// The keys of `serve`: the key setting's file or value, or the sets
/// --jwks names (files and URLs), loaded at start-up and kept current in the
/// background while the server runs.
class KeyState final : public KeySource {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Fetch = std::function<std::expected<FetchedKeySet, auth::AuthError>(
      const std::string& url, const std::optional<std::string>& ca_file, std::stop_token stop)>;
  /// The clock, the fetch and the pace of the background work; tests give
  /// their own.
  struct Options {
    Clock clock = std::chrono::steady_clock::now;
    Fetch fetch = [](const std::string& url, const std::optional<std::string>& ca_file, std::stop_token stop) {
      return fetch_key_set_for_caching(url, ca_file, {}, std::move(stop));
    };
    /// How often key files are looked at (and the clock read for remote sets).
    std::chrono::milliseconds watch_interval{1000};
  };

  /// Loads the keys: `key_setting`'s unless the settings name --jwks sets,
  /// which are fetched or read. Fails, for start-up to report with status 1,
  /// when they cannot be loaded, the key setting holds a legacy key, or
  /// there is none.
  [[nodiscard]] static std::expected<std::unique_ptr<KeyState>, auth::AuthError> load(const KeysConfig& settings,
                                                                                      KeySetting key_setting,
                                                                                      Metrics& metrics);
  [[nodiscard]] static std::expected<std::unique_ptr<KeyState>, auth::AuthError> load(const KeysConfig& settings,
                                                                                      KeySetting key_setting,
                                                                                      Metrics& metrics,
                                                                                      Options options);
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
  /// Does now, on the caller's thread, what the background work would do
  /// at the time the clock tells, as if woken by reload() when `reread`;
  /// for tests that do not start() it.
  void check_now(bool reread = false);

 private:
  struct Impl;
  explicit KeyState(std::unique_ptr<Impl> impl) noexcept;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvane::cli::serve
