#include "serve/key_state.hpp"

#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "key_set_loading.hpp"
#include "quorvane_auth/codec.hpp"
#include "serve/server_log.hpp"

namespace quorvane::cli::serve {

namespace {

using TimePoint = std::chrono::steady_clock::time_point;

// What stat(2) tells of a key file: a rename over it (`keys rotate`), a
// rewrite in place or a touch changes at least one of these. A file that
// is not there has its errno alone.
struct FileStamp {
  int error = 0;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  friend bool operator==(const FileStamp& a, const FileStamp& b) noexcept {
    const auto same = [](const timespec& x, const timespec& y) {
      return x.tv_sec == y.tv_sec && x.tv_nsec == y.tv_nsec;
    };
    return a.error == b.error && a.device == b.device && a.inode == b.inode && a.size == b.size &&
           same(a.modified, b.modified) && same(a.changed, b.changed);
  }
};

FileStamp stamp_of(const std::string& path) noexcept {
  struct stat status{};
  if (::stat(path.c_str(), &status) != 0) return FileStamp{.error = errno};
  return FileStamp{0, status.st_dev, status.st_ino, status.st_size, status.st_mtim, status.st_ctim};
}

// A strong ETag: the first 128 bits of the SHA-256 of the set, in base64url.
std::string etag_of(const std::string& json) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(json.data()), json.size());
  constexpr std::size_t kBytes = 16;
  std::string etag(1, '"');
  auth::encode_base64url({reinterpret_cast<const char*>(digest.data()), kBytes}, etag);
  etag.push_back('"');
  return etag;
}

std::string seconds_text(std::chrono::seconds time) { return std::to_string(time.count()) + " s"; }

}  // namespace

// One place keys come from: the key setting's file (or value), or one set
// that --jwks names.
struct KeySetState {
  KeySetSource source;
  bool watched = false;  ///< a file, looked at for changes
  FileStamp stamp;
  /// The keys in use; none once a remote set was dropped.
  std::optional<std::vector<auth::Jwk>> keys;
  std::string text;  ///< a remote set's text as last fetched, to tell a change
  // Remote sets only.
  TimePoint fetched{};       ///< the last good fetch
  std::chrono::seconds max_age{kDefaultMaxAge};
  TimePoint next_fetch{};
  TimePoint last_attempt{};
};

struct KeyState::Impl {
  Impl(Metrics& counters, KeySetting key_setting_given, Options given)
      : metrics(counters), setting(std::move(key_setting_given)), options(std::move(given)) {}

  Metrics& metrics;
  KeySetting setting;
  Options options;
  bool key_setting = false;  ///< sets holds the key setting alone, private keys that may sign
  std::optional<std::string> ca_file;
  std::vector<KeySetState> sets;
  bool remote = false;  ///< some set is a URL
  std::uint64_t generation = 0;

  std::atomic<std::shared_ptr<const KeySnapshot>> snapshot;
  std::atomic<bool> healthy{true};
  std::atomic<TimePoint::rep> last_unknown_kid{0};

  std::mutex mutex;  // guards the three flags below, never held while working
  std::condition_variable wake;
  bool reread_asked = false;
  bool refetch_asked = false;
  bool stopping = false;
  std::jthread worker;

  // The snapshot of the keys of `sets`, with `replacement` in place of the
  // keys of sets[replaced].
  std::expected<std::shared_ptr<const KeySnapshot>, auth::AuthError> snapshot_with(
      std::size_t replaced, const std::optional<std::vector<auth::Jwk>>* replacement) {
    const auto keys_of = [&](std::size_t index) -> const std::optional<std::vector<auth::Jwk>>& {
      return index == replaced && replacement != nullptr ? *replacement : sets[index].keys;
    };
    auto made = std::make_shared<KeySnapshot>();
    if (key_setting) {
      const auto& keys = *keys_of(0);
      auto engine = auth::JwtEngine::create(keys);
      if (!engine) return std::unexpected(engine.error().error());
      if (engine->algorithm() != auth::JwsAlgorithm::kHS256) {
        made->jwks_json = auth::public_jwks_json(keys);
        made->etag = etag_of(*made->jwks_json);
      }
      made->engine = std::make_shared<const auth::JwtEngine>(std::move(*engine));
    } else {
      // Each set bound to its issuer, as `verify --jwks` binds them.
      std::vector<auth::IssuerKeys> bound;
      for (std::size_t index = 0; index < sets.size(); ++index) {
        const auto& keys = keys_of(index);
        if (!keys) continue;
        const auto& issuer = sets[index].source.issuer;
        bound.push_back({issuer ? std::optional<std::string_view>(*issuer) : std::nullopt, *keys});
      }
      if (!bound.empty()) {
        auto engine = auth::JwtEngine::create(bound);
        if (!engine) return std::unexpected(engine.error().error());
        made->engine = std::make_shared<const auth::JwtEngine>(std::move(*engine));
      }
    }
    made->generation = ++generation;
    return made;
  }

