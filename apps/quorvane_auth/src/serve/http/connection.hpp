#pragma once

// Part of http_server.cpp, included there alone (through its listener): a
// connection, whose requests are read, answered (on a store thread when
// they wait on the store) and written, and its close. The unit's own
// internals, in an unnamed namespace.

#include "http/server_impl.hpp"

namespace quorvane::cli::serve {

namespace {

using ServerImpl = HttpServer::Impl;

// A request's answer as the handler gave it, or the server's own when the
// handler failed.
struct Handled {
  Answer answer;
  bool fault = false;
};

template <typename Protocol>
class Connection final : public ConnectionControl,
                         public ClientProbe,
                         public std::enable_shared_from_this<Connection<Protocol>> {
 public:
  using Socket = typename Protocol::socket;

  Connection(std::shared_ptr<ServerImpl> server, Socket socket, Peer peer)
      : server_(std::move(server)), fd_(socket.native_handle()), stream_(std::move(socket)), peer_(std::move(peer)) {
    peer_.client = this;
    server_->metrics.connection_opened();
  }
  ~Connection() override {
    server_->metrics.connection_closed();
    server_->forget(this);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  [[nodiscard]] asio::any_io_executor executor() override { return stream_.get_executor(); }

  void start() {
    // The first request's head is timed from the accept.
    next_request(true);
  }

  // A connection whose next request is in its socket, or read from it and
  // on its way to this strand, is not idle: the request has arrived, and is
  // read and answered before the connection closes. Otherwise the read
  // under way is cancelled, and ends (closing the connection) with nothing,
  // or with the bytes it has already taken.
  void close_if_idle() override {
    if (phase_ == Phase::kClosing) return close_now();
    const bool between_requests = phase_ == Phase::kWaiting || (phase_ == Phase::kReading && !request_begun_);
    if (!between_requests || unread_of(fd_).bytes) return;
    beast::error_code ignored;
    (void)stream_.socket().cancel(ignored);
  }
  void close_now() override {
    phase_ = Phase::kClosed;
    closed_.store(true, std::memory_order_release);
    beast::error_code ignored;
    (void)stream_.socket().shutdown(asio::socket_base::shutdown_both, ignored);
    // A store thread may be looking at the descriptor: it is closed when
    // that thread's answer comes back, never reused under it.
    if (!deferred_) stream_.close();
  }

  // On a store thread, while the connection waits for the answer and
  // leaves its socket alone.
  [[nodiscard]] bool client_gone() const noexcept override {
    return closed_.load(std::memory_order_acquire) || unread_of(fd_).ended;
  }

 private:
  enum class Phase { kWaiting, kReading, kAnswering, kClosing, kClosed };

  void next_request(bool first) {
    if (phase_ == Phase::kClosed || (!first && server_->is_stopping() && !more_arrived())) return close_now();
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(server_->limits.largest_head, UINT32_MAX)));
    parser_->body_limit(server_->limits.largest_body);
    request_begun_ = buffer_.size() > 0;
    head_size_ = 0;
    head_folded_ = false;
    head_ended_line_ = false;
    if (first || request_begun_) {
      phase_ = Phase::kReading;
      stream_.expires_after(server_->limits.head_timeout);
      return parse();
    }
    phase_ = Phase::kWaiting;
    stream_.expires_after(server_->limits.idle_timeout);
    read_more();
  }

  void read_more() {
    stream_.async_read_some(buffer_.prepare(kReadSize),
                            [self = this->shared_from_this()](beast::error_code error, std::size_t size) {
                              self->buffer_.commit(size);
                              self->on_read(error, size);
                            });
  }

  void on_read(beast::error_code error, std::size_t size) {
    if (phase_ == Phase::kClosed) return;
    // A timeout, the client gone or the server closing: no answer.
    if (error) return close_now();
    if (phase_ == Phase::kWaiting) {
      // A request's first bytes: its head now has head_timeout to arrive.
      phase_ = Phase::kReading;
      stream_.expires_after(server_->limits.head_timeout);
    }
    if (size > 0) request_begun_ = true;
    parse();
  }

  void parse() {
    try {
      parse_buffered();
    } catch (const std::exception& failure) {
      // Out of memory, most likely: this connection ends, the server goes on.
      log_line(std::string("Error: reading a request failed: ") + failure.what());
      close_now();
    }
  }

  // Counts the next `size` bytes of the buffer, which the parser took as
  // part of the head, and looks in them for a folded line, which may begin
  // in one part and go on in the next.
  void take_head_part(std::size_t size) {
    const std::string_view part(static_cast<const char*>(buffer_.data().data()), size);
    if (part.empty()) return;
    head_size_ += size;
    head_folded_ =
        head_folded_ || has_folded_line(part) || (head_ended_line_ && (part.front() == ' ' || part.front() == '\t'));
    head_ended_line_ = part.back() == '\n';
  }

