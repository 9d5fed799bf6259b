#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "serve/access_log.hpp"
#include "serve/http_exchange.hpp"
#include "serve/metrics.hpp"
#include "serve/serve_settings.hpp"

namespace quorvane::cli::serve {

class StorePool;

/// The HTTP/1.1 server of `serve`: the listeners of the settings (and the
/// --issue-listen one), each connection on a strand of `executor`, one
/// request at a time, its answer from the handler.
///
/// What a connection may do: a request head of at most `largest_head`
/// bytes (else 431 and the connection closed), a body of at most
/// `largest_body` (else 413 and closed), each read within `head_timeout`
/// (counted from the accept for the first request, from its first byte for
/// the others), at most `idle_timeout` between requests, then it is closed
/// without an answer. A request the parser refuses, or one whose length is
/// ambiguous (two Content-Length fields, Transfer-Encoding beside
/// Content-Length or other than "chunked", a field folded over lines),
/// gets 400 and the connection closed, as does a Transfer-Encoding in
/// HTTP/1.0 and a Host missing from HTTP/1.1 or given twice. A client that
/// sends `Expect: 100-continue` gets 100 (Continue) before its body is
/// read. Answers go out in the order of the requests; HTTP/1.0 closes
/// unless the client asked to keep alive.
///
/// A request the handler calls store-bound is answered on threads of the
/// server's own (`store_workers` of them), so that a slow store never
/// holds the threads that read and answer the others; at most
/// `store_queue` such requests wait for those threads, and past that one
/// gets the handler's store_busy answer (503) at once.
/// Beyond `max_connections`, a new connection is accepted and closed at
/// once, so that the backlog never fills with clients no one serves.
class HttpServer {
 public:
  /// Binds every listener, or fails with the line start-up reports. A unix
  /// socket is made under umask 0117 and given the group --socket-group
  /// names; a path that exists is removed only when it is a socket that
  /// nobody accepts on. `access_log` may be null; the others are borrowed
  /// for the server's lifetime.
  [[nodiscard]] static std::expected<std::unique_ptr<HttpServer>, std::string> bind(
      const HttpConfig& settings, boost::asio::any_io_executor executor, RequestHandler& handler, Metrics& metrics,
      AccessLog* access_log);

  /// Stops the server as stop() does.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  /// Starts accepting on every listener.
  void start();

  /// Where the listeners are, one text each as start-up shows them:
  /// "http://127.0.0.1:7390", "http://[::1]:7390", "unix:/run/x.sock".
  [[nodiscard]] std::vector<std::string> locations() const;
  /// The port the TCP listener number `index` (among the TCP ones, in the
  /// order given) is bound to: the one chosen by the system for port 0.
  [[nodiscard]] std::uint16_t tcp_port(std::size_t index) const;

  /// Stops accepting, closes the idle connections, waits up to
  /// `drain_timeout` for the requests in flight, and those that have
  /// arrived in a connection's socket, to be answered, then closes what is
  /// left and waits for every connection to end. Removes the unix
  /// sockets it made. Call from outside the executor's threads; once.
  void stop() noexcept;

  struct Impl;  ///< the listeners and connections, shared with them

 private:
  HttpServer(std::shared_ptr<Impl> impl, std::unique_ptr<StorePool> store_pool) noexcept;
  std::unique_ptr<StorePool> store_pool_;  ///< destroyed last: its work holds connections
  std::shared_ptr<Impl> impl_;
};

}  // namespace quorvane::cli::serve
