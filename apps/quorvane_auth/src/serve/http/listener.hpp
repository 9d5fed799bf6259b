#pragma once

// Part of http_server.cpp, included there alone: a listener, the
// connections it accepts, admitted or refused, and its close. The unit's
// own internals, in an unnamed namespace.

#include "http/connection.hpp"

namespace quorvane::cli::serve {

namespace {

template <typename Protocol>
class Listener final : public Listening, public std::enable_shared_from_this<Listener<Protocol>> {
 public:
  using Acceptor = asio::basic_socket_acceptor<Protocol, asio::any_io_executor>;

  Listener(ServerImpl& server, bool issue_listener)
      : server_(&server),
        strand_(asio::make_strand(server_->executor)),
        acceptor_(strand_),
        retry_(strand_),
        issue_listener_(issue_listener) {}

  Acceptor& acceptor() noexcept { return acceptor_; }
  void set_location(std::string location) { location_ = std::move(location); }
  void set_socket_file(std::string path, ino_t inode) {
    socket_path_ = std::move(path);
    socket_inode_ = inode;
  }

  void accept() override {
    acceptor_.async_accept(
        asio::any_io_executor(asio::make_strand(server_->executor)),
        [self = this->shared_from_this()](beast::error_code error, typename Protocol::socket socket) {
          self->on_accept(error, std::move(socket));
        });
  }

  void close() override {
    std::promise<void> closed;
    asio::post(strand_, [this, &closed] {
      // The connections the system has accepted and queued are clients
      // already, their requests perhaps sent: closing the listener would
      // reset them. They are taken, and answered or closed as the others.
      beast::error_code error;
      (void)acceptor_.non_blocking(true, error);
      for (std::size_t taken = 0; !error && taken < server_->limits.max_connections; ++taken) {
        typename Protocol::socket socket(asio::any_io_executor(asio::make_strand(server_->executor)));
        (void)acceptor_.accept(socket, error);
        if (!error) take(std::move(socket));
      }
      beast::error_code ignored;
      (void)acceptor_.close(ignored);
      retry_.cancel();
      closed.set_value();
    });
    closed.get_future().wait();
  }

  [[nodiscard]] std::string location() const override { return location_; }
  [[nodiscard]] std::uint16_t tcp_port() const override {
    if constexpr (std::is_same_v<Protocol, asio::ip::tcp>) {
      beast::error_code ignored;
      return acceptor_.local_endpoint(ignored).port();
    } else {
      return 0;
    }
  }

  void remove_socket_file() noexcept override {
    // Only the socket made here: another server may have taken the path since.
    struct stat status{};
    if (socket_path_.empty() || ::lstat(socket_path_.c_str(), &status) != 0) return;
    if (S_ISSOCK(status.st_mode) && status.st_ino == socket_inode_) ::unlink(socket_path_.c_str());
  }

 private:
  void on_accept(beast::error_code error, typename Protocol::socket socket) {
    // Accepted before the listener closed, and handed over after.
    if (!acceptor_.is_open()) {
      if (!error) take(std::move(socket));
      return;
    }
    if (error) {
      // Out of descriptors, most likely: pause, and accept again.
      log_line("Error: accepting a connection on " + location_ + " failed: " + error.message());
      retry_.expires_after(kAcceptRetry);
      retry_.async_wait([self = this->shared_from_this()](beast::error_code waited) {
        if (!waited && self->acceptor_.is_open()) self->accept();
      });
      return;
    }
    take(std::move(socket));
    accept();
  }

  void take(typename Protocol::socket socket) {
    try {
      serve(std::move(socket));
    } catch (const std::exception& failure) {
      // Out of memory, most likely: the connection is dropped, the listener goes on.
      log_line(std::string("Error: taking a connection on ") + location_ + " failed: " + failure.what());
    }
  }

  void serve(typename Protocol::socket socket) {
    Peer peer;
    peer.issue_listener = issue_listener_;
    if constexpr (std::is_same_v<Protocol, asio::ip::tcp>) {
      beast::error_code ignored;
      peer.address = tcp_location(socket.remote_endpoint(ignored));
      (void)socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    } else {
      peer.address = "unix";
      struct ucred credentials{};
      socklen_t size = sizeof credentials;
      if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0)
        peer.uid = credentials.uid;
    }
    auto connection =
        std::make_shared<Connection<Protocol>>(server_->shared_from_this(), std::move(socket), std::move(peer));
    // Beyond the limit, the connection is closed as soon as it is made:
    // accepting it keeps the backlog from filling with clients never served.
    const auto stopping = server_->admit(connection.get(), connection);
    if (!stopping) return;
    // One added while the server stops may come after the stop has closed
    // the idle connections: it is closed too unless its request is there.
    asio::post(connection->executor(), [connection, late = *stopping] {
      connection->start();
      if (late) connection->close_if_idle();
    });
  }

  ServerImpl* server_;  // outlives the accepting, which stop() ends
  asio::strand<asio::any_io_executor> strand_;
  Acceptor acceptor_;
  asio::steady_timer retry_;
  bool issue_listener_;
  std::string location_;
  std::string socket_path_;
  ino_t socket_inode_ = 0;
};

}  // namespace

}  // namespace quorvane::cli::serve
