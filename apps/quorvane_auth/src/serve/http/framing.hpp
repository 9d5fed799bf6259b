#pragma once

// Part of http_server.cpp, included there alone (through the server's other
// parts): the limits of reading, and what a request's head is checked for
// before it is answered. The unit's own internals, in an unnamed namespace,
// in a file of their own so that no room of the server runs past a few
// hundred lines.

#include "serve/http_server.hpp"

#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "http/store_pool.hpp"
#include "serve/server_log.hpp"

namespace quorvane::cli::serve {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using Clock = std::chrono::steady_clock;

// What one read asks for: a whole request head of common size, or many
// small pipelined requests at once.
constexpr std::size_t kReadSize = std::size_t{16} * 1024;
// After an answer that closes, what the client still sends is read and
// dropped for this long (and at most kLingerBytes), so that closing with
// unread bytes does not reset the connection before the client has read
// the answer.
constexpr std::chrono::seconds kLingerTime{2};
constexpr std::size_t kLingerBytes = std::size_t{64} * 1024;
// After a failed accept (no descriptors left), the pause before the next.
constexpr std::chrono::milliseconds kAcceptRetry{50};

std::string with_errno(const std::string& what) { return what + ": " + std::strerror(errno); }

std::string tcp_location(const asio::ip::tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return host + ":" + std::to_string(endpoint.port());
}

// A fixed answer of the server's own, when a request never reaches the
// handler.
Response plain_response(http::status status, std::string_view text) {
  Response response{status, 11};
  response.set(http::field::content_type, "text/plain");
  response.body() = text;
  return response;
}

// Why a parsed head is refused although the parser took it: whatever
// leaves its body's length open to two readings. The parser already
// refuses a Transfer-Encoding after a Content-Length and the other way
// round when the coding is chunked, and two Content-Length fields whose
// values differ; the rest is checked here.
bool ambiguous_length(const Request& request) {
  const auto lengths = request.count(http::field::content_length);
  const auto codings = request.count(http::field::transfer_encoding);
  if (lengths > 1 || codings > 1 || (lengths == 1 && codings == 1)) return true;
  if (lengths == 1 && request[http::field::content_length].find(',') != beast::string_view::npos) return true;
  return codings == 1 && !beast::iequals(request[http::field::transfer_encoding], "chunked");
}

// Whether a head the parser took leaves its framing open to doubt all
// the same: a Transfer-Encoding in HTTP/1.0, which a recipient of 1.0 may
// not read as this server does (RFC 9112 section 6.1), and a Host missing
// from HTTP/1.1 or given twice, which leaves open whom the request is for
// (section 3.2).
bool badly_framed(const Request& request) {
  if (request.version() < 11 && request.count(http::field::transfer_encoding) > 0) return true;
  const auto hosts = request.count(http::field::host);
  return hosts > 1 || (hosts == 0 && request.version() >= 11);
}

// Whether the client waits for a 100 (Continue) before it sends the body
// (RFC 9110 section 10.1.1); an HTTP/1.0 client does not know of it.
bool expects_continue(const Request& request) {
  return request.version() >= 11 && beast::iequals(request[http::field::expect], "100-continue");
}

// What the socket `fd` holds unread now, looked at without waiting or
// taking anything: bytes, and whether the peer's sending has ended (a
// close, or a half-close) or the socket failed.
struct Unread {
  bool bytes = false;
  bool ended = false;
};

Unread unread_of(int fd) noexcept {
  pollfd probe{fd, POLLIN | POLLRDHUP, 0};
  int ready = 0;
  do {
    ready = ::poll(&probe, 1, 0);
  } while (ready < 0 && errno == EINTR);
  Unread unread;
  if (ready <= 0) return unread;
  unread.ended = (probe.revents & (POLLHUP | POLLERR | POLLNVAL | POLLRDHUP)) != 0;
  if ((probe.revents & POLLIN) != 0) {
    char byte = 0;
    const ssize_t got = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    unread.bytes = got > 0;
    unread.ended = unread.ended || got == 0;
  }
  return unread;
}

// Whether the raw head holds a field folded over lines (a line that starts
// with a space or a tab), which the parser would join into one value.
bool has_folded_line(std::string_view head) {
  return head.find("\n ") != std::string_view::npos || head.find("\n\t") != std::string_view::npos;
}

}  // namespace

}  // namespace quorvane::cli::serve
