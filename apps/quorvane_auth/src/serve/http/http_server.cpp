/*
 * Binds the configured TCP and unix sockets, sets them accepting, and later winds the server down.
 * Binding is all or nothing: the store pool comes first, then the shared Impl, then each listener,
 * and one failure gives up the whole server. Connections enter the picture only once accepting
 * starts. Stopping closes the listeners, gives connections a limited time to finish, then forces
 * the rest closed and waits for the last to go. The connection map, guarded by Impl's mutex, is
 * what that wait watches.
 */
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

#include "http/listener.hpp"
#include "http/store_pool.hpp"
#include "serve/server_log.hpp"

namespace quorvane::cli::serve {

namespace {

std::expected<std::shared_ptr<Listening>, std::string> bind_tcp(ServerImpl& server, const ListenAddress& address) {
  // An IPv6 host gets brackets so that its colons stay apart from the port's: "::1" with port 8080
  // is shown as "[::1]:8080".
  const std::string shown = (address.host.find(':') != std::string::npos ? "[" + address.host + "]" : address.host) +
                            ":" + std::to_string(address.port);
  beast::error_code error;
  // Only a literal address parses here; a name such as "localhost" is refused, not resolved.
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
  // Each call above yields its error code, which is true on failure, so the chain ends at the
  // first step that fails and error still holds that step's reason.
  if (!listening) return std::unexpected("Cannot listen on " + shown + ": " + error.message());
  // Asked of the acceptor, not taken from the settings: with port 0 the system picks the port, and
  // only the bound socket knows it.
  listener->set_location("http://" + tcp_location(acceptor.local_endpoint(error)));
  return listener;
}

// Whether a server accepts on the unix socket at `path`.
bool answered(const std::string& path) {
  const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return true;  // cannot tell: keep the path
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The extra byte is the terminating NUL. It fits because bind_unix has already refused a path as
  // long as sun_path or longer.
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int result = 0;
  do {
    result = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address);  // NOLINT
  } while (result != 0 && errno == EINTR);
  // Only these two errors show that nobody listens. Any other, such as a denied permission, counts
  // as an answer, so the caller leaves the file alone. Decided before close, which may change
  // errno.
  const bool refused = result != 0 && (errno == ECONNREFUSED || errno == ENOENT);
  ::close(probe);
  return !refused;
}

// The order matters: a stale socket is removed before bind, which fails on an existing path, and
// the group is set before listen, so no client can connect while the file still has the wrong
// group.
std::expected<std::shared_ptr<Listening>, std::string> bind_unix(ServerImpl& server, const std::string& path,
                                                                 const std::optional<std::string>& group,
                                                                 bool issue_listener) {
  const std::string shown = "unix:" + path;
  // A path exactly as long as sun_path is refused too, as it leaves no room for the NUL.
  if (path.empty() || path.size() >= sizeof(sockaddr_un::sun_path))
    return std::unexpected("Cannot listen on " + shown + ": the path is empty or too long for a unix socket");
  struct stat status{};
  // lstat looks at the path itself: a symbolic link is refused as not a socket, even if it points
  // to one.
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
  // Looked up before the socket exists, so that an unknown group leaves no file to remove.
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
    // Under mask 0117 the socket is created with at most 0660. The umask belongs to the whole
    // process, hence it is changed for this one call and put back whether or not bind succeeds.
    bound = !acceptor.bind(endpoint, error);
    ::umask(previous);
  }
  if (!bound) return std::unexpected("Cannot listen on " + shown + ": " + error.message());
  // The owner given as -1 stays as it is; only the group changes.
  if (gid && ::chown(path.c_str(), static_cast<uid_t>(-1), *gid) != 0) {
    // The message is made before unlink, which could overwrite the errno it reports.
    const std::string failed = with_errno("Cannot give " + shown + " the group " + *group);
    ::unlink(path.c_str());
    return std::unexpected(failed);
  }
  // lstat is reached only once listen has succeeded, so error still tells of listen alone when it
  // is tested below.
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

// Blocks until the last connection is gone, so the executor must still be running on other
// threads: the closes posted here run there. A second call returns at once, even while the first
// is still waiting.
void HttpServer::Impl::stop() noexcept {
  try {
    {
      const std::scoped_lock lock(mutex);
      if (stopped) return;
      stopped = true;
      stopping.store(true, std::memory_order_release);
    }
    for (const auto& listener : listeners) listener->close();

    // Takes strong references under the lock and posts after releasing it. A connection already
    // being destroyed yields none from lock() and is passed over.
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
        // The task owns the connection, which thus lives until act has run. The strand was fetched
        // beforehand because the capture here empties the pointer.
        asio::post(strand, [connection = std::move(connection), act] { ((*connection).*act)(); });
      }
    };
    // Connections busy with a request are left to answer it; they close afterwards unless another
    // request has already arrived.
    each_connection(&ConnectionControl::close_if_idle);
    std::unique_lock lock(mutex);
    // The condition is tested before any waiting, so a server without connections stops
    // immediately. The lock is released below because each_connection takes the same mutex.
    if (!changed.wait_for(lock, limits.drain_timeout, [this] { return connections.empty(); })) {
      lock.unlock();
      log_line("Closing the connections whose requests were not answered in time");
      each_connection(&ConnectionControl::close_now);
      lock.lock();
      // No time limit here: a request still with a store thread holds its connection until that
      // thread is done.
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

// Nothing is accepted until start. Connections use the handler and the metrics for their requests,
// so both must outlive the server; access_log may be null, and then no lines are written.
std::expected<std::unique_ptr<HttpServer>, std::string> HttpServer::bind(const HttpConfig& settings,
                                                                         boost::asio::any_io_executor executor,
                                                                         RequestHandler& handler, Metrics& metrics,
                                                                         AccessLog* access_log) {
  auto pool = StorePool::start(settings.limits.store_workers, settings.limits.store_queue);
  if (!pool) return std::unexpected(std::move(pool.error()));
  auto impl = std::make_shared<Impl>(settings, std::move(executor), handler, metrics, access_log);
  // A plain pointer for the connections' use; ownership goes to the HttpServer below. A connection
  // that finds it null answers every request on its own strand.
  impl->store_pool = pool->get();
  // Keeps a bound listener, or hands back the error text; an empty result means success.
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
    // Covers the listeners bound before the failure; the one that failed is not in the list, and
    // bind_unix removes its own file.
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

// The index counts TCP listeners alone, in the order they were bound. A port of 0 skips the
// decrement: with a unix socket, then ports 8080 and 9090, index 1 gives 9090.
std::uint16_t HttpServer::tcp_port(std::size_t index) const {
  for (const auto& listener : impl_->listeners) {
    if (const auto port = listener->tcp_port(); port != 0 && index-- == 0) return port;
  }
  // Fewer TCP listeners than the index asks for.
  return 0;
}

void HttpServer::stop() noexcept { impl_->stop(); }

}  // namespace quorvane::cli::serve
