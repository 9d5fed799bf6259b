/*
 * Turns the configured signing key into one snapshot that requests share. The load step runs a
 * chain of checks, each ending in an error for the caller, then builds the engine and the snapshot
 * around it before any KeyState exists. After that, requests take the snapshot through a shared
 * pointer.
 */
#include "serve/key_state.hpp"

#include <utility>
#include <variant>
#include <vector>

#include "command_context.hpp"

namespace quorvane::cli::serve {

// A first cut: the key setting, loaded once.
struct KeyState::Impl {
  std::shared_ptr<const KeySnapshot> snapshot;
};

KeyState::KeyState(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
KeyState::~KeyState() = default;

std::expected<std::unique_ptr<KeyState>, auth::AuthError> KeyState::load(const ServeSettings& settings,
                                                                         Metrics& /*metrics*/) {
  if (!settings.jwks.empty()) return std::unexpected(auth::AuthError("--jwks is not served yet"));
  const auto configured = configured_key();
  if (!configured) return std::unexpected(configured.error());
  if (!*configured) return std::unexpected(auth::AuthError("serve needs a key: set QUORVANE_SIGNING_KEY_FILE"));
  // The first star opens the expected, the second the optional, leaving the variant; get_if gives
  // null when it holds the other kind of key.
  const auto* keys = std::get_if<std::vector<auth::Jwk>>(&**configured);
  if (keys == nullptr) return std::unexpected(auth::AuthError("serve takes a JWK, not a legacy key"));
  auto engine = auth::JwtEngine::create(*keys);
  if (!engine) return std::unexpected(engine.error().error());
  auto snapshot = std::make_shared<KeySnapshot>();
  // An HS256 key is a shared secret with no public half, so jwks_json stays empty for it.
  if (engine->algorithm() != auth::JwsAlgorithm::kHS256) {
    snapshot->jwks_json = auth::public_jwks_json(*keys);
    snapshot->etag = "\"1\"";
  }
  snapshot->engine = std::make_shared<const auth::JwtEngine>(std::move(*engine));
  snapshot->generation = 1;
  auto impl = std::make_unique<Impl>();
  impl->snapshot = std::move(snapshot);
  // The constructor is private, which make_unique cannot reach.
  return std::unique_ptr<KeyState>(new KeyState(std::move(impl)));
}

std::shared_ptr<const KeySnapshot> KeyState::current() const noexcept { return impl_->snapshot; }
bool KeyState::healthy() const noexcept { return true; }
void KeyState::unknown_kid() noexcept {}
void KeyState::start() {}
void KeyState::reload() noexcept {}
void KeyState::stop() noexcept {}

}  // namespace quorvane::cli::serve
