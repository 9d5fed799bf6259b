#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "quorvane_auth/auth_error.hpp"
#include "quorvane_auth/jwk.hpp"

namespace quorvane::cli {

/// How long a key set's fetch may take and how much it may read. The
/// defaults are the program's; tests shorten the times.
struct FetchLimits {
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds total_timeout{10000};
  std::size_t largest_body = auth::kLargestKeySetSize;
};

/// Whether `location` (what --jwks names, after any ISSUER=) is a URL rather
/// than a file: it begins with a scheme and "://", such as "https://".
[[nodiscard]] bool is_url(std::string_view location) noexcept;

/// Why the URL may not be fetched, empty when it may: it must be a valid
/// absolute URL, https, or plain http to a loopback address written as one
/// (127.0.0.0/8 or [::1]), never to a host name, which anyone on the path
/// could answer for.
[[nodiscard]] std::string refused_url(std::string_view url);

/// The URL as messages show it: without a user name or password, and with
/// the characters that could drive a terminal escaped.
[[nodiscard]] std::string shown_url(std::string_view url);

/// The text the server at `url` answers with: over TLS 1.2 or later, the
/// server's certificate checked against the system's CA store, or against
/// the certificates in `ca_file` alone, and its host name against the URL's;
/// no redirect followed (a 3xx fails, naming its status), any status but 200
/// refused, at most limits.largest_body bytes read. A proxy of the
/// environment carries https, never plain http. Messages name the URL
/// (shown_url) and the failure, and never show what the server sent.
[[nodiscard]] std::expected<std::string, auth::AuthError> fetch_key_set(const std::string& url,
                                                                        const std::optional<std::string>& ca_file,
                                                                        const FetchLimits& limits = {});

/// A key set as its server sent it, with how long the server lets it be
/// kept: the max-age of its Cache-Control header, none when the header is
/// absent or its max-age unreadable.
struct FetchedKeySet {
  std::string text;
  std::optional<std::chrono::seconds> max_age;
};

/// fetch_key_set, with the answer's Cache-Control max-age; given up
/// within about a second once `stop` is requested.
[[nodiscard]] std::expected<FetchedKeySet, auth::AuthError> fetch_key_set_for_caching(
    const std::string& url, const std::optional<std::string>& ca_file, const FetchLimits& limits = {},
    std::stop_token stop = {});

/// The max-age that a Cache-Control value (RFC 9111 section 5.2; the values
/// of several headers joined by commas) gives: its max-age directive in
/// seconds (saturating), 0 for no-cache or no-store, which keep nothing,
/// and none when there is no max-age, or more than one, or its value is not
/// digits (quoted or not).
[[nodiscard]] std::optional<std::chrono::seconds> cache_control_max_age(std::string_view value) noexcept;

}  // namespace quorvane::cli
