/*
 * Keeps token families and a log of revocations in memory, and wraps any store so that its calls
 * can be made to fail. Each revocation, whether of a token, a session or a subject, is appended to
 * the log under the next version number. denial() and rotate() consult that log, and
 * revocations_since() hands out the part a caller has not seen. One mutex guards families, log and
 * version together: public methods that touch them lock it, and the private helpers rely on it
 * being held.
 */
#pragma once

// A store in memory with the store's rules, for the server's tests without
// a database, and a store that passes calls through to another until a
// test takes it down.

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "store.hpp"

namespace quorvane::cli::serve::testing {

class MemoryStore final : public store::Store {
 public:
  /// The store's own clock, for sign-out marks.
  std::int64_t now = 0;

  [[nodiscard]] const std::string& shown() const noexcept override { return name_; }
  store::StoreResult<int> schema_version() override { return store::current_schema_version(); }

  // Copies the strings out of the record. An id already in use is overwritten, and the new family
  // starts with no previous jti and no rotation.
  store::StoreResult<void> start_family(const store::FamilyRecord& start) override {
    const std::scoped_lock lock(mutex_);
    families_[std::string(start.id)] = {std::string(start.iss),
                                        std::string(start.sub),
                                        std::string(start.tenant_id),
                                        start.created,
                                        start.expires,
                                        std::string(start.refresh_jti),
                                        {},
                                        0,
                                        false};
    return {};
  }

  // The checks run from refusal to reuse, and their order matters: only a family that is still
  // live can be revoked for reuse.
  store::StoreResult<store::RotationOutcome> rotate(const store::Rotation& rotation) override {
    const std::scoped_lock lock(mutex_);
    const auto found = families_.find(std::string(rotation.presented.sid));
    // A family ends at its expiry second, not after it. An unknown, revoked, expired or signed-out
    // family gets the same answer, and nothing is changed.
    if (found == families_.end() || found->second.revoked || rotation.now >= found->second.expires ||
        marked(rotation.presented))
      return store::RotationOutcome::kRefused;
    Family& family = found->second;
    // The normal case. If A is current and B is next, A becomes previous, B becomes current, and
    // the grace period starts now.
    if (rotation.presented.jti == family.current) {
      family.previous = family.current;
      family.current = rotation.next_jti;
      family.rotated_at = rotation.now;
      return store::RotationOutcome::kRotated;
    }
    // A client that missed the reply may present A once more, up to and including the last second
    // of grace. Only current changes: A stays previous and rotated_at stays put, so repeats cannot
    // stretch the period.
    if (rotation.presented.jti == family.previous && rotation.now - family.rotated_at <= store::kRotationGraceSeconds) {
      family.current = rotation.next_jti;
      return store::RotationOutcome::kReplayed;
    }
    // Any other jti counts as a token used twice, which ends the family for every holder.
    revoke_family(found->first, family);
    return store::RotationOutcome::kReused;
  }

  // Goes through the log in the order of entry, and a token or session match wins over a sign-out
  // mark. Entries count until prune() removes them, as expiry is not looked at here.
  store::StoreResult<store::Denial> denial(const store::TokenIds& token) override {
    const std::scoped_lock lock(mutex_);
    for (const Entry& entry : entries_) {
      if (entry.revocation.kind == store::Revocation::Kind::kToken && entry.revocation.id == token.jti)
        return store::Denial::kTokenRevoked;
      if (entry.revocation.kind == store::Revocation::Kind::kSession && entry.revocation.id == token.sid)
        return store::Denial::kSessionRevoked;
    }
    return marked(token) ? store::Denial::kSignedOut : store::Denial::kNone;
  }

  store::StoreResult<void> revoke_token(std::string_view jti, std::int64_t expires) override {
    const std::scoped_lock lock(mutex_);
    // Kept for the leeway beyond the token's own expiry. Revoking the same jti again adds another
    // entry and raises the version again.
    add({store::Revocation::Kind::kToken, std::string(jti), {}, {}, {}, 0, expires + store::kRevocationLeewaySeconds});
    return {};
  }

