#include "quorvane_auth/jwk.hpp"
#include "quorvane_auth/secret.hpp"

#include <nettle/sha2.h>
#include <rapidjson/allocators.h>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "core/message_form.hpp"
#include "jwt/asymmetric_key.hpp"
#include "jwt/jwk_messages.hpp"
#include "jwt/jws_signature.hpp"
#include "text/base64url.hpp"
#include "text/name_groups.hpp"

namespace quorvane::auth {

namespace {

using namespace detail::jwk_messages;

static_assert(kEd25519KeySize == crypto_sign_SEEDBYTES && kEd25519KeySize == crypto_sign_PUBLICKEYBYTES);

// A key set is three levels deep; unknown members may add a few more.
constexpr int kDeepestNesting = 32;
// What tells the key id of an HMAC key without a "kid" from any other MAC
// made with that key.
constexpr std::string_view kHmacKeyIdLabel = "quorvane-auth key id of an HS256 key";
constexpr std::size_t kKeyIdSize = 16;  // 128 bits

// What a rotation says, after the name of the key set's source.
constexpr std::string_view kNewKeySource = "the new key";

// Gives back no memory without wiping it: a key set's document and the text
// written from it hold every secret of the set.
class WipingAllocator {
 public:
  // Declared as RapidJSON's own allocators declare it; its 1.1 reads it
  // nowhere.
  [[maybe_unused]] static const bool kNeedFree = true;

  void* Malloc(std::size_t size) {
    if (size == 0) return nullptr;
    auto* block = static_cast<unsigned char*>(std::malloc(kHeader + size));
    if (block == nullptr) return nullptr;
    std::memcpy(block, &size, sizeof size);
    return block + kHeader;
  }

  void* Realloc(void* old, std::size_t old_size, std::size_t new_size) {
    if (new_size == 0) {
      Free(old);
      return nullptr;
    }
    void* fresh = Malloc(new_size);
    if (fresh == nullptr) return nullptr;
    if (old != nullptr) std::memcpy(fresh, old, std::min(old_size, new_size));
    Free(old);
    return fresh;
  }

  static void Free(void* memory) {
    if (memory == nullptr) return;
    unsigned char* const block = static_cast<unsigned char*>(memory) - kHeader;
    std::size_t size = 0;
    std::memcpy(&size, block, sizeof size);
    wipe(memory, size);
    std::free(block);
  }

 private:
  // Keeps what follows the size as aligned as malloc's own blocks.
  static constexpr std::size_t kHeader = alignof(std::max_align_t);
  static_assert(kHeader >= sizeof(std::size_t));
};

using Allocator = rapidjson::MemoryPoolAllocator<WipingAllocator>;
using Document = rapidjson::GenericDocument<rapidjson::UTF8<>, Allocator, WipingAllocator>;
using Value = rapidjson::GenericValue<rapidjson::UTF8<>, Allocator>;
using Buffer = rapidjson::GenericStringBuffer<rapidjson::UTF8<>, WipingAllocator>;
using Writer = rapidjson::Writer<Buffer, rapidjson::UTF8<>, rapidjson::UTF8<>, WipingAllocator>;

// A key set's text parsed in place, so that the strings of the document, key
// material among them, stay in the one buffer of `text`, which is wiped when
// it goes away. Neither moves once parsed: the document points into the text.
struct ParsedKeySet {
  SecretText text;
  Document document;
  bool is_set = false;  ///< an object with "keys", not a single JWK
};

std::string_view text_of(const Value& value) noexcept { return {value.GetString(), value.GetStringLength()}; }

std::unexpected<AuthError> failure(std::string_view message) { return std::unexpected(AuthError(message)); }

std::string_view as_chars(std::span<const std::uint8_t> bytes) noexcept {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

Ed25519PublicKey public_key_of(std::span<const std::uint8_t, kEd25519KeySize> seed) noexcept {
  static_cast<void>(detail::crypto_ready());
  Ed25519PublicKey public_key{};
  SecretBytes<crypto_sign_SECRETKEYBYTES> expanded;
  crypto_sign_seed_keypair(public_key.data(), expanded->data(), seed.data());
  return public_key;
}

// The key id of an HMAC key that came without one: a MAC under the key
// itself, so the same key always gets the same id. It tells an attacker
// nothing that a token signed with the key does not (each is a MAC under the
// key), whereas a thumbprint would be a bare hash of the secret, which
// RFC 7638 section 7 advises against publishing.
std::string derived_hmac_key_id(std::span<const std::uint8_t> secret) {
  const detail::HmacSha256Tag mac = detail::HmacSha256Key(secret).mac(kHmacKeyIdLabel);
  std::string kid;
  detail::base64url_append(as_chars(std::span(mac).first(kKeyIdSize)), kid);
  return kid;
}

// The RFC 7638 thumbprint of a key's required members, written as that
// section 3 has them: in lexical order, no white space.
std::string thumbprint_of(std::string_view members) {
  sha256_ctx context;
  sha256_init(&context);
  sha256_update(&context, members.size(), reinterpret_cast<const std::uint8_t*>(members.data()));
  std::array<std::uint8_t, SHA256_DIGEST_SIZE> digest{};
  sha256_digest(&context, digest.size(), digest.data());
  std::string thumbprint;
  detail::base64url_append(as_chars(digest), thumbprint);
  return thumbprint;
}

// The public members of an RSA or EC key, base64url, in the order a JWK
// lists them: n, e or x, y.
std::vector<std::pair<std::string_view, std::string>> public_members(const AsymmetricKey& key) {
  std::vector<std::pair<std::string_view, std::string>> members;
  static_cast<void>(key.export_members(false, [&members](std::string_view name, std::span<const std::uint8_t> bytes) {
    members.emplace_back(name, std::string());
    detail::base64url_append(as_chars(bytes), members.back().second);
  }));
  return members;
}

std::string asymmetric_thumbprint(const AsymmetricKey& key) {
  const auto members = public_members(key);
  if (members.size() != 2) return {};
  std::string json;
  if (key.is_rsa()) {
    json = R"({"e":")" + members[1].second + R"(","kty":"RSA","n":")" + members[0].second + R"("})";
  } else {
    json = R"({"crv":")" + std::string(curve_name(*key.curve())) + R"(","kty":"EC","x":")" + members[0].second +
           R"(","y":")" + members[1].second + R"("})";
  }
  return thumbprint_of(json);
}

