#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace quorvane::cli::serve {

namespace http = boost::beast::http;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

/// The endpoints, as metrics count them.
enum class Endpoint { kAuth, kJwks, kToken, kRevoke, kIssue, kHealth, kMetrics, kOther };
inline constexpr std::size_t kEndpointCount = 8;

/// The endpoint's label in metrics: "auth", "jwks", "token", "revoke",
/// "issue", "healthz", "metrics" or "other".
[[nodiscard]] constexpr std::string_view to_string(Endpoint endpoint) noexcept {
  switch (endpoint) {
    case Endpoint::kAuth: return "auth";
    case Endpoint::kJwks: return "jwks";
    case Endpoint::kToken: return "token";
    case Endpoint::kRevoke: return "revoke";
    case Endpoint::kIssue: return "issue";
    case Endpoint::kHealth: return "healthz";
    case Endpoint::kMetrics: return "metrics";
    case Endpoint::kOther: return "other";
  }
  return "other";
}

/// Who sent a request.
struct Peer {
  std::string address;          ///< "127.0.0.1:40312", "[::1]:40312", or "unix" for a unix socket
  std::optional<uid_t> uid{};   ///< a unix socket's peer (SO_PEERCRED)
  bool issue_listener = false;  ///< accepted on --issue-listen, which serves /issue and /revoke alone
};

/// A request's answer, and what the server records of it.
struct Answer {
  Response response;
  Endpoint endpoint = Endpoint::kOther;
  /// For the access log: "ok", a verification failure's code (such as
  /// "expired", see auth::to_string(JwtErrorCode)), "missing_token",
  /// "bad_request", "not_found", ... Never anything a client sent.
  std::string_view outcome = "ok";
};

/// Answers requests, from any number of threads at once. The server has
/// read the whole request within its limits; it sets Content-Length and the
/// connection's keep-alive, and writes the answer. An answer is never 5xx
/// for anything a client sent.
class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  [[nodiscard]] virtual Answer handle(const Request& request, const Peer& peer) = 0;
};

}  // namespace quorvane::cli::serve
