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
  Impl(const ServeSettings& settings, asio::any_io_executor pool, RequestHandler& request_handler,
       Metrics& server_metrics, AccessLog* log)
      : limits(settings.limits),
        executor(std::move(pool)),
        handler(request_handler),
        metrics(server_metrics),
        access_log(log) {}

  // Adds a connection, unless there are as many as allowed or the server
  // stops; then it is closed at once. A `late` one, accepted by the system
  // before the stop, is added while the server stops too.
  bool admit(ConnectionControl* connection, const std::shared_ptr<ConnectionControl>& owner, bool late) {
    const std::scoped_lock lock(mutex);
    if ((stopping && !late) || connections.size() >= limits.max_connections) return false;
    connections.emplace(connection, owner);
    return true;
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
        if (!error) take(std::move(socket), true);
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
      if (!error) take(std::move(socket), true);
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
    take(std::move(socket), false);
    accept();
  }

  void take(typename Protocol::socket socket, bool late) {
    try {
      serve(std::move(socket), late);
    } catch (const std::exception& failure) {
      // Out of memory, most likely: the connection is dropped, the listener goes on.
      log_line(std::string("Error: taking a connection on ") + location_ + " failed: " + failure.what());
    }
  }

  void serve(typename Protocol::socket socket, bool late) {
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
    if (!server_->admit(connection.get(), connection, late)) return;
    // A late one may come after the stop has closed the idle connections:
    // it is closed too unless its request is there.
    asio::post(connection->executor(), [connection, late] {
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

namespace {

std::expected<std::shared_ptr<Listening>, std::string> bind_tcp(ServerImpl& server, const ListenAddress& address) {
  const std::string shown = (address.host.find(':') != std::string::npos ? "[" + address.host + "]" : address.host) +
                            ":" + std::to_string(address.port);
  beast::error_code error;
  const auto ip = asio::ip::make_address(address.host, error);
  if (error) return std::unexpected("Cannot listen on " + shown + ": not an IP address");
  const asio::ip::tcp::endpoint endpoint(ip, address.port);
  auto listener = std::make_shared<Listener<asio::ip::tcp>>(server, false);
  auto& acceptor = listener->acceptor();
  // An IPv6 listener takes IPv6 alone, leaving 127.0.0.1 to a listener of its own.
  const bool listening = !acceptor.open(endpoint.protocol(), error) &&
                         !acceptor.set_option(asio::socket_base::reuse_address(true), error) &&
                         (!ip.is_v6() || !acceptor.set_option(asio::ip::v6_only(true), error)) &&
                         !acceptor.bind(endpoint, error) &&
                         !acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (!listening) return std::unexpected("Cannot listen on " + shown + ": " + error.message());
  listener->set_location("http://" + tcp_location(acceptor.local_endpoint(error)));
  return listener;
}

// Whether a server accepts on the unix socket at `path`.
bool answered(const std::string& path) {
  const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return true;  // cannot tell: keep the path
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int result = 0;
  do {
    result = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address);  // NOLINT
  } while (result != 0 && errno == EINTR);
  const bool refused = result != 0 && (errno == ECONNREFUSED || errno == ENOENT);
  ::close(probe);
  return !refused;
}

std::expected<std::shared_ptr<Listening>, std::string> bind_unix(ServerImpl& server, const std::string& path,
                                                                 const std::optional<std::string>& group,
                                                                 bool issue_listener) {
  const std::string shown = "unix:" + path;
  if (path.empty() || path.size() >= sizeof(sockaddr_un::sun_path))
    return std::unexpected("Cannot listen on " + shown + ": the path is empty or too long for a unix socket");
  struct stat status{};
  if (::lstat(path.c_str(), &status) == 0) {
    if (!S_ISSOCK(status.st_mode))
      return std::unexpected("Cannot listen on " + shown + ": the path exists and is not a socket");
    if (answered(path)) return std::unexpected("Cannot listen on " + shown + ": a server answers on it");
    // A socket left behind by a server that is gone.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      return std::unexpected(with_errno("Cannot remove the stale socket " + shown));
  } else if (errno != ENOENT) {
    return std::unexpected(with_errno("Cannot listen on " + shown));
  }

  std::optional<gid_t> gid;
  if (group) {
    std::vector<char> scratch(std::size_t{16} * 1024);
    struct group entry{};
    struct group* found = nullptr;
    if (::getgrnam_r(group->c_str(), &entry, scratch.data(), scratch.size(), &found) != 0 || found == nullptr)
      return std::unexpected("Cannot listen on " + shown + ": no group named " + *group);
    gid = found->gr_gid;
  }

  auto listener = std::make_shared<Listener<asio::local::stream_protocol>>(server, issue_listener);
  auto& acceptor = listener->acceptor();
  beast::error_code error;
  const asio::local::stream_protocol::endpoint endpoint(path);
  bool bound = false;
  if (!acceptor.open(endpoint.protocol(), error)) {
    // Read and write for the owner and the group alone, from the moment
    // the socket exists.
    const mode_t previous = ::umask(0117);
    bound = !acceptor.bind(endpoint, error);
    ::umask(previous);
  }
  if (!bound) return std::unexpected("Cannot listen on " + shown + ": " + error.message());
  if (gid && ::chown(path.c_str(), static_cast<uid_t>(-1), *gid) != 0) {
    const std::string failed = with_errno("Cannot give " + shown + " the group " + *group);
    ::unlink(path.c_str());
    return std::unexpected(failed);
  }
  if (!acceptor.listen(asio::socket_base::max_listen_connections, error) && ::lstat(path.c_str(), &status) == 0) {
    listener->set_socket_file(path, status.st_ino);
  }
  if (error) {
    ::unlink(path.c_str());
    return std::unexpected("Cannot listen on " + shown + ": " + error.message());
  }
  listener->set_location(shown);
  return listener;
}

}  // namespace

void HttpServer::Impl::stop() noexcept {
  try {
    {
      const std::scoped_lock lock(mutex);
      if (stopped) return;
      stopped = true;
      stopping.store(true, std::memory_order_release);
    }
    for (const auto& listener : listeners) listener->close();

    const auto each_connection = [this](void (ConnectionControl::*act)()) {
      std::vector<std::shared_ptr<ConnectionControl>> live;
      {
        const std::scoped_lock lock(mutex);
        for (const auto& [pointer, connection] : connections) {
          if (auto owner = connection.lock()) live.push_back(std::move(owner));
        }
      }
      for (auto& connection : live) {
        // On the connection's strand, as everything else of it runs.
        const auto strand = connection->executor();
        asio::post(strand, [connection = std::move(connection), act] { ((*connection).*act)(); });
      }
    };
    each_connection(&ConnectionControl::close_if_idle);
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, limits.drain_timeout, [this] { return connections.empty(); })) {
      lock.unlock();
      log_line("Closing the connections whose requests were not answered in time");
      each_connection(&ConnectionControl::close_now);
      lock.lock();
      changed.wait(lock, [this] { return connections.empty(); });
    }
    lock.unlock();
    for (const auto& listener : listeners) listener->remove_socket_file();
  } catch (...) {  // NOLINT(bugprone-empty-catch): a lock or a post that fails leaves nothing to do but end
  }
}