// ---------------------------------------------------------------------------
// Reading

enum class KeyUse { kSigning, kVerifying };

// The members a key of ours is read from; a member that is absent is null.
struct KeyMembers {
  const Value* kty = nullptr;
  const Value* crv = nullptr;
  const Value* d = nullptr;
  const Value* x = nullptr;
  const Value* y = nullptr;
  const Value* k = nullptr;
  const Value* n = nullptr;
  const Value* e = nullptr;
  const Value* p = nullptr;
  const Value* q = nullptr;
  const Value* dp = nullptr;
  const Value* dq = nullptr;
  const Value* qi = nullptr;
  const Value* oth = nullptr;
  const Value* kid = nullptr;
  const Value* alg = nullptr;
  const Value* use = nullptr;
  const Value* key_ops = nullptr;
};

// Every object in `value`, however deep, names each member once, and nothing
// nests deeper than a key set could sensibly need.
std::optional<std::string> structure_problem(const Value& value, int depth, detail::NameGroups& names) {
  if (depth > kDeepestNesting) return detail::filled(kNestsTooDeep, {std::to_string(kDeepestNesting)});
  if (value.IsArray()) {
    for (const Value& element : value.GetArray())
      if (auto problem = structure_problem(element, depth + 1, names)) return problem;
  } else if (value.IsObject()) {
    names.open();
    for (const auto& member : value.GetObject()) {
      names.add(text_of(member.name));
      if (auto problem = structure_problem(member.value, depth + 1, names)) return problem;
    }
    if (names.close()) return std::string(kDuplicateMember);
  }
  return std::nullopt;
}

// A key, nothing for a key of a published set that this program does not
// verify with (passed over), or what is wrong with it.
using KeyResult = std::expected<std::optional<Jwk>, std::string>;

std::unexpected<std::string> problem(std::string_view text) { return std::unexpected(std::string(text)); }

std::string quoted(std::string_view name) {
  std::string text(1, '"');
  text += name;
  text += '"';
  return text;
}

// "a \"d\"", but "an \"x\"", as the names are read aloud.
std::string a_member(std::string_view name) {
  const bool vowel = name == "x" || name == "alg" || name == "n" || name == "e";
  return (vowel ? "an " : "a ") + quoted(name);
}

std::string placeholder(std::string_view name) { return detail::filled(kPlaceholder, {a_member(name)}); }

// `d` or `x`: exactly 32 bytes of base64url.
std::expected<void, std::string> read_ed25519_part(const Value& member, std::string_view name,
                                                   std::span<std::uint8_t, kEd25519KeySize> out) {
  const std::string_view text = text_of(member);
  std::vector<char> decoded(detail::base64url_decoded_capacity(text.size()) + 1);
  const auto size = detail::base64url_decode(text, decoded.data());
  if (size && *size == out.size()) std::memcpy(out.data(), decoded.data(), out.size());
  wipe(decoded.data(), decoded.size());
  if (!size) return problem(detail::filled(kNotBase64url, {a_member(name)}));
  if (*size != out.size())
    return problem(
        detail::filled(kEd25519PartSize, {a_member(name), std::to_string(*size), std::to_string(out.size())}));
  return {};
}

