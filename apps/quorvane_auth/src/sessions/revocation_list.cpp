/*
 * Keeps an in-memory copy of the store's revocations, so that a token is checked without a store
 * call. `load` fills the list or fails; `start` then runs a thread that polls with `sync` and now
 * and then prunes. Both build a new immutable snapshot and `publish` swaps it in, so `check` reads
 * one whole list while another is being made. `reload_` marks that the next sync must fetch
 * everything, and `last_sync_` lets `check` answer stale once syncs have stopped succeeding for
 * too long.
 */
#include "sessions/revocation_list.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

#include "quorvane_auth/clock.hpp"

namespace quorvane::sessions {

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

// The snapshot of `entries`, those expired at `now` left out.
std::shared_ptr<const RevocationSnapshot> snapshot_of(std::vector<store::Revocation> entries, std::uint64_t version,
                                                      std::int64_t now) {
  auto made = std::make_shared<RevocationSnapshot>();
  // An entry ends at its very second: with `expires` 100 it is kept at 99 and left out at 100.
  std::erase_if(entries, [&](const store::Revocation& entry) { return entry.expires <= now; });
  for (const store::Revocation& entry : entries) {
    switch (entry.kind) {
      case store::Revocation::Kind::kToken: made->tokens.insert(entry.id); break;
      case store::Revocation::Kind::kSession: made->sessions.insert(entry.id); break;
      case store::Revocation::Kind::kSubject:
        made->subjects[RevocationSnapshot::subject_key(entry.iss, entry.sub)].push_back({entry.tenant_id, entry.at});
        break;
    }
  }
  made->entries = std::move(entries);
  made->version = version;
  return made;
}

}  // namespace

// Issuer "ab" with subject "c" gives "2:abc", while "a" with "bc" gives "1:abc". Marks are stored
// and looked up by this same key.
std::string RevocationSnapshot::subject_key(std::string_view iss, std::string_view sub) {
  // The issuer's length leads, so that no issuer and subject read as another pair.
  std::string key = std::to_string(iss.size());
  key += ':';
  key += iss;
  key += sub;
  return key;
}

bool RevocationSnapshot::revokes(const RevocationIds& token) const noexcept {
  // Empty ids are skipped, so a token without the claim matches no entry. Only the subject key
  // further down allocates, hence the `try` around it alone.
  if (!token.jti.empty() && tokens.contains(std::string_view(token.jti))) return true;
  if (!token.sid.empty() && sessions.contains(std::string_view(token.sid))) return true;
  if (subjects.empty()) return false;
  try {
    const auto marks = subjects.find(subject_key(token.iss, token.sub));
    if (marks == subjects.end()) return false;
    return std::any_of(marks->second.begin(), marks->second.end(), [&](const Mark& mark) {
      // A token issued in the same second as the mark is revoked too: with `at` 1000, `iat` 1000
      // matches and 1001 does not. A mark without a tenant covers all of them.
      return token.iat <= mark.at && (!mark.tenant_id || *mark.tenant_id == token.tenant_id);
    });
  } catch (...) {
    // Out of memory for the key: a token that cannot be cleared is denied.
    return true;
  }
}

struct RevocationList::Worker {
  std::mutex mutex;  // guards stopping, never held while working
  std::condition_variable_any wake;
  // Declared last, so it is destroyed, and joined, before the mutex and the condition it waits on.
  std::jthread thread;
};

RevocationList::RevocationList(store::Store& store, Observer& observer, Options options)
    : store_(store), observer_(observer), options_(std::move(options)) {}

RevocationList::~RevocationList() { stop(); }

store::StoreResult<std::unique_ptr<RevocationList>> RevocationList::load(store::Store& store, Observer& observer,
                                                                         Options options) {
  std::unique_ptr<RevocationList> list(new RevocationList(store, observer, std::move(options)));
  // Makes the first sync ask for everything, and keeps its failure out of the log: the caller gets
  // the error instead of a list.
  list->reload_ = true;
  if (auto synced = list->sync(); !synced) return std::unexpected(std::move(synced.error()));
  return list;
}

std::int64_t RevocationList::unix_now() const { return options_.unix_now ? options_.unix_now() : auth::unix_now(); }

// The two stores are not one step, yet a reader between them gets the answer of either the old
// list or the new one. The size is read first because the last line moves the snapshot away.
void RevocationList::publish(std::shared_ptr<const RevocationSnapshot> snapshot) {
  observer_.revocations_known(snapshot->entries.size());
  empty_.store(snapshot->entries.empty(), kRelaxed);
  snapshot_.store(std::move(snapshot));
}