  // Puts `keys` in use for sets[index], unless an engine cannot be made of
  // them, which is returned.
  std::expected<void, auth::AuthError> replace(std::size_t index, std::optional<std::vector<auth::Jwk>> keys) {
    auto made = snapshot_with(index, &keys);
    if (!made) return std::unexpected(std::move(made.error()));
    sets[index].keys = std::move(keys);
    snapshot.store(std::move(*made));
    healthy.store(std::ranges::all_of(sets, [](const KeySetState& set) { return set.keys.has_value(); }));
    return {};
  }

  // The keys of a file: the key setting's (private keys) or a --jwks FILE.
  std::expected<std::vector<auth::Jwk>, auth::AuthError> read_file(const KeySetState& set) const {
    if (!key_setting) {
      const auto text = read_key_set_file(set.source.location);
      if (!text) return std::unexpected(text.error());
      return read_key_set(set.source, *text);
    }
    return setting.reread(set.source.location);
  }

  void reread(std::size_t index, const FileStamp& stamp) {
    KeySetState& set = sets[index];
    set.stamp = stamp;
    auto keys = read_file(set);
    std::expected<void, auth::AuthError> done =
        keys ? replace(index, std::move(*keys)) : std::unexpected(std::move(keys.error()));
    metrics.count_key_reload(done.has_value());
    if (done)
      log_line("keys reloaded from " + set.source.location + " (generation " +
               std::to_string(snapshot.load()->generation) + ")");
    else log_line("kept the keys in use, " + set.source.location + " gave none: " + done.error().message());
  }

  // Fetches a remote set; a failure keeps the set it had until it is
  // kStaleAllowance past its max-age.
  void fetch(std::size_t index, TimePoint now, const std::stop_token& stop) {
    KeySetState& set = sets[index];
    set.last_attempt = now;
    auto fetched = options.fetch(set.source.location, ca_file, stop);
    if (stop.stop_requested()) return;  // stopped in the middle: nothing to tell
    std::expected<void, auth::AuthError> done;
    if (!fetched) {
      done = std::unexpected(std::move(fetched.error()));
    } else if (!set.keys || fetched->text != set.text) {
      auto keys = read_key_set(set.source, fetched->text);
      done = keys ? replace(index, std::move(*keys)) : std::unexpected(std::move(keys.error()));
      if (done) {
        metrics.count_key_reload(true);
        set.text = std::move(fetched->text);
        log_line("key set fetched from " + shown_url(set.source.location) + " (generation " +
                 std::to_string(snapshot.load()->generation) + ")");
      }
    }
    if (done) {
      set.fetched = now;
      set.max_age = std::clamp(fetched->max_age.value_or(kDefaultMaxAge), kShortestMaxAge, kLongestMaxAge);
      set.next_fetch = now + set.max_age * kRefreshPercent / 100;
      return;
    }
    metrics.count_remote_fetch_error();
    set.next_fetch = now + kRetryAfterFailure;
    if (set.keys)
      log_line("kept the key set of " + shown_url(set.source.location) + ", fetched " +
               seconds_text(std::chrono::duration_cast<std::chrono::seconds>(now - set.fetched)) +
               " ago: " + done.error().message());
    else log_line("still no key set from " + shown_url(set.source.location) + ": " + done.error().message());
  }

  void drop_if_stale(std::size_t index, TimePoint now) {
    KeySetState& set = sets[index];
    if (!set.keys || now < set.fetched + set.max_age + kStaleAllowance) return;
    // With none of its keys, an engine of the other sets is always made.
    if (!replace(index, std::nullopt)) return;
    log_line("dropped the key set of " + shown_url(set.source.location) +
             ": no fetch succeeded for 24 hours past its max-age; /healthz answers 503 until one does");
  }

  // One pass of the background work.
  void check(bool reread_all, bool refetch, const std::stop_token& stop = {}) {
    const TimePoint now = options.clock();
    for (std::size_t index = 0; index < sets.size(); ++index) {
      KeySetState& set = sets[index];
      if (set.source.url) {
        const bool asked = reread_all || (refetch && now - set.last_attempt >= kUnknownKidInterval);
        if (asked || now >= set.next_fetch) fetch(index, now, stop);
        drop_if_stale(index, now);
      } else if (set.watched) {
        const FileStamp stamp = stamp_of(set.source.location);
        if (reread_all || stamp != set.stamp) reread(index, stamp);
      }
    }
  }

  void run(const std::stop_token& stop) {
    std::unique_lock lock(mutex);
    while (!stopping) {
      wake.wait_for(lock, options.watch_interval, [this] { return stopping || reread_asked || refetch_asked; });
      if (stopping) break;
      const bool reread_all = std::exchange(reread_asked, false);
      const bool refetch = std::exchange(refetch_asked, false);
      lock.unlock();
      check(reread_all, refetch, stop);
      lock.lock();
    }
  }
};