KeyMembers members_of(const Value& key) {
  KeyMembers members;
  for (const auto& member : key.GetObject()) {
    const std::string_view name = text_of(member.name);
    const Value* value = &member.value;
    if (name == "kty") members.kty = value;
    else if (name == "crv") members.crv = value;
    else if (name == "d") members.d = value;
    else if (name == "x") members.x = value;
    else if (name == "y") members.y = value;
    else if (name == "k") members.k = value;
    else if (name == "n") members.n = value;
    else if (name == "e") members.e = value;
    else if (name == "p") members.p = value;
    else if (name == "q") members.q = value;
    else if (name == "dp") members.dp = value;
    else if (name == "dq") members.dq = value;
    else if (name == "qi") members.qi = value;
    else if (name == "oth") members.oth = value;
    else if (name == "kid") members.kid = value;
    else if (name == "alg") members.alg = value;
    else if (name == "use") members.use = value;
    else if (name == "key_ops") members.key_ops = value;
    // Other members are left alone, as RFC 7517 asks.
  }
  return members;
}

// What the members' types alone show to be wrong with the key.
std::expected<void, std::string> check_member_types(const KeyMembers& members, KeyUse use) {
  if (use == KeyUse::kVerifying) {
    // Whatever the key's type: a set that leaks one private part may leak
    // others.
    const std::pair<const Value*, std::string_view> private_parts[] = {
        {members.d, "d"},   {members.k, "k"},   {members.p, "p"},   {members.q, "q"},
        {members.dp, "dp"}, {members.dq, "dq"}, {members.qi, "qi"}, {members.oth, "oth"}};
    for (const auto& [value, name] : private_parts)
      if (value != nullptr) return problem(detail::filled(kPrivatePart, {quoted(name)}));
  }
  // The members of RSA and EC keys alone are checked as they are read: an
  // Ed25519 key may carry an "n" of its own.
  const std::pair<const Value*, std::string_view> texts[] = {
      {members.kty, "kty"}, {members.crv, "crv"}, {members.d, "d"},     {members.x, "x"},
      {members.k, "k"},     {members.kid, "kid"}, {members.alg, "alg"}, {members.use, "use"}};
  for (const auto& [value, name] : texts)
    if (value != nullptr && !value->IsString()) return problem(detail::filled(kNotAString, {a_member(name)}));
  if (members.kty == nullptr) return problem(detail::filled(kMissing, {quoted("kty")}));
  return {};
}

// The algorithm of a key fit for `use`; nothing for a key of a verifying set
// that is of another kind or for another purpose, which the reader passes over.
std::expected<std::optional<JwsAlgorithm>, std::string> algorithm_for(const KeyMembers& members, KeyUse use) {
  const std::string_view kty = text_of(*members.kty);
  const std::string_view crv = members.crv != nullptr ? text_of(*members.crv) : std::string_view();
  std::optional<JwsAlgorithm> algorithm;
  if (kty == "OKP" && crv == "Ed25519") {
    algorithm = JwsAlgorithm::kEdDSA;
  } else if (kty == "oct" && use == KeyUse::kSigning) {
    algorithm = JwsAlgorithm::kHS256;
  } else if (kty == "RSA") {
    algorithm = JwsAlgorithm::kRS256;
  } else if (kty == "EC" && (crv == "P-256" || crv == "P-384")) {
    algorithm = crv == "P-256" ? JwsAlgorithm::kES256 : JwsAlgorithm::kES384;
  }
  if (!algorithm) {
    if (use == KeyUse::kVerifying) return std::nullopt;
    if (kty == "OKP" || kty == "EC") {
      if (members.crv == nullptr) return problem(detail::filled(kMissing, {quoted("crv")}));
      return problem(kty == "OKP" ? kOtherCurve : kOtherEcCurve);
    }
    return problem(kOtherKeyType);
  }

  const std::string_view wanted_use = use == KeyUse::kSigning ? "sign" : "verify";
  bool fits_use = members.use == nullptr || text_of(*members.use) == "sig";
  if (members.key_ops != nullptr) {
    if (!members.key_ops->IsArray()) return problem(kKeyOpsNotArray);
    bool listed = false;
    for (const Value& operation : members.key_ops->GetArray()) {
      if (!operation.IsString()) return problem(kKeyOpsEntryNotString);
      listed = listed || text_of(operation) == wanted_use;
    }
    fits_use = fits_use && listed;
  }
  if (!fits_use) {
    // A published set may hold keys for other purposes beside ours.
    if (use == KeyUse::kVerifying) return std::nullopt;
    return problem(kNotForSigning);
  }

  // Each key is for one algorithm (RFC 8725 section 3.1): an RSA key for the
  // one its "alg" names, RS256 without one; PSS only from a key that says so.
  if (*algorithm == JwsAlgorithm::kRS256 && members.alg != nullptr) {
    const std::optional<JwsAlgorithm> named = algorithm_named(text_of(*members.alg));
    if (!named || !is_rsa_algorithm(*named)) return problem(kOtherRsaAlgorithm);
    return *named;
  }
  const std::string_view alg_name = algorithm_name(*algorithm);
  if (members.alg != nullptr && text_of(*members.alg) != alg_name) {
    const std::string kind = *algorithm == JwsAlgorithm::kEdDSA   ? std::string(kEd25519KeyKind)
                             : *algorithm == JwsAlgorithm::kHS256 ? std::string(kHmacKeyKind)
                                                                  : detail::filled(kCurveKeyKind, {crv});
    return problem(detail::filled(kOtherAlgorithm, {quoted(alg_name), kind}));
  }
  return algorithm;
}

