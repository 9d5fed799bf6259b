// Arbitrary bytes as a standard token, and as its parts: a header and a
// claims set read raw, and the same bytes under a valid signature, so that
// the readers behind the signature check are reached as well. Whatever comes
// in, the answer is claims or an error, never a crash; claims that verify
// read back the same from their compact JSON, and the same through either
// claims reader; decoded base64url re-encodes to itself.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "jwt/jws_header_reader.hpp"
#include "jwt/jwt_claims_reader.hpp"
#include "jwt_forging.hpp"
#include "quorvane_auth/jwt_engine.hpp"
#include "text/base64url.hpp"

using namespace quorvane::auth;

namespace {

constexpr std::string_view kSecret = "a fuzzing secret of at least 32 bytes";
constexpr std::array<std::uint8_t, 32> kSeed = {42};
// Before every exp a signed input can carry, so that expiry never hides
// what the readers did.
constexpr std::int64_t kBeforeEverything = std::numeric_limits<std::int64_t>::min() + 3600;

void check(bool condition, const char* what) {
  if (!condition) {
    __builtin_printf("invariant broken: %s\n", what);
    std::abort();
  }
}

const JwtEngine& engine() {
  static const JwtEngine instance = [] {
    const std::vector<Jwk> keys{forging::hs256_key("hs", kSecret), forging::eddsa_key("ed", kSeed)};
    auto built = JwtEngine::create(keys);
    check(built.has_value(), "the fuzzing keys make an engine");
    return std::move(*built);
  }();
  return instance;
}

void verify(const std::string& token) {
  const auto claims = engine().verify_access_token_at(kBeforeEverything, token, {0, {}, {}, true});
  // Without the compact JSON, claims laid out as we issue them take a reader
  // of their own, which must give the same answer.
  auto quick = engine().verify_access_token_at(kBeforeEverything, token);
  check(quick.has_value() == claims.has_value(), "both claims readers take the same tokens");
  if (!claims) {
    check(!claims.error().message().empty(), "every error has a message");
    check(quick.error().message() == claims.error().message(), "both claims readers refuse alike");
    return;
  }
  quick->json = claims->json;
  check(*quick == *claims, "both claims readers read the same claims");
  const auto again = detail::read_jwt_claims(claims->json, true);
  check(again.has_value() && *again == *claims, "compact claims read back to the same claims");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);

  verify(input);
  (void)detail::read_jws_header(input);
  // The bytes as claims under our own header, and as a header over fixed claims.
  verify(forging::hs256_token(kSecret, R"({"alg":"HS256","typ":"JWT","kid":"hs"})", input));
  verify(forging::hs256_token(kSecret, input, R"({"exp":1,"sub":"s"})"));
  (void)engine().verify_refresh_token_at(kBeforeEverything, forging::hs256_token(kSecret, input, "{\"exp\":1}"));

  std::string decoded;
  if (detail::base64url_decode_append(input, decoded)) {
    std::string encoded;
    detail::base64url_append(decoded, encoded);
    check(encoded == input, "decoded base64url re-encodes to the same text");
  }
  return 0;
}
