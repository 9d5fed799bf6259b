// Revokes in a store through the store's interface, as another process than
// the server's would: the end-to-end tests' stand-in for `revoke`.
// Usage: quorvane_auth_store_revoke SETTING session ID
//        quorvane_auth_store_revoke SETTING token JTI EXP
//        quorvane_auth_store_revoke SETTING subject ISS SUB
// Exits 0 once revoked, 1 when the store fails, 2 for another command line.

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "store.hpp"

namespace store = quorvane::store;

namespace {

int failed(const store::StoreError& error) {
  std::fprintf(stderr, "%s\n", error.message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const auto location = store::parse_store_location(argv[1]);
  if (!location) return failed(location.error());
  auto opened = store::Store::open(*location, store::SchemaUse::kCurrent);
  if (!opened) return failed(opened.error());
  store::Store& held = **opened;
  const std::string_view kind = argv[2];
  if (kind == "session" && argc == 4) {
    const auto revoked = held.revoke_session(argv[3]);
    if (!revoked) return failed(revoked.error());
    return *revoked ? 0 : 1;
  }
  if (kind == "token" && argc == 5) {
    const std::string_view text = argv[4];
    std::int64_t expires = 0;
    if (std::from_chars(text.data(), text.data() + text.size(), expires).ec != std::errc{}) return 2;
    const auto revoked = held.revoke_token(argv[3], expires);
    return revoked ? 0 : failed(revoked.error());
  }
  if (kind == "subject" && argc == 5) {
    const auto revoked = held.revoke_subject(argv[3], argv[4], std::nullopt);
    return revoked ? 0 : failed(revoked.error());
  }
  return 2;
}