// The key material of an Ed25519 key: the public key, and for signing the
// seed, which must be the public key's.
std::expected<void, std::string> read_ed25519_key(const KeyMembers& members, KeyUse use, Jwk& jwk) {
  if (members.x == nullptr) return problem(detail::filled(kMissing, {quoted("x")}));
  if (auto read = read_ed25519_part(*members.x, "x", jwk.public_key); !read) return read;
  if (use == KeyUse::kVerifying) return {};
  if (members.d == nullptr) return problem(kMissingPrivateKey);
  SecretBytes<kEd25519KeySize> seed;
  if (auto read = read_ed25519_part(*members.d, "d", *seed); !read) return read;
  if (detail::is_all_zero(*seed)) return problem(placeholder("d"));
  if (sodium_memcmp(public_key_of(*seed).data(), jwk.public_key.data(), kEd25519KeySize) != 0)
    return problem(kWrongPublicKey);
  jwk.secret.reserve(kEd25519KeySize);
  jwk.secret.assign(seed->begin(), seed->end());
  return {};
}

std::expected<void, std::string> read_hmac_key(const KeyMembers& members, Jwk& jwk) {
  if (members.k == nullptr) return problem(detail::filled(kMissing, {quoted("k")}));
  const std::string_view text = text_of(*members.k);
  // Decoded straight into the key's own buffer, which never grows.
  jwk.secret.resize(detail::base64url_decoded_capacity(text.size()));
  const auto size = detail::base64url_decode(text, reinterpret_cast<char*>(jwk.secret.data()));
  if (!size) return problem(detail::filled(kNotBase64url, {a_member("k")}));
  wipe(jwk.secret.data() + *size, jwk.secret.size() - *size);
  jwk.secret.resize(*size);
  if (*size < kSmallestHmacKeySize)
    return problem(detail::filled(kHmacKeyTooShort, {std::to_string(*size), std::to_string(kSmallestHmacKeySize)}));
  if (detail::is_all_zero(jwk.secret)) return problem(placeholder("k"));
  return {};
}

// The decoded bytes of a key's member, wiped when they go away.
class MemberBytes {
 public:
  MemberBytes() = default;
  MemberBytes(const MemberBytes&) = delete;
  MemberBytes& operator=(const MemberBytes&) = delete;
  ~MemberBytes() { wipe(bytes_.data(), bytes_.size()); }

  /// Decodes the member `name` (absent: null) of the key.
  std::expected<void, std::string> read(const Value* member, std::string_view name) {
    if (member == nullptr) return problem(detail::filled(kMissing, {quoted(name)}));
    if (!member->IsString()) return problem(detail::filled(kNotAString, {a_member(name)}));
    const std::string_view text = text_of(*member);
    // Decoded straight into the buffer, which never grows.
    bytes_.resize(detail::base64url_decoded_capacity(text.size()));
    const auto size = detail::base64url_decode(text, reinterpret_cast<char*>(bytes_.data()));
    if (!size) return problem(detail::filled(kNotBase64url, {a_member(name)}));
    wipe(bytes_.data() + *size, bytes_.size() - *size);
    bytes_.resize(*size);
    return {};
  }

