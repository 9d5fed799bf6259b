#pragma once

// Part of http_server.cpp, included there alone (through the server's other
// parts): the server's state that its listeners and connections share, and
// how its stop sees them.

#include "http/framing.hpp"

namespace quorvane::cli::serve {

// A connection as the server's stop sees it.
class ConnectionControl {
 public:
  virtual ~ConnectionControl() = default;
  /// The connection's strand.
  [[nodiscard]] virtual boost::asio::any_io_executor executor() = 0;
  /// On the connection's strand: closes it if no request is under way.
  virtual void close_if_idle() = 0;
  /// On the connection's strand: closes it.
  virtual void close_now() = 0;
};

class Listening {
 public:
  virtual ~Listening() = default;
  virtual void accept() = 0;
  /// Closes the acceptor on its strand and waits.
  virtual void close() = 0;
  [[nodiscard]] virtual std::string location() const = 0;
  [[nodiscard]] virtual std::uint16_t tcp_port() const { return 0; }
  virtual void remove_socket_file() noexcept {}
};

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  Impl(const HttpConfig& settings, asio::any_io_executor pool, RequestHandler& request_handler, Metrics& server_metrics,
       AccessLog* log)
      : limits(settings.limits),
        executor(std::move(pool)),
        handler(request_handler),
        metrics(server_metrics),
        access_log(log) {}

  // Adds a connection, unless there are as many as allowed: then it is
  // closed at once. A connection the system has accepted is a client
  // already, its request perhaps sent, so one that comes while the server
  // stops is added too (never reset); returns whether the server was
  // stopping when it was added, decided under the lock the stop sets that
  // under, so that it is closed when idle either by the stop or by itself.
  std::optional<bool> admit(ConnectionControl* connection, const std::shared_ptr<ConnectionControl>& owner) {
    const std::scoped_lock lock(mutex);
    if (connections.size() >= limits.max_connections) return std::nullopt;
    connections.emplace(connection, owner);
    return stopping.load(std::memory_order_relaxed);
  }
  void forget(ConnectionControl* connection) noexcept {
    {
      const std::scoped_lock lock(mutex);
      connections.erase(connection);
    }
    changed.notify_all();
  }

  [[nodiscard]] bool is_stopping() const noexcept { return stopping.load(std::memory_order_acquire); }

  void stop() noexcept;

  ServeLimits limits;
  /// The threads of the requests the handler says wait on the store; owned
  /// by the HttpServer, which outlives every connection.
  StorePool* store_pool = nullptr;
  asio::any_io_executor executor;
  RequestHandler& handler;
  Metrics& metrics;
  AccessLog* access_log;
  std::vector<std::shared_ptr<Listening>> listeners;

  mutable std::mutex mutex;
  std::condition_variable changed;
  std::unordered_map<ConnectionControl*, std::weak_ptr<ConnectionControl>> connections;
  std::atomic<bool> stopping{false};  ///< set under `mutex`, read without it
  bool stopped = false;
};

}  // namespace quorvane::cli::serve
