// Arbitrary bytes as a token, and as base64 text. Whatever comes in, the
// answer is claims or an error, never a crash; what verifies survives a
// round trip through the writer; decoded text re-encodes to itself.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"

using namespace quorvane::auth;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const auto claims = fuzz::engine().verify_token_at(fuzz::kBeforeEverything, input);
  if (claims) {
    fuzz::check_round_trip(*claims);
  } else {
    fuzz::check(!claims.error().message().empty(), "every error has a message");
  }

  std::string decoded;
  if (detail::base64_decode_append(input, decoded)) {
    std::string encoded;
    detail::base64_append(decoded, encoded);
    fuzz::check(encoded == input, "decoded base64 re-encodes to the same text");
  }
  return 0;
}
