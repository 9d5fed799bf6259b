#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "key_set_sources.hpp"
#include "sessions/revocation_list.hpp"

namespace quorvane::cli::serve {

/// The port `serve` listens on when no --listen is given, on 127.0.0.1.
inline constexpr std::uint16_t kDefaultPort = 7390;

/// Where a listener accepts connections: a TCP address (127.0.0.1:PORT,
/// [::1]:PORT, or any other only with --insecure-remote) or a unix socket
/// (unix:PATH).
struct ListenAddress {
  enum class Kind { kTcp, kUnix };
  Kind kind = Kind::kTcp;
  std::string host;          ///< kTcp: the address as written, without brackets
  std::uint16_t port = 0;    ///< kTcp
  std::string path;          ///< kUnix

  friend bool operator==(const ListenAddress&, const ListenAddress&) = default;
};

/// How long /auth trusts the revocation list after its last sync, by default.
inline constexpr std::int64_t kDefaultStoreStaleSeconds = sessions::kDefaultStaleSeconds;

/// Limits on what a connection may send and how long it may take.
struct ServeLimits {
  std::size_t largest_head = std::size_t{16} * 1024;
  std::size_t largest_body = std::size_t{64} * 1024;
  std::chrono::milliseconds head_timeout{10'000};  ///< to read a request's head, from its first byte
  std::chrono::milliseconds idle_timeout{60'000};  ///< between requests on a kept-alive connection
  std::chrono::milliseconds drain_timeout{10'000};  ///< after SIGTERM, for the requests in flight
  std::size_t max_connections = 4096;
  /// Threads that answer the requests waiting on the store (/token,
  /// /revoke, /issue), and how many such requests may wait for one; past
  /// that they are answered 503 at once.
  std::size_t store_workers = 4;
  std::size_t store_queue = 256;

  friend bool operator==(const ServeLimits&, const ServeLimits&) = default;
};

/// What the HTTP server is told: where it listens, who may issue, and
/// its limits.
struct HttpConfig {
  std::vector<ListenAddress> listen{};  ///< never empty once read: 127.0.0.1:kDefaultPort by default
  bool insecure_remote = false;         ///< a TCP listener on a non-loopback address is allowed
  std::optional<std::string> socket_group{};    ///< the group of the unix sockets made
  std::optional<ListenAddress> issue_listen{};  ///< unix only: serves POST /issue and POST /revoke, nothing else
  std::vector<uid_t> issue_uids{};              ///< the peers /issue answers
  std::optional<std::string> access_log{};      ///< a file to append to, or "-" for standard error
  ServeLimits limits{};

  friend bool operator==(const HttpConfig&, const HttpConfig&) = default;
};

/// What every token must satisfy at serve; query parameters of /auth narrow
/// it further. And the cache of the tokens verified.
struct AuthConfig {
  std::optional<std::string> iss{};
  std::vector<std::string> aud{};
  std::int64_t leeway = 0;

  bool claims_header = false;           ///< X-Auth-Claims on /auth answers
  std::size_t cache_entries = 100'000;  ///< 0 turns the verified-token cache off
  std::size_t cache_bytes = std::size_t{64} << 20;

  friend bool operator==(const AuthConfig&, const AuthConfig&) = default;
};

/// The keys: the key setting (sign and verify) unless --jwks names sets
/// (verify only).
struct KeysConfig {
  std::vector<KeySetSource> jwks{};
  std::optional<std::string> jwks_ca{};

  friend bool operator==(const KeysConfig&, const KeysConfig&) = default;
};

/// The store, and how long /auth trusts what it last heard of it.
struct StoreConfig {
  /// --store as given; without it QUORVANE_STORE, else the state
  /// directory's store.sqlite, else none (stateless), as start-up finds them.
  std::optional<std::string> store{};
  /// Seconds /auth trusts the revocation list after its last sync with the store.
  std::int64_t store_stale = kDefaultStoreStaleSeconds;

  friend bool operator==(const StoreConfig&, const StoreConfig&) = default;
};

/// Everything `serve` is told on its command line: the configs of its
/// parts, each handed to the part it is for (the server its HttpConfig,
/// the key state its KeysConfig, the authenticator its AuthConfig), which
/// reads it where it is, so that a change seen by one is seen by all.
struct ServeSettings : HttpConfig, AuthConfig, KeysConfig, StoreConfig {
  friend bool operator==(const ServeSettings&, const ServeSettings&) = default;
};

}  // namespace quorvane::cli::serve
