// Issues one token with the installed engine and verifies it.

#include <quorvane_auth/token_engine.hpp>

#include <iostream>

int main() {
  quorvane::auth::SigningKey key{};
  key.fill(0x5A);
  const quorvane::auth::TokenEngine engine(key);

  const auto pair = engine.issue_token("alice", "alice@example.com", "admin", "acme");
  // The comma operator lets one statement print the error and return 1, so a caller sees the
  // failure in the exit status.
  if (!pair) return std::cerr << "issue: " << pair.error() << '\n', 1;

  const auto claims = engine.verify_token(pair->access_token);
  if (!claims) return std::cerr << "verify: " << claims.error() << '\n', 1;

  std::cout << claims->sub << ' ' << claims->role << ' ' << pair->refresh_token << '\n';
  // Status 0 needs the subject to survive the round trip.
  return claims->sub == "alice" ? 0 : 1;
}