  // Feeds what is buffered to the parser; answers a request read in full,
  // or reads more.
  void parse_buffered() {
    while (buffer_.size() > 0 && !parser_->is_done()) {
      const bool had_head = parser_->is_header_done();
      beast::error_code error;
      const std::size_t used = parser_->put(buffer_.data(), error);
      if (error == http::error::need_more) {
        if (!had_head) {
          // The parser takes a head's fields as they complete, and limits
          // only what it has not taken yet: the whole head is counted here.
          take_head_part(used);
          if (head_size_ + buffer_.size() > server_->limits.largest_head) return refuse(http::error::header_limit);
        }
        buffer_.consume(used);
        break;
      }
      if (error) return refuse(error);
      if (!had_head && parser_->is_header_done()) {
        take_head_part(used);
        buffer_.consume(used);
        if (head_size_ > server_->limits.largest_head) return refuse(http::error::header_limit);
        if (head_folded_ || ambiguous_length(parser_->get()) || badly_framed(parser_->get()))
          return refuse(http::error::bad_value);
        continue_due_ = expects_continue(parser_->get());
        // The body, if any, is read as it comes, within a time of its own.
        parser_->eager(true);
        stream_.expires_after(server_->limits.head_timeout);
        continue;
      }
      buffer_.consume(used);
      if (used == 0) break;
    }
    if (parser_->is_done()) return answer();
    if (continue_due_) return send_continue();
    read_more();
  }

  // The client waits for this before it sends the body; a head refused
  // (too large, badly framed) never gets it, and its body is never read.
  void send_continue() {
    continue_due_ = false;
    http::async_write(stream_, continue_,
                      [self = this->shared_from_this()](beast::error_code error, std::size_t /*size*/) {
                        if (error || self->phase_ == Phase::kClosed) return self->close_now();
                        self->read_more();
                      });
  }

  // Whether another request has arrived after the one answered: read into
  // the buffer, or waiting in the socket.
  [[nodiscard]] bool more_arrived() const noexcept { return buffer_.size() > 0 || unread_of(fd_).bytes; }

  void answer() {
    phase_ = Phase::kAnswering;
    stream_.expires_never();
    const Request& request = parser_->get();
    const auto began = Clock::now();
    const std::optional<Endpoint> bound =
        server_->store_pool != nullptr ? server_->handler.store_bound(request, peer_) : std::nullopt;
    if (!bound) return finish(handled_here(), began);

    // Answered on a store thread, and written from this strand again: the
    // threads that read requests never wait on the store.
    deferred_ = true;
    server_->metrics.store_work_began();
    bool queued = false;
    try {
      queued = server_->store_pool->try_post([self = this->shared_from_this(), began] {
        // A connection closed while its request waited (the stop's limit
        // passed) is not answered, and asks nothing of the store.
        Handled handled = self->closed_.load(std::memory_order_acquire) ? Handled{} : self->handled_here();
        const auto strand = self->executor();
        asio::post(strand, [self, began, handled = std::move(handled)]() mutable {
          self->deferred_ = false;
          self->server_->metrics.store_work_ended();
          if (self->phase_ == Phase::kClosed) return self->close_now();
          self->finish(std::move(handled), began);
        });
      });
    } catch (const std::exception& error) {
      log_line(std::string("Error: queueing a request for the store failed: ") + error.what());
    }
    if (queued) return;
    deferred_ = false;
    server_->metrics.store_work_ended();
    server_->metrics.count_store_busy();
    finish(Handled{server_->handler.store_busy(request, *bound), false}, began);
  }

  // The handler's answer to the request read; on a store thread, or here.
  Handled handled_here() {
    Handled handled;
    try {
      handled.answer = server_->handler.handle(parser_->get(), peer_);
    } catch (const std::exception& error) {
      log_line(std::string("Error: answering a request failed: ") + error.what());
      handled.fault = true;
    } catch (...) {
      log_line("Error: answering a request failed");
      handled.fault = true;
    }
    if (handled.fault) {
      handled.answer = Answer{plain_response(http::status::internal_server_error, "Internal Server Error\n"),
                              Endpoint::kOther, "internal_error"};
    }
    return handled;
  }

  void finish(Handled handled, Clock::time_point began) {
    // The client has gone: what it asked was not done, and nothing is said.
    if (handled.answer.unanswered) return close_now();
    const Request& request = parser_->get();
    // Stopping, the connection closes after the requests that have arrived.
    const bool keep_alive = !handled.fault && request.keep_alive() && (!server_->is_stopping() || more_arrived());
    record(request.method_string(), request.target(), handled.answer, began);
    const bool head_only = request.method() == http::verb::head;
    send(std::move(handled.answer.response), keep_alive, head_only);
  }

