#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "store.hpp"

/// The store's revocations held in memory, for a server that answers from
/// them without waiting on the store: the denial rule the store keeps in
/// SQL, written once more here over the entries it hands out.
namespace quorvane::sessions {

/// What revocations name a verified token by.
struct RevocationIds {
  std::string jti;
  std::string sid;
  std::string iss;  ///< empty for a token without an issuer
  std::string sub;
  std::string tenant_id;
  std::int64_t iat = 0;
};

/// How often the store is asked for new revocations, and how often it is
/// pruned.
inline constexpr std::chrono::milliseconds kRevocationPollInterval{250};
inline constexpr std::chrono::hours kPruneInterval{1};
/// How long the list is trusted after its last sync, by default.
inline constexpr std::int64_t kDefaultStaleSeconds = 60;

/// What the revocation list says of a token.
enum class RevocationVerdict {
  kAllowed,
  kRevoked,  ///< its jti, its family or its subject's sign-out mark
  kStale,    ///< no sync has worked for longer than the list may be trusted
};

/// The revocation list at one moment, never changed once made: the request
/// threads read it without a lock.
struct RevocationSnapshot {
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
  };
  using Ids = std::unordered_set<std::string, Hash, std::equal_to<>>;
  struct Mark {
    std::optional<std::string> tenant_id;  ///< none: every tenant
    std::int64_t at = 0;
  };

  Ids tokens;    ///< revoked jtis
  Ids sessions;  ///< revoked family ids
  /// Sign-out marks, by issuer and subject (subject_key).
  std::unordered_map<std::string, std::vector<Mark>, Hash, std::equal_to<>> subjects;
  std::vector<store::Revocation> entries;  ///< what the sets are made of, to make the next one from
  std::uint64_t version = 0;               ///< the store's change counter they reflect

  [[nodiscard]] static std::string subject_key(std::string_view iss, std::string_view sub);
  /// The store's denial rule (Store::denial) over the entries held: a store
  /// test holds the two to the same verdicts.
  [[nodiscard]] bool revokes(const RevocationIds& token) const noexcept;
};

/// A copy of the store's revocations: loaded whole at start, then
/// followed by polling the store in the background, and published as
/// snapshots. Answers /auth without waiting on the store; after a failed
/// poll the last list is used until `stale` past the last sync that worked,
/// and the next poll that works reloads the whole list.
class RevocationList {
 public:
  /// What the list tells its owner as it follows the store: the owner's
  /// counts and log are its own, and none of the list's business.
  class Observer {
   public:
    /// A snapshot of `count` entries is published.
    virtual void revocations_known(std::size_t count) noexcept = 0;
    /// A poll of the store failed.
    virtual void sync_failed() noexcept = 0;
    /// A poll of the store worked, at `at`.
    virtual void synced(std::chrono::steady_clock::time_point at) noexcept = 0;
    /// A line for the owner's log.
    virtual void log(std::string_view line) noexcept = 0;

   protected:
    Observer() = default;
    Observer(const Observer&) = default;
    Observer& operator=(const Observer&) = default;
    ~Observer() = default;
  };

  struct Options {
    std::chrono::milliseconds poll_interval = kRevocationPollInterval;
    std::chrono::seconds stale{kDefaultStaleSeconds};
    std::chrono::seconds prune_interval = kPruneInterval;
    std::function<std::int64_t()> unix_now;  ///< the system's clock when empty
  };

  /// Loads the whole list; fails, for start-up to report, when the store
  /// cannot be read. `store` and `observer` are borrowed for the list's
  /// lifetime.
  [[nodiscard]] static store::StoreResult<std::unique_ptr<RevocationList>> load(store::Store& store, Observer& observer,
                                                                                Options options);
  ~RevocationList();
  RevocationList(const RevocationList&) = delete;
  RevocationList& operator=(const RevocationList&) = delete;

  /// The verdict on a token verified at `now` (Unix seconds, as the request
  /// read its clock); never waits.
  [[nodiscard]] RevocationVerdict check(const RevocationIds& token, std::int64_t now) const noexcept;
  /// Whether the list may be trusted at `now`: false past `stale` after the last sync.
  [[nodiscard]] bool fresh(std::int64_t now) const noexcept;
  [[nodiscard]] std::shared_ptr<const RevocationSnapshot> current() const noexcept { return snapshot_.load(); }

  /// Starts polling (and pruning) on a thread of its own.
  void start();
  /// Stops the thread and waits for it.
  void stop() noexcept;
  /// One poll, on the caller's thread, as the thread would make it; true
  /// when it worked. For tests that do not start().
  bool sync_now();
  /// One prune of the store, as the thread makes it hourly.
  void prune_now();

 private:
  struct Worker;
  RevocationList(store::Store& store, Observer& observer, Options options);
  [[nodiscard]] std::int64_t unix_now() const;
  [[nodiscard]] store::StoreResult<void> sync();
  void publish(std::shared_ptr<const RevocationSnapshot> snapshot);

  store::Store& store_;
  Observer& observer_;
  Options options_;
  std::atomic<std::shared_ptr<const RevocationSnapshot>> snapshot_;
  /// Empty lists skip the lookup: one relaxed load per request.
  std::atomic<bool> empty_{true};
  std::atomic<std::int64_t> last_sync_{0};  ///< Unix seconds
  bool reload_ = false;  ///< a poll failed: the next one reads the whole list (poller only)
  std::unique_ptr<Worker> worker_;
};

}  // namespace quorvane::sessions