  [[nodiscard]] std::span<const std::uint8_t> span() const noexcept { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

std::expected<std::shared_ptr<const AsymmetricKey>, std::string> read_rsa_key(const KeyMembers& members, KeyUse use) {
  MemberBytes n, e, d, p, q, dp, dq, qi;
  if (auto read = n.read(members.n, "n"); !read) return std::unexpected(read.error());
  if (auto read = e.read(members.e, "e"); !read) return std::unexpected(read.error());
  RsaParts parts{n.span(), e.span(), {}, {}, {}, {}, {}, {}};
  if (use == KeyUse::kSigning) {
    if (members.d == nullptr) return problem(kMissingPrivateKey);
    if (members.oth != nullptr) return problem(kRsaMultiPrime);
    if (members.p == nullptr || members.q == nullptr || members.dp == nullptr || members.dq == nullptr ||
        members.qi == nullptr)
      return problem(kRsaIncomplete);
    const std::tuple<MemberBytes&, const Value*, std::string_view> privates[] = {
        {d, members.d, "d"},    {p, members.p, "p"},    {q, members.q, "q"},
        {dp, members.dp, "dp"}, {dq, members.dq, "dq"}, {qi, members.qi, "qi"}};
    for (const auto& [bytes, member, name] : privates)
      if (auto read = bytes.read(member, name); !read) return std::unexpected(read.error());
    if (detail::is_all_zero(d.span())) return problem(placeholder("d"));
    parts.d = d.span();
    parts.p = p.span();
    parts.q = q.span();
    parts.dp = dp.span();
    parts.dq = dq.span();
    parts.qi = qi.span();
  }
  return AsymmetricKey::from_rsa(parts);
}

std::expected<std::shared_ptr<const AsymmetricKey>, std::string> read_ec_key(const KeyMembers& members, KeyUse use,
                                                                             EcCurve curve) {
  MemberBytes x, y, d;
  const std::size_t size = coordinate_size(curve);
  const auto read_part = [&](MemberBytes& bytes, const Value* member,
                             std::string_view name) -> std::expected<void, std::string> {
    auto read = bytes.read(member, name);
    if (read && bytes.span().size() != size)
      return problem(detail::filled(
          kEcPartSize, {a_member(name), std::to_string(bytes.span().size()), curve_name(curve), std::to_string(size)}));
    return read;
  };
  if (auto read = read_part(x, members.x, "x"); !read) return std::unexpected(read.error());
  if (auto read = read_part(y, members.y, "y"); !read) return std::unexpected(read.error());
  EcParts parts{curve, x.span(), y.span(), {}};
  if (use == KeyUse::kSigning) {
    if (members.d == nullptr) return problem(kMissingPrivateKey);
    if (auto read = read_part(d, members.d, "d"); !read) return std::unexpected(read.error());
    if (detail::is_all_zero(d.span())) return problem(placeholder("d"));
    parts.d = d.span();
  }
  return AsymmetricKey::from_ec(parts);
}

// The key material of an RSA or EC key, checked by the library, and for a
// private key its d as the refresh key is derived from.
std::expected<void, std::string> read_asymmetric_key(const KeyMembers& members, KeyUse use, Jwk& jwk) {
  const std::optional<EcCurve> curve = curve_of(jwk.algorithm);
  auto key = curve ? read_ec_key(members, use, *curve) : read_rsa_key(members, use);
  if (!key) return std::unexpected(std::move(key.error()));
  if ((*key)->is_private()) {
    jwk.secret.resize((*key)->private_scalar_size());
    if (!(*key)->private_scalar(jwk.secret)) return problem(kNotALibraryKey);
  }
  jwk.asymmetric = std::move(*key);
  return {};
}

KeyResult read_key(const Value& key, KeyUse use) {
  if (!key.IsObject()) return problem(kNotAnObject);
  const KeyMembers members = members_of(key);
  if (auto checked = check_member_types(members, use); !checked) return std::unexpected(checked.error());
  const auto algorithm = algorithm_for(members, use);
  if (!algorithm) return std::unexpected(algorithm.error());
  if (!*algorithm) return std::nullopt;
  if (members.kid != nullptr && members.kid->GetStringLength() == 0) return problem(kEmptyKid);

  Jwk jwk;
  jwk.algorithm = **algorithm;
  const auto read = jwk.algorithm == JwsAlgorithm::kEdDSA   ? read_ed25519_key(members, use, jwk)
                    : jwk.algorithm == JwsAlgorithm::kHS256 ? read_hmac_key(members, jwk)
                                                            : read_asymmetric_key(members, use, jwk);
  if (!read) return std::unexpected(read.error());
  if (members.kid != nullptr) {
    jwk.kid = std::string(text_of(*members.kid));
  } else {
    jwk.kid_given = false;
    jwk.kid = jwk.algorithm == JwsAlgorithm::kEdDSA   ? ed25519_thumbprint(jwk.public_key)
              : jwk.algorithm == JwsAlgorithm::kHS256 ? derived_hmac_key_id(jwk.secret)
                                                      : asymmetric_thumbprint(*jwk.asymmetric);
  }
  return std::optional<Jwk>(std::move(jwk));
}

std::expected<std::vector<Jwk>, AuthError> read_jwks(std::string_view json, std::string_view source, KeyUse use,
                                                     ParsedKeySet& parsed) {
  const std::string_view where = source;
  if (json.size() > kLargestKeySetSize)
    return failure(detail::filled(kTooLong, {where, std::to_string(kLargestKeySetSize)}));
  // The in-place reader takes a NUL for the end of the text.
  if (json.find('\0') != std::string_view::npos) return failure(detail::filled(kNulByte, {where}));

  // Room for the text and the NUL that ends it, reserved before it is
  // written, so that no copy is left behind by growing.
  parsed.text.text().reserve(json.size() + 1);
  parsed.text.text().assign(json);
  Document& document = parsed.document;
  constexpr unsigned kFlags = rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag;
  if (document.ParseInsitu<kFlags>(parsed.text.text().data()).HasParseError())
    return failure(detail::filled(kInvalidJson, {where, rapidjson::GetParseError_En(document.GetParseError()),
                                                 std::to_string(document.GetErrorOffset())}));
  detail::NameGroups names;
  if (auto problem = structure_problem(document, 0, names))
    return failure(detail::filled(kJsonProblem, {where, *problem}));

  const bool is_set = document.IsObject() && document.HasMember("keys");
  parsed.is_set = is_set;
  if (!document.IsObject() || (use == KeyUse::kVerifying && !is_set))
    return failure(detail::filled(use == KeyUse::kSigning ? kNeitherJwkNorSet : kNoJwkSet, {where}));

  const auto key_failure = [&](std::size_t index, const std::string& problem) {
    if (!is_set) return failure(detail::filled(kKeyProblem, {where, problem}));
    return failure(detail::filled(kSetKeyProblem, {where, std::to_string(index + 1), problem}));
  };

  std::vector<Jwk> keys;
  if (is_set) {
    const Value& list = document["keys"];
    if (!list.IsArray()) return failure(detail::filled(kKeysNotArray, {where}));
    if (list.Empty()) return failure(detail::filled(kNoKeys, {where}));
    keys.reserve(list.Size());
    for (rapidjson::SizeType i = 0; i < list.Size(); ++i) {
      auto key = read_key(list[i], use);
      if (!key) return key_failure(i, key.error());
      if (*key) keys.push_back(std::move(**key));
    }
    detail::NameGroups kids;
    kids.open();
    for (const Jwk& key : keys) kids.add(key.kid);
    if (kids.close()) return failure(detail::filled(kDuplicateKid, {where}));
    if (keys.empty()) return failure(detail::filled(kNoVerifyingKey, {where}));
  } else {
    auto key = read_key(document, use);
    if (!key) return key_failure(0, key.error());
    keys.push_back(std::move(**key));
  }
  return keys;
}

void append_member(std::string& out, std::string_view name, std::string_view value) {
  out += '"';
  out += name;
  out += "\":\"";
  out += value;
  out += "\",";
}

// A member whose value is the base64url text of `bytes`, written where it
// stands (no copy of a secret is left anywhere else).
void append_base64url_member(std::string& out, std::string_view name, std::string_view bytes) {
  out += '"';
  out += name;
  out += "\":\"";
  detail::base64url_append(bytes, out);
  out += "\",";
}

}  // namespace

std::string ed25519_thumbprint(const Ed25519PublicKey& x) {
  // RFC 7638 section 3: the required members only, in lexical order, no
  // white space.
  std::string members = R"({"crv":"Ed25519","kty":"OKP","x":")";
  detail::base64url_append(as_chars(x), members);
  members += "\"}";
  return thumbprint_of(members);
}

