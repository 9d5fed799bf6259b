// Feeds arbitrary bytes to verification as a token, and to the base64
// decoder. Whatever comes in, the answer is claims or an error, never a
// crash; decoded text re-encodes to the same characters.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base64.hpp"
#include "token_engine.hpp"

namespace {

using namespace quorvane::auth;

const TokenEngine& engine() {
  static const TokenEngine instance([] {
    SigningKey key;
    key.fill(0x42);
    return key;
  }());
  return instance;
}

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const auto claims = engine().verify_token_at(0, input);
  if (!claims) check(!claims.error().message().empty());

  std::string decoded;
  if (detail::base64_decode_append(input, decoded)) {
    std::string encoded;
    detail::base64_append(decoded, encoded);
    check(encoded == input);
  }
  return 0;
}