  // Answers a request that never reaches the handler, and closes.
  void refuse(beast::error_code error) {
    http::status status = http::status::bad_request;
    std::string_view text = "Bad Request\n";
    std::string_view outcome = "bad_request";
    if (error == http::error::header_limit) {
      status = http::status::request_header_fields_too_large;
      text = "Request Header Fields Too Large\n";
      outcome = "head_too_large";
    } else if (error == http::error::body_limit) {
      status = http::status::payload_too_large;
      text = "Payload Too Large\n";
      outcome = "body_too_large";
    }
    Answer answer{plain_response(status, text), Endpoint::kOther, outcome};
    if (parser_->is_header_done()) {
      record(parser_->get().method_string(), parser_->get().target(), answer, Clock::now());
    } else {
      record("-", "-", answer, Clock::now());
    }
    phase_ = Phase::kAnswering;
    send(std::move(answer.response), false, false);
  }

  void record(beast::string_view method, beast::string_view target, const Answer& answer, Clock::time_point began) {
    const auto latency = Clock::now() - began;
    const unsigned status = answer.response.result_int();
    server_->metrics.count_request(answer.endpoint, status, latency);
    if (server_->access_log != nullptr) {
      server_->access_log->record(std::chrono::system_clock::now(), peer_.address,
                                  std::string_view(method.data(), method.size()),
                                  std::string_view(target.data(), target.size()), status, latency, answer.outcome);
    }
  }

  void send(Response response, bool keep_alive, bool head_only) {
    response_ = std::move(response);
    response_.version(11);
    if (parser_->is_header_done() && parser_->get().version() == 10) response_.version(10);
    response_.keep_alive(keep_alive);
    // These have no body, and Beast refuses to frame one for them.
    const unsigned status = response_.result_int();
    if (status < 200 || status == 204 || status == 304) response_.body().clear();
    response_.prepare_payload();
    if (head_only) response_.body().clear();  // Content-Length stays that of the body a GET gets
    // Framed by Beast once, into one buffer: written as Beast's buffer
    // sequences, the answer's head was walked over again at every step of
    // the write, which took more of a cached /auth than the answer itself.
    written_.clear();
    http::serializer<false, http::string_body> serializer(response_);
    beast::error_code framing;
    while (!framing && !serializer.is_done()) {
      serializer.next(framing, [&](beast::error_code& /*error*/, const auto& buffers) {
        std::size_t size = 0;
        for (const auto buffer : beast::buffers_range_ref(buffers)) {
          written_.append(static_cast<const char*>(buffer.data()), buffer.size());
          size += buffer.size();
        }
        serializer.consume(size);
      });
    }
    if (framing) {
      log_line("Error: framing an answer failed: " + framing.message());
      return close_now();
    }
    stream_.expires_after(server_->limits.idle_timeout);
    asio::async_write(stream_, asio::buffer(written_),
                      [self = this->shared_from_this(), keep_alive](beast::error_code error, std::size_t /*size*/) {
                        if (error || self->phase_ == Phase::kClosed) return self->close_now();
                        self->response_ = {};
                        if (keep_alive) return self->next_request(false);
                        self->linger();
                      });
  }

  // Sends the end of the stream, and drops what the client still sends
  // until it closes too, for a short while.
  void linger() {
    phase_ = Phase::kClosing;
    beast::error_code ignored;
    (void)stream_.socket().shutdown(asio::socket_base::shutdown_send, ignored);
    buffer_.clear();
    stream_.expires_after(kLingerTime);
    drop_input();
  }
  void drop_input() {
    stream_.async_read_some(buffer_.prepare(kReadSize),
                            [self = this->shared_from_this()](beast::error_code error, std::size_t size) {
                              self->lingered_ += size;
                              self->buffer_.clear();
                              if (error || self->lingered_ >= kLingerBytes || self->phase_ == Phase::kClosed)
                                return self->close_now();
                              self->drop_input();
                            });
  }

  std::shared_ptr<ServerImpl> server_;
  int fd_;  ///< the socket's, for the looks that take nothing from it
  beast::basic_stream<Protocol, asio::any_io_executor> stream_;
  Peer peer_;
  http::response<http::empty_body> continue_{http::status::continue_, 11};
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Response response_;
  std::string written_;  ///< response_ framed, as it is written
  Phase phase_ = Phase::kReading;
  bool request_begun_ = false;
  bool continue_due_ = false;  ///< a 100 (Continue) is owed before the body is read
  bool deferred_ = false;      ///< the request is with a store thread
  std::atomic<bool> closed_{false};
  std::size_t lingered_ = 0;
  // The head read so far: its size, whether a line of it is folded, and
  // whether its last part ended a line.
  std::size_t head_size_ = 0;
  bool head_folded_ = false;
  bool head_ended_line_ = false;
};

}  // namespace

}  // namespace quorvane::cli::serve