std::expected<std::vector<Jwk>, JwtError> read_private_jwks(std::string_view json, std::string_view source) {
  ParsedKeySet parsed;
  auto keys = read_jwks(json, source, KeyUse::kSigning, parsed);
  if (!keys) return std::unexpected(JwtError(JwtErrorCode::kKeySetting, std::move(keys.error())));
  return std::move(*keys);
}

std::expected<std::vector<Jwk>, JwtError> read_public_jwks(std::string_view json, std::string_view source) {
  ParsedKeySet parsed;
  auto keys = read_jwks(json, source, KeyUse::kVerifying, parsed);
  if (!keys) return std::unexpected(JwtError(JwtErrorCode::kKeySetting, std::move(keys.error())));
  return std::move(*keys);
}

std::string public_jwks_json(std::span<const Jwk> keys) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  const auto member = [&writer](std::string_view name, std::string_view value) {
    writer.Key(name.data(), static_cast<rapidjson::SizeType>(name.size()));
    writer.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
  };
  writer.StartObject();
  writer.Key("keys");
  writer.StartArray();
  for (const Jwk& key : keys) {
    if (key.algorithm == JwsAlgorithm::kHS256) continue;
    writer.StartObject();
    if (key.algorithm == JwsAlgorithm::kEdDSA) {
      std::string x;
      detail::base64url_append(as_chars(key.public_key), x);
      member("kty", "OKP");
      member("crv", "Ed25519");
      member("x", x);
    } else if (key.asymmetric) {
      member("kty", key.asymmetric->is_rsa() ? "RSA" : "EC");
      if (!key.asymmetric->is_rsa()) member("crv", curve_name(*key.asymmetric->curve()));
      // The public members alone, from the key itself: never a private one.
      for (const auto& [name, value] : public_members(*key.asymmetric)) member(name, value);
    }
    member("kid", key.kid);
    member("alg", algorithm_name(key.algorithm));
    member("use", "sig");
    writer.EndObject();
  }
  writer.EndArray();
  writer.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

