// Issues a standard token pair under the EdDSA key in a file and verifies
// the access token: `jwt_example KEY_FILE` (a key from `keys generate`).

#include <quorvane_auth/jwk.hpp>
#include <quorvane_auth/jwt_engine.hpp>

#include <fstream>
#include <iostream>
#include <sstream>

namespace auth = quorvane::auth;

int main(int argc, char** argv) {
  if (argc != 2) return std::cerr << "usage: jwt_example KEY_FILE\n", 2;
  std::ifstream file(argv[1]);
  std::stringstream text;
  text << file.rdbuf();
  if (!file) return std::cerr << "cannot read " << argv[1] << '\n', 1;

  // The key file's path names it in messages; no message shows key material.
  const auto keys = auth::read_private_jwks(text.str(), argv[1]);
  if (!keys) return std::cerr << keys.error() << '\n', 1;
  const auto engine = auth::JwtEngine::create(*keys);
  if (!engine) return std::cerr << engine.error() << '\n', 1;

  auth::JwtIssueClaims claims;
  claims.sub = "alice";
  claims.email = "alice@example.com";
  claims.role = "admin";
  claims.tenant_id = "acme";
  claims.ttl = 900;  // seconds
  claims.aud = "orders-api";
  const auto pair = engine->issue_pair(claims);
  if (!pair) return std::cerr << pair.error() << '\n', 1;

  auth::JwtChecks checks;
  checks.aud = "orders-api";
  const auto verified = engine->verify_access_token(pair->access_token, checks);
  if (!verified) return std::cerr << verified.error() << '\n', 1;
  std::cout << *verified->sub << " until " << verified->exp << '\n' << pair->access_token << '\n';
  return 0;
}
