/*
 * Exercises the loading, reloading and dropping of the keys a KeyState holds. Tests that depend on
 * time or on a replaced file build it with load(), change the file, the fake clock or the fake
 * fetch answer, then call check_now() and compare the snapshot from current(), the tokens it
 * verifies, the fetch count and the metrics. The fixture's Remote is shared by reference with the
 * callbacks given to the KeyState, so it is declared first and outlives it. Towards the end the
 * real background thread, loopback sockets and the reading of Cache-Control are tried as well.
 */
#include "serve/key_state.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commands/serve_command.hpp"
#include "quorvane_auth/jwk.hpp"
#include "remote_key_set.hpp"

namespace quorvane::cli::serve {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

// The tests count on two calls giving two different keys, neither of which verifies the other's
// tokens.
std::string private_jwk(auth::JwsAlgorithm algorithm = auth::JwsAlgorithm::kEdDSA) {
  return *auth::generate_private_jwk(algorithm);
}

// Reads the private key back and renders its public part, the text a KeyState is expected to
// publish for that key.
std::string public_set(const std::string& private_key) {
  return auth::public_jwks_json(*auth::read_private_jwks(private_key, "the test key"));
}

// Signs with an engine of its own built from the private key, so the token does not depend on the
// KeyState under test. Without an issuer the token's iss is left unset.
std::string token_of(const std::string& private_key, std::optional<std::string_view> issuer = std::nullopt) {
  const auto keys = *auth::read_private_jwks(private_key, "the test key");
  const auto engine = *auth::JwtEngine::create(keys);
  auth::JwtIssueClaims claims;
  claims.sub = "usr_1";
  claims.email = "a@example.com";
  claims.role = "admin";
  claims.tenant_id = "t";
  claims.iss = issuer;
  return engine.issue_pair(claims)->access_token;
}

// Takes the snapshot once, so the null check and the verification use the same engine even while
// the background thread swaps in another. A snapshot without an engine verifies nothing.
bool verifies(const KeyState& keys, const std::string& token) {
  const auto snapshot = keys.current();
  return snapshot->engine && snapshot->engine->verify_access_token(token).has_value();
}

// The space before the number and the newline after it make the match exact: a count of 1 is not
// found in a line that ends in 10 or 11.
bool counted(const Metrics& metrics, std::string_view name, int count) {
  return metrics.render().find(std::string(name) + " " + std::to_string(count) + "\n") != std::string::npos;
}

// Waits for what the background thread does, failing after a deadline far
// beyond what it needs.
template <typename Condition>
bool eventually(Condition condition) {
  // 1000 sleeps of 10 ms give about 10 s. The check after the loop catches a change made during
  // the last sleep.
  for (int tries = 0; tries < 1000; ++tries) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

// A folder of its own, and files replaced as `keys rotate` replaces them:
// written beside, then renamed over.
class KeyStateTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the unique suffix over the X's in place, so the pattern has to be a writable
    // string, and it holds the folder's real name only after the call.
    std::string pattern = (std::filesystem::temp_directory_path() / "key_state_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    ::unsetenv("QUORVANE_SIGNING_KEY");
    ::unsetenv("QUORVANE_SIGNING_KEY_FILE");
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  // The name appears in one step, since a rename within a folder is atomic: a thread that reads at
  // that moment gets the whole old text or the whole new one.
  std::string replace(const std::string& name, const std::string& text) {
    const auto path = folder_ / name;
    const auto next = folder_ / (name + ".next");
    // The stream is a temporary, closed and flushed at the end of this statement, so the text is
    // complete before the rename.
    std::ofstream(next) << text;
    // Set before the rename, so the file never stands under its final name with wider permissions.
    std::filesystem::permissions(next, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::filesystem::rename(next, path);
    return path.string();
  }

  // The path is the same on each call. A second call therefore changes the file under a KeyState
  // that is already loaded, without that state having to look at the environment again.
  void use_key_file(const std::string& private_key) {
    ::setenv("QUORVANE_SIGNING_KEY_FILE", replace("key.jwk", private_key).c_str(), 1);
  }

  // The clock and the fetch of remote sets, as a test sets them.
  struct Remote {
    // Held by both callbacks and both setters. Tests that touch now or fetches directly do so
    // without calling start(), so no other thread runs then.
    std::mutex mutex;
    TimePoint now{std::chrono::hours(1000)};
    // Until a test calls answer_with(), loading a remote set fails.
    std::expected<FetchedKeySet, auth::AuthError> answer{std::unexpected(auth::AuthError("unreachable"))};
    // Counts every fetch, failed ones and the one made by load() included, which is why tests
    // subtract one.
    int fetches = 0;

    // The answer stays until it is replaced, so repeated fetches return the same set. A max_age of
    // nullopt plays a server that gives none.
    void answer_with(const std::string& set, std::optional<std::chrono::seconds> max_age) {
      const std::lock_guard lock(mutex);
      answer = FetchedKeySet{set, max_age};
    }
    void fail(std::string why) {
      const std::lock_guard lock(mutex);
      answer = std::unexpected(auth::AuthError(std::move(why)));
    }
  };

  // Both callbacks keep a reference to remote, which must outlive any KeyState built from these
  // options.
  KeyState::Options options(Remote& remote) {
    KeyState::Options given;
    given.clock = [&remote] {
      const std::lock_guard lock(remote.mutex);
      return remote.now;
    };
    // The address is ignored: every remote set would get the same answer, so tests use one remote
    // set at a time.
    given.fetch = [&remote](const std::string&, const std::optional<std::string>&, const std::stop_token&) {
      const std::lock_guard lock(remote.mutex);
      ++remote.fetches;
      return remote.answer;
    };
    return given;
  }

  std::filesystem::path folder_;
  Metrics metrics_;
};

ServeSettings jwks_settings(std::vector<KeySetSource> sources) {
  ServeSettings settings;
  settings.jwks = std::move(sources);
  return settings;
}

// The fields are the issuer whose tokens the set verifies, the place it is read from, and true for
// a URL or false for a file. With the fake fetch nothing is sent to this address.
const KeySetSource kRemoteSet{"https://id.example", "https://id.example/jwks.json", true};

TEST_F(KeyStateTest, TheKeyFileIsReadAgainWhenReplacedAndABrokenOneKeepsTheKeysInUse) {
  const std::string first = private_jwk();
  use_key_file(first);
  Remote remote;
  auto keys = *KeyState::load(ServeSettings{}, serve_key_setting(), metrics_, options(remote));
  const auto loaded = keys->current();
  EXPECT_EQ(loaded->jwks_json, public_set(first));
  // 24 characters with the two quotes, so 22 between them.
  EXPECT_EQ(loaded->etag.size(), 24U);
  EXPECT_EQ(loaded->etag.front(), '"');
  EXPECT_EQ(loaded->etag.back(), '"');
  EXPECT_TRUE(verifies(*keys, token_of(first)));
  EXPECT_TRUE(loaded->engine->can_issue());

  keys->check_now();
  // Compares the snapshots themselves and not their contents, so a second read of the same text
  // would show up here.
  EXPECT_EQ(keys->current(), loaded) << "an unchanged file is not read again";

  const std::string second = private_jwk();
  use_key_file(second);
  keys->check_now();
  const auto rotated = keys->current();
  EXPECT_EQ(rotated->jwks_json, public_set(second));
  EXPECT_NE(rotated->etag, loaded->etag);
  EXPECT_NE(rotated->generation, loaded->generation);
  EXPECT_TRUE(verifies(*keys, token_of(second)));
  // A replaced private key leaves no overlap: tokens of the old key fail as soon as the new
  // snapshot is in use.
  EXPECT_FALSE(verifies(*keys, token_of(first)));
  // Neither the first load nor the check of the unchanged file counts as a reload.
  EXPECT_TRUE(counted(metrics_, "quorvane_auth_key_reloads_total", 1));

  // What does not give keys leaves those in use, and the log says why,
  // never what the file holds.
  const std::string legacy_key(64, 'a');
  // Three ways to give no signing key: JSON that is cut off, a key of 64 characters that is not a
  // JWK, and a set with public keys only.
  for (const std::string& broken : {std::string("{\"kty\":"), legacy_key, public_set(second)}) {
    use_key_file(broken);
    testing::internal::CaptureStderr();
    keys->check_now();
    const std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_EQ(keys->current(), rotated) << broken;
    EXPECT_TRUE(logged.starts_with("kept the keys in use, " + folder_.string() + "/key.jwk gave none: ")) << logged;
    EXPECT_EQ(logged.find(broken), std::string::npos) << logged;
  }
  // Read before the file is removed below, so the three failures are those of the three broken
  // texts.
  EXPECT_TRUE(counted(metrics_, "quorvane_auth_key_reload_failures_total", 3));
  std::filesystem::remove(folder_ / "key.jwk");
  keys->check_now();
  EXPECT_EQ(keys->current(), rotated);

  // Back in place, or read again on demand (SIGHUP), it gives a new snapshot.
  use_key_file(second);
  keys->check_now();
  const auto restored = keys->current();
  // The key is the one that rotated already held, so the difference proves the file was read again
  // after it had been missing.
  EXPECT_NE(restored, rotated);
  EXPECT_TRUE(verifies(*keys, token_of(second)));
  // reload() only asks for the read. With no thread started, check_now() is what carries it out,
  // although the file has not changed.
  keys->reload();
  keys->check_now();
  EXPECT_GT(keys->current()->generation, restored->generation);
}

// Even an explicit reload() must leave the snapshot as it is, since there is no file to go back
// to.
TEST_F(KeyStateTest, AKeyInTheEnvironmentIsNeverReadAgain) {
  ::setenv("QUORVANE_SIGNING_KEY", private_jwk().c_str(), 1);
  auto keys = *KeyState::load(ServeSettings{}, serve_key_setting(), metrics_);
  const auto loaded = keys->current();
  keys->reload();
  keys->check_now();
  EXPECT_EQ(keys->current(), loaded);
}

TEST_F(KeyStateTest, TheKeySettingMustHoldAJwkAndASharedSecretIsNotPublished) {
  // SetUp() cleared both variables and the settings name no key set, so there is nothing to load
  // from.
  EXPECT_EQ(KeyState::load(ServeSettings{}, serve_key_setting(), metrics_).error().message(), kServeNeedsKey);
  ::setenv("QUORVANE_SIGNING_KEY", std::string(64, '7').c_str(), 1);
  EXPECT_EQ(KeyState::load(ServeSettings{}, serve_key_setting(), metrics_).error().message(), kServeGotLegacyKey);

  ::setenv("QUORVANE_SIGNING_KEY", private_jwk(auth::JwsAlgorithm::kHS256).c_str(), 1);
  const auto keys = *KeyState::load(ServeSettings{}, serve_key_setting(), metrics_);
  // An HS256 key both signs and verifies, so publishing it would let any reader issue tokens. The
  // state offers no set and can still sign.
  EXPECT_EQ(keys->current()->jwks_json, std::nullopt);
  EXPECT_TRUE(keys->current()->engine->can_issue());
}

TEST_F(KeyStateTest, KeySetsOfJwksVerifyEachItsIssuersTokensAndAreNotPublished) {
  const std::string ours = private_jwk();
  const std::string theirs = private_jwk();
  Remote remote;
  // Must come before load(), which fetches remote sets at once and fails if it cannot.
  remote.answer_with(public_set(theirs), std::nullopt);
  const auto keys = *KeyState::load(
      jwks_settings({{"https://ours.example", replace("ours.json", public_set(ours)), false}, kRemoteSet}),
      serve_key_setting(), metrics_, options(remote));
  EXPECT_EQ(keys->current()->jwks_json, std::nullopt);
  // These sets hold public keys only, which can verify tokens but not sign them.
  EXPECT_FALSE(keys->current()->engine->can_issue());
  EXPECT_TRUE(verifies(*keys, token_of(ours, "https://ours.example")));
  EXPECT_TRUE(verifies(*keys, token_of(theirs, "https://id.example")));
  // The signature is good but the issuer belongs to the other set. A key counts only for the
  // issuer its set was configured with.
  EXPECT_FALSE(verifies(*keys, token_of(theirs, "https://ours.example")));

  // Start-up fails as `verify --jwks` would.
  remote.fail("--jwks could not fetch the key set at https://id.example/jwks.json: no connection");
  const auto unreachable = KeyState::load(jwks_settings({kRemoteSet}), serve_key_setting(), metrics_, options(remote));
  EXPECT_EQ(unreachable.error().message(),
            "--jwks could not fetch the key set at https://id.example/jwks.json: no connection");
  const auto missing = KeyState::load(jwks_settings({{std::nullopt, (folder_ / "none.json").string(), false}}),
                                      serve_key_setting(), metrics_, options(remote));
  EXPECT_TRUE(missing.error().message().starts_with("--jwks names a file that cannot be read ("));
}

// Refreshed at 80 % of the max-age the server gives, clamped to 60 s ...
// 86,400 s, and 300 s when it gives none.
TEST_F(KeyStateTest, ARemoteSetIsRefreshedBeforeItsClampedMaxAgeRunsOut) {
  // given is the max-age the server sends, kept the one the state must work with after clamping.
  struct Case {
    std::optional<std::chrono::seconds> given;
    std::chrono::seconds kept;
  };
  const Case cases[] = {{std::nullopt, 300s}, {0s, 60s}, {59s, 60s}, {3600s, 3600s}, {100'000s, 86'400s}};
  const std::string set = public_set(private_jwk());
  for (const auto& [given, kept] : cases) {
    // A new Remote for each case starts the fetch count at zero, so 1 below is the fetch made by
    // load().
    Remote remote;
    remote.answer_with(set, given);
    const auto keys = *KeyState::load(jwks_settings({kRemoteSet}), serve_key_setting(), metrics_, options(remote));
    const auto loaded = keys->current();
    // A kept age of 60 s is due at 48 s, 300 s at 240 s and 86,400 s at 69,120 s. One second
    // earlier nothing may be fetched.
    const auto refresh = remote.now + kept * 8 / 10;
    remote.now = refresh - 1s;
    keys->check_now();
    EXPECT_EQ(remote.fetches, 1) << kept.count();
    remote.now = refresh;
    keys->check_now();
    EXPECT_EQ(remote.fetches, 2) << kept.count();
    EXPECT_EQ(keys->current(), loaded) << "the same set again is no new snapshot";
  }
}

TEST_F(KeyStateTest, AnUnknownKidRefetchesAtMostOnceIn30Seconds) {
  const std::string first = private_jwk();
  const std::string second = private_jwk();
  Remote remote;
  // With 3600 s the refresh by age is due at 2880 s, far past the 60 s covered here, so each
  // further fetch comes from an unknown kid.
  remote.answer_with(public_set(first), 3600s);
  const auto keys = *KeyState::load(jwks_settings({kRemoteSet}), serve_key_setting(), metrics_, options(remote));
  remote.answer_with(public_set(second), 3600s);
  const auto start = remote.now;
  // Moves the clock, reports an unknown kid, lets the state act on it, and returns the fetches
  // made since load().
  const auto unknown_kid_at = [&](std::chrono::seconds after) {
    remote.now = start + after;
    keys->unknown_kid();
    keys->check_now();
    return remote.fetches - 1;
  };
  // The fetch made by load() opens the first 30 s, so a kid unknown at 29 s causes none.
  EXPECT_EQ(unknown_kid_at(29s), 0);
  EXPECT_FALSE(verifies(*keys, token_of(second, "https://id.example")));
  EXPECT_EQ(unknown_kid_at(30s), 1);
  EXPECT_TRUE(verifies(*keys, token_of(second, "https://id.example")));
  EXPECT_EQ(unknown_kid_at(45s), 1);
  EXPECT_EQ(unknown_kid_at(59s), 1);
  // The fetch at 30 s opened the next window. The reports at 45 s and 59 s were turned down
  // without lengthening it, so 60 s is allowed again.
  EXPECT_EQ(unknown_kid_at(60s), 2);
  keys->check_now();
  // One fetch by load() and two for unknown kids. A check with no new report adds none.
  EXPECT_EQ(remote.fetches, 3) << "asked once, fetched once";
}

TEST_F(KeyStateTest, ASetThatCannotBeRefreshedIsKeptFor24HoursPastItsMaxAgeThenDropped) {
  const std::string ours = private_jwk();
  const std::string theirs = private_jwk();
  Remote remote;
  remote.answer_with(public_set(theirs), 60s);
  const auto keys = *KeyState::load(
      jwks_settings({{"https://ours.example", replace("ours.json", public_set(ours)), false}, kRemoteSet}),
      serve_key_setting(), metrics_, options(remote));
  // Issued once and used throughout, so a changed verdict comes from the keys and not from a new
  // token.
  const std::string their_token = token_of(theirs, "https://id.example");
  const std::string our_token = token_of(ours, "https://ours.example");
  const auto start = remote.now;
  remote.fail("--jwks could not fetch the key set at https://id.example/jwks.json: status 500");

  testing::internal::CaptureStderr();
  // 80 % of 60 s, the first moment a refresh is tried. It fails, and the set stays in use.
  remote.now = start + 48s;
  keys->check_now();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "kept the key set of https://id.example/jwks.json, fetched 48 s ago: --jwks could not fetch the key set "
            "at https://id.example/jwks.json: status 500\n");
  // The last second in which the set is kept: its 60 s of max-age and then 24 hours, less one
  // second.
  remote.now = start + 60s + 24h - 1s;
  keys->check_now();
  EXPECT_TRUE(keys->healthy());
  EXPECT_TRUE(verifies(*keys, their_token));

  testing::internal::CaptureStderr();
  // The limit itself already counts as too old, so the set goes at exactly this moment.
  remote.now = start + 60s + 24h;
  keys->check_now();
  const std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find("dropped the key set of https://id.example/jwks.json"), std::string::npos) << logged;
  // One dropped set is enough to make the state unhealthy, although the set read from a file still
  // verifies.
  EXPECT_FALSE(keys->healthy());
  EXPECT_FALSE(verifies(*keys, their_token));
  EXPECT_TRUE(verifies(*keys, our_token)) << "the other sets still verify";
  // Only the fetch by load() succeeded, so all the others are failures. Deriving the number keeps
  // the test independent of how many retries took place.
  const int failures = remote.fetches - 1;
  EXPECT_TRUE(counted(metrics_, "quorvane_auth_remote_key_fetch_errors_total", failures));

  // A fetch that succeeds again brings it back.
  remote.answer_with(public_set(theirs), 60s);
  // Moves the clock on by the wait that follows a failed fetch, so that another one is due.
  remote.now += kRetryAfterFailure;
  keys->check_now();
  EXPECT_TRUE(keys->healthy());
  EXPECT_TRUE(verifies(*keys, their_token));
}

TEST_F(KeyStateTest, WithOnlyRemoteSetsDroppedNothingVerifies) {
  Remote remote;
  remote.answer_with(public_set(private_jwk()), std::nullopt);
  const auto keys = *KeyState::load(jwks_settings({kRemoteSet}), serve_key_setting(), metrics_, options(remote));
  remote.fail("down");
  // With no max-age the set counts as fresh for 300 s. 24 hours more is the moment it is dropped.
  remote.now += 300s + 24h;
  testing::internal::CaptureStderr();
  keys->check_now();
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(keys->healthy());
  // With no set left there is no engine at all, so whoever uses a snapshot must check the pointer
  // first, as verifies() does.
  EXPECT_EQ(keys->current()->engine, nullptr);
}

// The background thread itself: a replaced file is read within a few of its
// intervals, reload() wakes it at once, and stop() does not wait out an
// interval of an hour.
TEST_F(KeyStateTest, TheBackgroundThreadPicksUpChangesAndStopsPromptly) {
  const std::string first = private_jwk();
  const std::string path = replace("set.json", public_set(first));
  KeyState::Options fast;
  fast.watch_interval = 5ms;
  const auto keys = *KeyState::load(jwks_settings({{std::nullopt, path, false}}), serve_key_setting(), metrics_, fast);
  keys->start();
  const std::string second = private_jwk();
  testing::internal::CaptureStderr();
  replace("set.json", public_set(second));
  EXPECT_TRUE(eventually([&] { return verifies(*keys, token_of(second)); }));
  // The thread is stopped before the capture ends, so it cannot write to stderr while the stream
  // is being put back.
  keys->stop();
  testing::internal::GetCapturedStderr();

  KeyState::Options slow;
  // eventually() gives up after about 10 s, so with an interval of an hour only a wake-up by
  // reload() can make the check below pass.
  slow.watch_interval = 1h;
  const auto waiting =
      *KeyState::load(jwks_settings({{std::nullopt, path, false}}), serve_key_setting(), metrics_, slow);
  waiting->start();
  const auto loaded = waiting->current()->generation;
  testing::internal::CaptureStderr();
  waiting->reload();
  EXPECT_TRUE(eventually([&] { return waiting->current()->generation != loaded; }));
  // A stop() that slept out the interval would hold the test here for up to an hour.
  waiting->stop();
  testing::internal::GetCapturedStderr();
}

// A loopback server that answers every connection with one response.
class OneAnswerServer {
 public:
  explicit OneAnswerServer(std::string response) : response_(std::move(response)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so the system picks a free one, and getsockname reads it back for url().
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size);
    ::listen(listener_, 4);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    // Started last, once the socket listens and the port is known. The thread keeps this, so the
    // object must stay where it is.
    thread_ = std::jthread([this](const std::stop_token& stop) {
      while (!stop.stop_requested()) {
        const int connection = ::accept(listener_, nullptr, nullptr);
        // accept fails once the destructor shuts the listener down, which ends the loop.
        if (connection < 0) return;
        char request[4096];
        // What was asked does not matter: one successful read is enough to send the response.
        if (::recv(connection, request, sizeof request, 0) > 0)
          static_cast<void>(::send(connection, response_.data(), response_.size(), MSG_NOSIGNAL));
        ::close(connection);
      }
    });
  }
  // The shutdown wakes a thread blocked in accept, which the stop request alone would not do. The
  // socket is closed only after the join, so the thread never uses a descriptor that has been
  // closed.
  ~OneAnswerServer() {
    thread_.request_stop();
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  OneAnswerServer(const OneAnswerServer&) = delete;
  OneAnswerServer& operator=(const OneAnswerServer&) = delete;

  [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/jwks.json"; }

 private:
  std::string response_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::jthread thread_;
};

TEST_F(KeyStateTest, ARealUrlIsFetchedWithItsMaxAge) {
  const std::string key = private_jwk();
  const std::string set = public_set(key);
  // Two Cache-Control headers, with the age in the second: a reader that looked at the first alone
  // would find no max-age.
  OneAnswerServer server(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nCache-Control: public\r\n"
      "Cache-Control: max-age=120, must-revalidate\r\nContent-Length: " +
      std::to_string(set.size()) + "\r\nConnection: close\r\n\r\n" + set);
  const auto fetched = fetch_key_set_for_caching(server.url(), std::nullopt);
  ASSERT_TRUE(fetched) << fetched.error().message();
  EXPECT_EQ(fetched->text, set);
  EXPECT_EQ(fetched->max_age, 120s);

  // No options are given, so load() goes through the real fetch and asks the server a second time.
  const auto keys =
      KeyState::load(jwks_settings({{"https://id.example", server.url(), true}}), serve_key_setting(), metrics_);
  ASSERT_TRUE(keys) << keys.error().message();
  EXPECT_TRUE(verifies(**keys, token_of(key, "https://id.example")));
}

// Stopping ends a fetch under way, where it would wait for its timeouts:
// here a server that takes the connection and never answers.
TEST_F(KeyStateTest, AFetchEndsWhenStopped) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/jwks.json";
  std::stop_source stopping;
  // Requested before the call, so the outcome does not depend on timing.
  stopping.request_stop();
  const auto fetched = fetch_key_set_for_caching(url, std::nullopt, {}, stopping.get_token());
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().message(), "--jwks could not fetch the key set at " + url + ": stopped");
  ::close(listener);
}