KeyState::KeyState(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
KeyState::~KeyState() { stop(); }

std::expected<std::unique_ptr<KeyState>, auth::AuthError> KeyState::load(const KeysConfig& settings,
                                                                         KeySetting key_setting, Metrics& metrics) {
  return load(settings, std::move(key_setting), metrics, Options{});
}

std::expected<std::unique_ptr<KeyState>, auth::AuthError> KeyState::load(const KeysConfig& settings,
                                                                         KeySetting key_setting, Metrics& metrics,
                                                                         Options options) {
  auto impl = std::make_unique<Impl>(metrics, std::move(key_setting), std::move(options));
  const TimePoint now = impl->options.clock();
  impl->last_unknown_kid.store(now.time_since_epoch().count());
  if (settings.jwks.empty()) {
    // The key setting: a file is watched, a value in the environment never
    // changes.
    KeySetState set;
    if (impl->setting.file) {
      set.source.location = *impl->setting.file;
      set.watched = true;
      // Stamped before it is read: a change in between is read again.
      set.stamp = stamp_of(set.source.location);
    }
    const auto keys = impl->setting.load();
    if (!keys) return std::unexpected(keys.error());
    impl->key_setting = true;
    impl->sets.push_back(std::move(set));
    if (auto done = impl->replace(0, *keys); !done) return std::unexpected(std::move(done.error()));
  } else {
    impl->ca_file = settings.jwks_ca;
    for (const KeySetSource& source : settings.jwks) {
      KeySetState set;
      set.source = source;
      set.watched = !source.url;
      impl->remote = impl->remote || source.url;
      impl->sets.push_back(std::move(set));
    }
    // Each set as `verify --jwks` reads it, failing start-up as it would.
    for (KeySetState& set : impl->sets) {
      if (set.source.url) {
        set.last_attempt = now;
        auto fetched = impl->options.fetch(set.source.location, impl->ca_file, {});
        if (!fetched) return std::unexpected(std::move(fetched.error()));
        auto keys = read_key_set(set.source, fetched->text);
        if (!keys) return std::unexpected(std::move(keys.error()));
        set.keys = std::move(*keys);
        set.text = std::move(fetched->text);
        set.fetched = now;
        set.max_age = std::clamp(fetched->max_age.value_or(kDefaultMaxAge), kShortestMaxAge, kLongestMaxAge);
        set.next_fetch = now + set.max_age * kRefreshPercent / 100;
      } else {
        set.stamp = stamp_of(set.source.location);
        auto keys = load_key_set(set.source, std::nullopt);
        if (!keys) return std::unexpected(std::move(keys.error()));
        set.keys = std::move(*keys);
      }
    }
    auto made = impl->snapshot_with(0, nullptr);
    if (!made) return std::unexpected(std::move(made.error()));
    impl->snapshot.store(std::move(*made));
  }
  return std::unique_ptr<KeyState>(new KeyState(std::move(impl)));
}

std::shared_ptr<const KeySnapshot> KeyState::current() const noexcept { return impl_->snapshot.load(); }
bool KeyState::healthy() const noexcept { return impl_->healthy.load(); }

void KeyState::unknown_kid() noexcept {
  Impl& impl = *impl_;
  if (!impl.remote) return;
  const TimePoint::rep now = impl.options.clock().time_since_epoch().count();
  TimePoint::rep last = impl.last_unknown_kid.load(std::memory_order_relaxed);
  const auto interval = std::chrono::duration_cast<TimePoint::duration>(kUnknownKidInterval).count();
  if (now - last < interval) return;
  // One caller of many wins the right to ask.
  if (!impl.last_unknown_kid.compare_exchange_strong(last, now)) return;
  {
    const std::lock_guard lock(impl.mutex);
    impl.refetch_asked = true;
  }
  impl.wake.notify_one();
}

void KeyState::start() {
  if (impl_->worker.joinable()) return;
  impl_->worker = std::jthread([impl = impl_.get()](const std::stop_token& stop) { impl->run(stop); });
}

void KeyState::reload() noexcept {
  {
    const std::lock_guard lock(impl_->mutex);
    impl_->reread_asked = true;
  }
  impl_->wake.notify_one();
}

void KeyState::stop() noexcept {
  if (!impl_ || !impl_->worker.joinable()) return;
  {
    const std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->worker.request_stop();  // ends a fetch under way
  impl_->wake.notify_one();
  impl_->worker.join();
}

void KeyState::check_now(bool reread) {
  bool refetch = reread;
  {
    const std::lock_guard lock(impl_->mutex);
    reread = std::exchange(impl_->reread_asked, false) || reread;
    refetch = std::exchange(impl_->refetch_asked, false) || refetch;
  }
  impl_->check(reread, refetch);
}

}  // namespace quorvane::cli::serve