  // False means the family is unknown. One already revoked gives true and adds no entry.
  store::StoreResult<bool> revoke_session(std::string_view family_id) override {
    const std::scoped_lock lock(mutex_);
    const auto found = families_.find(std::string(family_id));
    if (found == families_.end()) return false;
    revoke_family(found->first, found->second);
    return true;
  }

  store::StoreResult<store::SignOut> revoke_subject(std::optional<std::string_view> iss, std::string_view sub,
                                                    std::optional<std::string_view> tenant_id) override {
    const std::scoped_lock lock(mutex_);
    store::SignOut signed_out{now, 0};
    // Holds the given issuer, or an empty one when none is given. It is never empty itself, so a
    // mark is written even for a subject without families.
    std::set<std::string> issuers{std::string(iss.value_or(""))};
    for (auto& [id, family] : families_) {
      if (family.sub != sub || (tenant_id && family.tenant_id != *tenant_id)) continue;
      // Comes before the check for revoked families, so their issuers are marked too. With no
      // issuer given and families from a and b, three marks result: for the empty issuer, a and b.
      if (!iss) issuers.insert(family.iss);
      if ((iss && family.iss != *iss) || family.revoked) continue;
      revoke_family(id, family);
      ++signed_out.sessions;
    }
    // marked() compares issuers exactly, so each one needs a mark of its own. A mark without a
    // tenant covers all tenants.
    for (const std::string& issuer : issuers) {
      add({store::Revocation::Kind::kSubject,
           {},
           issuer,
           std::string(sub),
           tenant_id ? std::optional<std::string>(*tenant_id) : std::nullopt,
           now,
           now + store::kSubjectMarkLifetimeSeconds});
    }
    return signed_out;
  }

  // Lists live families in the order of their ids. A family is gone at its expiry second, and
  // leaving out the tenant matches all of them.
  store::StoreResult<std::vector<store::Session>> sessions(std::string_view iss, std::string_view sub,
                                                           std::optional<std::string_view> tenant_id,
                                                           std::int64_t at) override {
    const std::scoped_lock lock(mutex_);
    std::vector<store::Session> live;
    for (const auto& [id, family] : families_)
      if (!family.revoked && at < family.expires && family.iss == iss && family.sub == sub &&
          (!tenant_id || family.tenant_id == *tenant_id))
        live.push_back({id, family.tenant_id, family.created, family.rotated_at, family.expires});
    return live;
  }

  store::StoreResult<std::uint64_t> version() override {
    const std::scoped_lock lock(mutex_);
    return version_;
  }

  // Expired entries are left out, yet the version returned is the latest one, so a caller can pass
  // it as the next since and miss nothing. Both are read under one lock, so no entry can slip in
  // between.
  store::StoreResult<store::RevocationChanges> revocations_since(std::uint64_t since, std::int64_t at) override {
    const std::scoped_lock lock(mutex_);
    store::RevocationChanges changes;
    for (const Entry& entry : entries_)
      if (entry.version > since && entry.revocation.expires > at) changes.entries.push_back(entry.revocation);
    changes.version = version_;
    return changes;
  }

  // An entry whose expiry equals at is kept. Families stay for the leeway past their expiry. The
  // version is not lowered, so a since value held by a caller remains valid.
  store::StoreResult<store::PruneCounts> prune(std::int64_t at) override {
    const std::scoped_lock lock(mutex_);
    store::PruneCounts counts;
    counts.revocations = std::erase_if(entries_, [&](const Entry& entry) { return entry.revocation.expires < at; });
    counts.families = std::erase_if(
        families_, [&](const auto& family) { return family.second.expires < at - store::kRevocationLeewaySeconds; });
    return counts;
  }

 private:
  // current is the refresh jti that rotates normally, previous the one before it, accepted during
  // the grace period only. rotated_at is 0 until the first rotation.
  struct Family {
    std::string iss;
    std::string sub;
    std::string tenant_id;
    std::int64_t created = 0;
    std::int64_t expires = 0;
    std::string current;
    std::string previous;
    std::int64_t rotated_at = 0;
    bool revoked = false;
  };
  struct Entry {
    store::Revocation revocation;
    std::uint64_t version = 0;
  };