bool RevocationList::sync_now() { return sync().has_value(); }

store::StoreResult<void> RevocationList::sync() {
  const std::int64_t now = unix_now();
  const auto before = snapshot_.load();
  // 0 asks for the whole list, which then replaces the old one; any other version asks only for
  // what came after it, which is appended.
  const std::uint64_t since = reload_ || !before ? 0 : before->version;
  auto changes = store_.revocations_since(since, now);
  if (!changes) {
    observer_.sync_failed();
    // Only the first failure in a row is logged, since `reload_` stays set until a sync succeeds.
    if (!reload_)
      observer_.log("The store cannot be read; the revocation list is kept as it was: " + changes.error().message);
    reload_ = true;
    return std::unexpected(std::move(changes.error()));
  }
  if (since == 0) {
    if (reload_ && before) observer_.log("The store can be read again; the revocation list is reloaded whole");
    publish(snapshot_of(std::move(changes->entries), changes->version, now));
  } else if (!changes->entries.empty() || changes->version != before->version) {
    std::vector<store::Revocation> entries = before->entries;
    entries.insert(entries.end(), std::make_move_iterator(changes->entries.begin()),
                   std::make_move_iterator(changes->entries.end()));
    publish(snapshot_of(std::move(entries), changes->version, now));
  }
  reload_ = false;
  // The time taken before the store was read, so the list's age is never understated.
  last_sync_.store(now, std::memory_order_relaxed);
  observer_.synced(std::chrono::steady_clock::now());
  return {};
}

// A failed prune leaves the list as it was. The snapshot keeps its version, so the next sync still
// asks from the same point.
void RevocationList::prune_now() {
  const std::int64_t now = unix_now();
  auto pruned = store_.prune(now);
  if (!pruned) {
    observer_.log("The store could not be pruned: " + pruned.error().message);
    return;
  }
  // Entries that expired since leave the list with the next change; this
  // drops them now.
  if (const auto snapshot = snapshot_.load(); snapshot && !reload_)
    publish(snapshot_of(snapshot->entries, snapshot->version, now));
}

// With `stale` at 30 and a last sync at 1000, the list is fresh at 1030 and stale at 1031.
bool RevocationList::fresh(std::int64_t now) const noexcept {
  // The request's own clock reading, in whole seconds: /auth reads no other.
  return now - last_sync_.load(std::memory_order_relaxed) <= options_.stale.count();
}

RevocationVerdict RevocationList::check(const RevocationIds& token, std::int64_t now) const noexcept {
  // Asked before the empty shortcut: an outdated empty list proves nothing about newer
  // revocations.
  if (!fresh(now)) return RevocationVerdict::kStale;
  if (empty_.load(kRelaxed)) return RevocationVerdict::kAllowed;
  const auto snapshot = snapshot_.load();
  return snapshot && snapshot->revokes(token) ? RevocationVerdict::kRevoked : RevocationVerdict::kAllowed;
}

void RevocationList::start() {
  // Set before the thread exists, as its loop locks `worker_->mutex` at once.
  worker_ = std::make_unique<Worker>();
  worker_->thread = std::jthread([this](const std::stop_token& stop) {
    auto next_prune = std::chrono::steady_clock::now() + options_.prune_interval;
    std::unique_lock lock(worker_->mutex);
    // The predicate is never true, so a wait ends only by timeout or stop request. The first poll
    // comes one interval after the start.
    while (true) {
      (void)worker_->wake.wait_for(lock, stop, options_.poll_interval, [] { return false; });
      if (stop.stop_requested()) return;
      lock.unlock();
      // A store call that throws (out of memory) counts as a failed poll.
      try {
        (void)sync_now();
        // Looked at only after a poll: polling every 5 seconds with a prune interval of 12, the
        // first prune comes at about 15.
        if (std::chrono::steady_clock::now() >= next_prune) {
          prune_now();
          next_prune = std::chrono::steady_clock::now() + options_.prune_interval;
        }
      } catch (...) {
        // An exception leaving the thread would end the process. The work may have stopped
        // halfway, so the next sync reloads everything.
        observer_.sync_failed();
        reload_ = true;
      }
      lock.lock();
    }
  });
}

// The stop request wakes the wait, but a store call under way is waited for. `worker_` is reset
// only after the join because the loop uses it; a second call finds it null and returns.
void RevocationList::stop() noexcept {
  if (!worker_) return;
  worker_->thread.request_stop();
  if (worker_->thread.joinable()) worker_->thread.join();
  worker_.reset();
}

}  // namespace quorvane::sessions