TEST(CacheControlTest, MaxAgeIsReadFromTheDirectives) {
  struct Case {
    std::string_view value;
    std::optional<std::chrono::seconds> max_age;
  };
  // Names match in any case, values may be quoted, and s-maxage is not taken for max-age. A number
  // too large is capped at 2^40 s, and no-store or no-cache gives 0 even beside a max-age. An
  // absent, malformed or repeated max-age gives none, which a KeyState treats as 300 s, while it
  // raises 0 to 60 s.
  const Case cases[] = {
      {"max-age=600", 600s},
      {"public, MAX-AGE=\"90\" , must-revalidate", 90s},
      {"s-maxage=5,max-age=7", 7s},
      {"max-age=99999999999999999999999", std::chrono::seconds(std::int64_t{1} << 40)},
      {"no-store", 0s},
      {"max-age=600, no-cache", 0s},
      {"", std::nullopt},
      {"public", std::nullopt},
      {"max-age", std::nullopt},
      {"max-age=", std::nullopt},
      {"max-age=-1", std::nullopt},
      {"max-age=1e3", std::nullopt},
      {"max-age=60, max-age=70", std::nullopt},
  };
  for (const auto& [value, max_age] : cases) EXPECT_EQ(cache_control_max_age(value), max_age) << value;
}

}  // namespace
}  // namespace quorvane::cli::serve
