// Arbitrary bytes as a correctly signed payload, so that every input reaches
// the claims reader; and as the four texts of a token to issue. Claims that
// verify survive a round trip through the writer, and every token that
// issuing returns verifies to the texts it was given.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"

using namespace quorvane::auth;

namespace {

// Splits the input into four texts at its first three NUL bytes; texts past
// the last NUL are empty.
struct Texts {
  std::string_view parts[4];
};

Texts split(std::string_view input) {
  Texts texts;
  for (auto& part : texts.parts) {
    const std::size_t end = input.find('\0');
    part = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
  }
  return texts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const auto claims = fuzz::engine().verify_token_at(fuzz::kBeforeEverything, fuzz::signed_token(input));
  if (claims) fuzz::check_round_trip(*claims);

  constexpr std::int64_t kNow = 1765800000;
  const auto [user_id, email, role, tenant_id] = split(input).parts;
  const auto pair = fuzz::engine().issue_token_at(kNow, user_id, email, role, tenant_id);
  if (pair) {
    const auto issued = fuzz::engine().verify_token_at(kNow, pair->access_token);
    fuzz::check(issued.has_value(), "every issued token verifies");
    fuzz::check(issued->sub == user_id && issued->email == email && issued->role == role &&
                    issued->tenant_id == tenant_id && issued->iat == kNow &&
                    issued->exp == kNow + kTokenLifetimeSeconds && !issued->hardware_lock,
                "an issued token carries exactly what it was given");
  }
  return 0;
}