namespace {

// A new RSA or EC key as a private JWK, named by its thumbprint.
std::expected<std::string, AuthError> generate_asymmetric_jwk(JwsAlgorithm algorithm, std::uint32_t rsa_bits) {
  const bool rsa = is_rsa_algorithm(algorithm);
  const EcCurve curve = curve_of(algorithm).value_or(EcCurve::kP256);
  const auto key = rsa ? AsymmetricKey::generate_rsa(rsa_bits) : AsymmetricKey::generate_ec(curve);
  if (!key) return failure(detail::filled(kNoGeneratedKey, {rsa ? "RSA" : curve_name(curve)}));
  // Every value is base64url, written into a buffer reserved for the largest
  // key: n and d of the modulus's bytes, five more of half of them, at 4/3
  // characters a byte.
  std::string jwk;
  jwk.reserve(256 + (rsa ? std::size_t{rsa_bits} : std::size_t{24} * coordinate_size(curve)));
  jwk += "{";
  append_member(jwk, "kty", rsa ? "RSA" : "EC");
  if (!rsa) append_member(jwk, "crv", curve_name(curve));
  const bool exported = key->export_members(true, [&jwk](std::string_view name, std::span<const std::uint8_t> bytes) {
    append_base64url_member(jwk, name, as_chars(bytes));
  });
  if (!exported) {
    wipe(jwk.data(), jwk.size());
    return failure(detail::filled(kNoGeneratedKey, {rsa ? "RSA" : curve_name(curve)}));
  }
  append_member(jwk, "kid", asymmetric_thumbprint(*key));
  append_member(jwk, "alg", algorithm_name(algorithm));
  jwk += R"("use":"sig"})";
  return jwk;
}

}  // namespace

std::expected<std::string, AuthError> generate_private_rsa_jwk(JwsAlgorithm algorithm, std::uint32_t rsa_bits) {
  if (std::ranges::find(kRsaKeyBitsChoices, rsa_bits) == std::end(kRsaKeyBitsChoices))
    return failure(detail::filled(kRsaBitsNotOffered, {std::to_string(rsa_bits)}));
  if (!is_asymmetric(algorithm)) return generate_private_jwk(algorithm);
  return generate_asymmetric_jwk(algorithm, rsa_bits);
}

std::expected<std::string, AuthError> generate_private_jwk(JwsAlgorithm algorithm) {
  if (is_asymmetric(algorithm)) return generate_asymmetric_jwk(algorithm, kDefaultRsaKeyBits);
  const auto no_randomness = [] { return failure(detail::filled(kNoRandomness, {std::strerror(errno)})); };
  // Every value is base64url, so the JSON is written as it is, into a buffer
  // reserved up front: it never reallocates and leaves no copy of the key.
  std::string jwk;
  jwk.reserve(256);
  if (algorithm == JwsAlgorithm::kEdDSA) {
    SecretBytes<kEd25519KeySize> seed;
    if (!draw_random_bytes(*seed)) return no_randomness();
    const Ed25519PublicKey x = public_key_of(*seed);
    jwk += "{";
    append_member(jwk, "kty", "OKP");
    append_member(jwk, "crv", "Ed25519");
    append_base64url_member(jwk, "d", as_chars(*seed));
    append_base64url_member(jwk, "x", as_chars(x));
    append_member(jwk, "kid", ed25519_thumbprint(x));
  } else {
    SecretBytes<kGeneratedHmacKeySize> secret;
    std::array<std::uint8_t, kKeyIdSize> kid{};
    if (!draw_random_bytes(*secret) || !draw_random_bytes(kid)) return no_randomness();
    jwk += "{";
    append_member(jwk, "kty", "oct");
    append_base64url_member(jwk, "k", as_chars(*secret));
    append_base64url_member(jwk, "kid", as_chars(kid));
  }
  append_member(jwk, "alg", algorithm_name(algorithm));
  jwk += R"("use":"sig"})";
  return jwk;
}