HttpServer::HttpServer(std::shared_ptr<Impl> impl, std::unique_ptr<StorePool> store_pool) noexcept
    : store_pool_(std::move(store_pool)), impl_(std::move(impl)) {}

// The connections end before the store's threads stop: each piece of work
// queued holds a connection, which waits for it.
HttpServer::~HttpServer() {
  if (impl_) impl_->stop();
}

std::expected<std::unique_ptr<HttpServer>, std::string> HttpServer::bind(const ServeSettings& settings,
                                                                         boost::asio::any_io_executor executor,
                                                                         RequestHandler& handler, Metrics& metrics,
                                                                         AccessLog* access_log) {
  auto pool = StorePool::start(settings.limits.store_workers, settings.limits.store_queue);
  if (!pool) return std::unexpected(std::move(pool.error()));
  auto impl = std::make_shared<Impl>(settings, std::move(executor), handler, metrics, access_log);
  impl->store_pool = pool->get();
  const auto add = [&](std::expected<std::shared_ptr<Listening>, std::string> listener) -> std::optional<std::string> {
    if (!listener) return std::move(listener.error());
    impl->listeners.push_back(std::move(*listener));
    return std::nullopt;
  };
  std::optional<std::string> failed;
  for (const ListenAddress& address : settings.listen) {
    failed = address.kind == ListenAddress::Kind::kTcp
                 ? add(bind_tcp(*impl, address))
                 : add(bind_unix(*impl, address.path, settings.socket_group, false));
    if (failed) break;
  }
  if (!failed && settings.issue_listen)
    failed = add(bind_unix(*impl, settings.issue_listen->path, settings.socket_group, true));
  if (failed) {
    for (const auto& listener : impl->listeners) listener->remove_socket_file();
    return std::unexpected(std::move(*failed));
  }
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl), std::move(*pool)));
}

void HttpServer::start() {
  for (const auto& listener : impl_->listeners) listener->accept();
}

std::vector<std::string> HttpServer::locations() const {
  std::vector<std::string> where;
  where.reserve(impl_->listeners.size());
  for (const auto& listener : impl_->listeners) where.push_back(listener->location());
  return where;
}

std::uint16_t HttpServer::tcp_port(std::size_t index) const {
  for (const auto& listener : impl_->listeners) {
    if (const auto port = listener->tcp_port(); port != 0 && index-- == 0) return port;
  }
  return 0;
}

void HttpServer::stop() noexcept { impl_->stop(); }

}  // namespace quorvane::cli::serve
