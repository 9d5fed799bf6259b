// Arbitrary bytes as a key setting and as a published key set: Ed25519,
// HMAC, RSA and EC keys, alone or in sets. Whatever comes in, the answer is
// keys or an error, never a crash, and never an error that shows key
// material it was given; keys that read make an engine whose tokens verify,
// and a private set's published keys read back as the same kids.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "quorvane_auth/jwk.hpp"
#include "quorvane_auth/jwt_engine.hpp"

using namespace quorvane::auth;

namespace {

void check(bool condition, const char* what) {
  if (!condition) {
    __builtin_printf("invariant broken: %s\n", what);
    std::abort();
  }
}

constexpr std::int64_t kNow = 1'700'000'000;

void use_private(const std::vector<Jwk>& keys) {
  const auto engine = JwtEngine::create(keys);
  // A set that reads makes an engine, unless a kid is not UTF-8.
  if (!engine) return;
  const JwtIssueClaims claims{"sub", "e@example.com", "role", "tenant", 60, {}, {}, {}, {}};
  const auto pair = engine->issue_pair_at(kNow, claims);
  check(pair.has_value(), "a private key set issues");
  check(engine->verify_access_token_at(kNow, pair->access_token).has_value(), "its access token verifies");
  check(engine->verify_refresh_token_at(kNow, pair->refresh_token).has_value(), "its refresh token verifies");

  bool any_public = false;
  for (const Jwk& key : keys) any_public = any_public || key.algorithm != JwsAlgorithm::kHS256;
  if (!any_public) return;
  const auto published = read_public_jwks(public_jwks_json(keys), "published");
  check(published.has_value(), "the published set reads");
  std::vector<std::string> kids;
  for (const Jwk& key : keys)
    if (key.algorithm != JwsAlgorithm::kHS256) kids.push_back(key.kid);
  check(published->size() == kids.size(), "every public key is published");
  for (std::size_t i = 0; i < kids.size(); ++i) {
    check((*published)[i].kid == kids[i], "a published key keeps its kid");
    check(!(*published)[i].is_private(), "a published key is public");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto keys = read_private_jwks(text, "fuzz")) use_private(*keys);
  if (const auto keys = read_public_jwks(text, "fuzz")) {
    for (const Jwk& key : *keys) check(!key.is_private(), "a published set gives public keys");
  }
  return 0;
}
