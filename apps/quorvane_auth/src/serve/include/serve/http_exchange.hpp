#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace quorvane::cli::serve {

namespace http = boost::beast::http;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

/// The endpoints, as metrics count them and label them: one row each, from
/// which the enum, its count and its labels follow.
#define QUORVANE_SERVE_ENDPOINTS(ROW) \
  ROW(kAuth, "auth")                  \
  ROW(kJwks, "jwks")                  \
  ROW(kToken, "token")                \
  ROW(kRevoke, "revoke")              \
  ROW(kIssue, "issue")                \
  ROW(kHealth, "healthz")             \
  ROW(kMetrics, "metrics")            \
  ROW(kOther, "other")

#define QUORVANE_SERVE_ENDPOINT_VALUE(value, label) value,
enum class Endpoint { QUORVANE_SERVE_ENDPOINTS(QUORVANE_SERVE_ENDPOINT_VALUE) };
#undef QUORVANE_SERVE_ENDPOINT_VALUE

#define QUORVANE_SERVE_ENDPOINT_LABEL(value, label) std::string_view(label),
inline constexpr std::array kEndpointLabels{QUORVANE_SERVE_ENDPOINTS(QUORVANE_SERVE_ENDPOINT_LABEL)};
#undef QUORVANE_SERVE_ENDPOINT_LABEL
inline constexpr std::size_t kEndpointCount = kEndpointLabels.size();

/// The endpoint's label in metrics: "auth", "jwks", "token", "revoke",
/// "issue", "healthz", "metrics" or "other".
[[nodiscard]] constexpr std::string_view to_string(Endpoint endpoint) noexcept {
  const auto index = static_cast<std::size_t>(endpoint);
  return index < kEndpointCount ? kEndpointLabels[index] : kEndpointLabels[kEndpointCount - 1];
}

/// Every final status serve answers with (a 100 Continue is no answer), and
/// so every status metrics count by its number; one sent but missing here
/// would be counted as "other".
inline constexpr std::array<unsigned, 11> kAnswerStatuses{200, 304, 400, 401, 403, 404, 405, 413, 431, 500, 503};

/// Asks whether the client that sent the request being answered is still
/// there to read the answer.
class ClientProbe {
 public:
  virtual ~ClientProbe() = default;
  /// True once the client has closed its connection or shut down its
  /// sending side: either way it reads no answer, and a half-close is taken
  /// as a close (RFC 9112 section 9.6). Looks at the socket without
  /// waiting and without taking anything from it.
  [[nodiscard]] virtual bool client_gone() const noexcept = 0;
};

/// Who sent a request.
struct Peer {
  std::string address;          ///< "127.0.0.1:40312", "[::1]:40312", or "unix" for a unix socket
  std::optional<uid_t> uid{};   ///< a unix socket's peer (SO_PEERCRED)
  bool issue_listener = false;  ///< accepted on --issue-listen, which serves /issue and /revoke alone
  /// The connection, while it waits for this request's answer; null when
  /// nothing can tell (a test's own call).
  const ClientProbe* client = nullptr;
};

/// A request's answer, and what the server records of it.
struct Answer {
  Response response;
  Endpoint endpoint = Endpoint::kOther;
  /// For the access log: "ok", a verification failure's code (such as
  /// "expired", see auth::to_string(JwtErrorCode)), "missing_token",
  /// "bad_request", "not_found", ... Never anything a client sent.
  std::string_view outcome = "ok";
  /// Nothing is written and the connection is closed: the client has gone,
  /// and what the request asked was not done.
  bool unanswered = false;
};

/// Answers requests, from any number of threads at once. The server has
/// read the whole request within its limits; it sets Content-Length and the
/// connection's keep-alive, and writes the answer. An answer is never 5xx
/// for anything a client sent.
class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  [[nodiscard]] virtual Answer handle(const Request& request, const Peer& peer) = 0;

  /// The endpoint of a request whose answer may wait on the store, which
  /// the server then has answered on the store's threads, away from the
  /// others; none for a request answered where it was read.
  [[nodiscard]] virtual std::optional<Endpoint> store_bound(const Request& /*request*/, const Peer& /*peer*/) const {
    return std::nullopt;
  }

  /// The answer to a request of `endpoint` when the store's queue is full:
  /// 503, with Retry-After.
  [[nodiscard]] virtual Answer store_busy(const Request& request, Endpoint endpoint) const {
    Answer answer;
    answer.response.result(http::status::service_unavailable);
    answer.response.version(request.version());
    answer.response.set(http::field::content_type, "text/plain");
    answer.response.set(http::field::retry_after, "1");
    answer.response.body() = "Service Unavailable\n";
    answer.endpoint = endpoint;
    answer.outcome = "store_busy";
    return answer;
  }
};

}  // namespace quorvane::cli::serve
