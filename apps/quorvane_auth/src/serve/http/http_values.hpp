#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::cli::serve {

/// What an Authorization header holds for us.
enum class BearerKind {
  kNone,       ///< another scheme: no credentials of ours
  kMalformed,  ///< the Bearer scheme, but not one space and a b64token after it
  kToken,
};

struct BearerCredentials {
  BearerKind kind = BearerKind::kNone;
  std::string_view token;  ///< kToken: borrowed from the header's value
};

/// Reads an Authorization header's value as RFC 6750 section 2.1 writes
/// it: "Bearer" in any case, one space, and a b64token (letters, digits,
/// "-._~+/", then any number of "=").
[[nodiscard]] BearerCredentials bearer_credentials(std::string_view value) noexcept;

/// One name=value pair of a query or of a form body.
struct FormField {
  std::string name;
  std::string value;
};

/// Reads application/x-www-form-urlencoded text (a query, or a POST /token
/// body): pairs separated by "&", each with an "=", "+" for a space and
/// "%" with two hex digits for any byte. None for anything else: an empty
/// pair, a pair without "=", an empty name, a "%" without two hex digits.
/// The empty text is no pairs.
[[nodiscard]] std::optional<std::vector<FormField>> read_form(std::string_view text);

/// Whether an If-None-Match value (a list of entity tags, or "*") names
/// `etag` under the weak comparison of RFC 9110 section 8.8.3.2. A list
/// that does not read names nothing.
[[nodiscard]] bool entity_tag_listed(std::string_view if_none_match, std::string_view etag) noexcept;

/// `text` as an X-Auth header's value: as it is when it is printable ASCII
/// that neither starts nor ends with a space (a proxy would trim those and
/// pass on another value), empty otherwise.
[[nodiscard]] std::string_view header_safe(std::string_view text) noexcept;

}  // namespace quorvane::cli::serve