  // The only place where the version grows. The first entry gets 1, so a since of 0 asks for the
  // whole log. The caller must hold mutex_, which cannot be locked twice by one thread.
  void add(store::Revocation revocation) { entries_.push_back({std::move(revocation), ++version_}); }
  // Does nothing for a family already revoked, so each family enters the log once at most.
  void revoke_family(const std::string& id, Family& family) {
    if (family.revoked) return;
    family.revoked = true;
    add({store::Revocation::Kind::kSession, id, {}, {}, {}, 0, family.expires + store::kRevocationLeewaySeconds});
  }
  // A token issued in the very second of the sign-out is covered: with a mark at 100, an iat of
  // 100 is denied and 101 passes.
  bool marked(const store::TokenIds& token) const {
    return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& entry) {
      const store::Revocation& mark = entry.revocation;
      return mark.kind == store::Revocation::Kind::kSubject && mark.iss == token.iss && mark.sub == token.sub &&
             (!mark.tenant_id || *mark.tenant_id == token.tenant_id) && token.iat <= mark.at;
    });
  }

  std::string name_ = "memory";
  std::mutex mutex_;
  std::map<std::string, Family> families_;
  std::vector<Entry> entries_;
  std::uint64_t version_ = 0;
};

/// Passes every call to `inner` but while `down`, when each fails as an
/// unreachable store does; keeps the `since` of the last revocations_since.
class FlakyStore final : public store::Store {
 public:
  // Only a reference is kept, so the inner store must outlive this one.
  explicit FlakyStore(store::Store& inner) : inner_(inner) {}

  bool down = false;
  std::optional<std::uint64_t> last_since;

  [[nodiscard]] const std::string& shown() const noexcept override { return inner_.shown(); }
  store::StoreResult<int> schema_version() override {
    return pass([&] { return inner_.schema_version(); });
  }
  store::StoreResult<void> start_family(const store::FamilyRecord& start) override {
    return pass([&] { return inner_.start_family(start); });
  }
  store::StoreResult<store::RotationOutcome> rotate(const store::Rotation& rotation) override {
    return pass([&] { return inner_.rotate(rotation); });
  }
  store::StoreResult<store::Denial> denial(const store::TokenIds& token) override {
    return pass([&] { return inner_.denial(token); });
  }
  store::StoreResult<void> revoke_token(std::string_view jti, std::int64_t expires) override {
    return pass([&] { return inner_.revoke_token(jti, expires); });
  }
  store::StoreResult<bool> revoke_session(std::string_view family_id) override {
    return pass([&] { return inner_.revoke_session(family_id); });
  }
  store::StoreResult<store::SignOut> revoke_subject(std::optional<std::string_view> iss, std::string_view sub,
                                                    std::optional<std::string_view> tenant_id) override {
    return pass([&] { return inner_.revoke_subject(iss, sub, tenant_id); });
  }
  store::StoreResult<std::vector<store::Session>> sessions(std::string_view iss, std::string_view sub,
                                                           std::optional<std::string_view> tenant_id,
                                                           std::int64_t now) override {
    return pass([&] { return inner_.sessions(iss, sub, tenant_id, now); });
  }
  store::StoreResult<std::uint64_t> version() override {
    return pass([&] { return inner_.version(); });
  }
  store::StoreResult<store::RevocationChanges> revocations_since(std::uint64_t since, std::int64_t now) override {
    return pass([&] {
      // Set inside the passed call, so a poll made while the store is down leaves the earlier
      // value.
      last_since = since;
      return inner_.revocations_since(since, now);
    });
  }
  store::StoreResult<store::PruneCounts> prune(std::int64_t now) override {
    return pass([&] { return inner_.prune(now); });
  }

 private:
  // Takes its return type from the call, so one helper serves every result type. While down the
  // call is not made at all, and the inner store stays unchanged.
  template <typename Call>
  auto pass(Call call) -> decltype(call()) {
    if (down) return std::unexpected(store::StoreError{store::StoreError::Kind::kUnavailable, "the store is down"});
    return call();
  }

  store::Store& inner_;
};

}  // namespace quorvane::cli::serve::testing