namespace {

// Appends `value` as compact JSON.
void append_value(const Value& value, Buffer& buffer, SecretText& out) {
  buffer.Clear();
  Writer writer(buffer);
  value.Accept(writer);
  out.text().append(buffer.GetString(), buffer.GetSize());
}

}  // namespace

std::expected<RotatedKeySet, AuthError> rotate_private_jwks(std::string_view current,
                                                            std::optional<JwsAlgorithm> algorithm, std::uint32_t keep,
                                                            std::string_view source,
                                                            const PrivateJwkGenerator& generate) {
  ParsedKeySet set;
  const auto keys = read_jwks(current, source, KeyUse::kSigning, set);
  if (!keys) return std::unexpected(keys.error());

  auto generated = generate(algorithm.value_or(keys->front().algorithm));
  if (!generated) return std::unexpected(generated.error());
  const SecretText new_text(std::move(*generated));
  ParsedKeySet addition;
  const auto new_keys = read_jwks(new_text.view(), kNewKeySource, KeyUse::kSigning, addition);
  if (!new_keys) return std::unexpected(new_keys.error());

  // The keys in their new order: the next signer, the new key, the former
  // signer, then the keys retired before it.
  const Document& document = set.document;
  std::vector<const Value*> old_keys;
  if (set.is_set) {
    for (const Value& key : document["keys"].GetArray()) old_keys.push_back(&key);
  } else {
    old_keys.push_back(&document);
  }
  std::vector<const Value*> order;
  std::vector<std::string_view> kids;
  if (old_keys.size() == 1) {
    order = {old_keys[0], &addition.document};
    kids = {(*keys)[0].kid, new_keys->front().kid};
  } else {
    order = {old_keys[1], &addition.document, old_keys[0]};
    kids = {(*keys)[1].kid, new_keys->front().kid, (*keys)[0].kid};
    for (std::size_t i = 2; i < old_keys.size(); ++i) {
      order.push_back(old_keys[i]);
      kids.push_back((*keys)[i].kid);
    }
    order.resize(std::min<std::size_t>(order.size(), 2 + std::size_t{keep}));
    kids.resize(order.size());
  }

  // One key a line, so that a person reading the file sees the order. The
  // text is never longer than the two texts it comes from, with its new
  // punctuation, so the reserved room is never outgrown and moved.
  RotatedKeySet rotated{SecretText(2 * (current.size() + new_text.view().size()) + 64 * (order.size() + 2)),
                        new_keys->front().kid};
  SecretText& out = rotated.json;
  Buffer buffer;
  out.text() += '{';
  if (set.is_set) {
    // Members of the set other than its keys stay as they were.
    for (const auto& member : document.GetObject()) {
      if (text_of(member.name) == "keys") continue;
      append_value(member.name, buffer, out);
      out.text() += ':';
      append_value(member.value, buffer, out);
      out.text() += ',';
    }
  }
  out.text() += "\"keys\":[\n";
  for (std::size_t i = 0; i < order.size(); ++i) {
    append_value(*order[i], buffer, out);
    out.text() += i + 1 < order.size() ? ",\n" : "\n";
  }
  out.text() += "]}\n";

  // A set that the key setting could not read is never written: what the
  // reader would refuse in the result, and the parts of it read already
  // cannot show, is checked here.
  const std::string_view where = source;
  if (out.view().size() > kLargestKeySetSize)
    return failure(detail::filled(kRotationTooLong, {where, std::to_string(kLargestKeySetSize)}));
  if (!set.is_set) {
    // A single key is two levels deeper in a set.
    detail::NameGroups names;
    if (auto problem = structure_problem(document, 2, names))
      return failure(detail::filled(kJsonProblem, {where, *problem}));
  }
  detail::NameGroups kid_names;
  kid_names.open();
  for (const std::string_view kid : kids) kid_names.add(kid);
  if (kid_names.close()) return failure(detail::filled(kDuplicateKid, {where}));
  return rotated;
}

}  // namespace quorvane::auth
