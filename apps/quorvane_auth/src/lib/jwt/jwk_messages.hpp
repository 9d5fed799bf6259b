/*
 * Supplies constant message texts for failures in reading, rotating and making keys. Apart from
 * the texts on making a key, they nest: one that begins with "{}" is a whole sentence about a
 * source, while one that begins with a verb only completes such a sentence, in the last slot of
 * kJsonProblem, kKeyProblem or kSetKeyProblem. Slots have neither names nor numbers, so their
 * order and count are a contract with the code that fills them, and a rewording that moves a slot
 * changes what the reader sees in it.
 */
#pragma once

#include <string_view>

// The words of the key reader's failures, as forms for detail::filled. A
// message about one key says what the key is or has; the reader puts where
// the key stands in front of it (kKeyProblem, kSetKeyProblem).
namespace quorvane::auth::detail::jwk_messages {

// Of the text as a whole; the first "{}" is where it came from.
inline constexpr std::string_view kTooLong = "{} holds more than {} bytes, too long for a key set";
inline constexpr std::string_view kNulByte = "{} holds a NUL byte, which JSON never has";
inline constexpr std::string_view kInvalidJson = "{} does not hold valid JSON: {} (at byte {})";
inline constexpr std::string_view kJsonProblem = "{} holds JSON that {}";
inline constexpr std::string_view kNeitherJwkNorSet = "{} holds JSON that is neither a JWK nor a JWK Set";
inline constexpr std::string_view kNoJwkSet = "{} holds no JWK Set (an object with a \"keys\" array)";
inline constexpr std::string_view kKeyProblem = "{} holds a key that {}";
// The slots are the source, which key of the set, and the problem. With 2 and kEmptyKid in the
// last two, the text ends: whose key 2 has an empty "kid".
inline constexpr std::string_view kSetKeyProblem = "{} holds a key set whose key {} {}";
inline constexpr std::string_view kKeysNotArray = "{} holds a key set whose \"keys\" is not an array";
inline constexpr std::string_view kNoKeys = "{} holds a key set with no keys";
// A "kid" is what a token uses to point at its key, so two keys sharing one would leave the choice
// between them open.
inline constexpr std::string_view kDuplicateKid = "{} holds a key set with two keys of the same \"kid\"";
// The second slot is the limit, not the size the set would have reached.
inline constexpr std::string_view kRotationTooLong =
    "{} would hold more than {} bytes after this rotation, the most a key set may hold: keep fewer retired keys with "
    "--keep";
inline constexpr std::string_view kNoVerifyingKey =
    "{} holds a key set without a signing key this program verifies with (Ed25519, RSA, or EC on P-256 or P-384)";

// What is wrong with the JSON (after kJsonProblem).
inline constexpr std::string_view kNestsTooDeep = "nests deeper than {} levels";
// JSON parsers differ on whether the first or the last of two equal names counts, so a repeated
// name has no single meaning.
inline constexpr std::string_view kDuplicateMember = "names a member twice in one object";

// What is wrong with one key (after kKeyProblem or kSetKeyProblem). A "{}"
// for a member is the member named as read aloud: a "d", an "x".
inline constexpr std::string_view kNotAnObject = "is not a JSON object";
inline constexpr std::string_view kPrivatePart =
    "holds a private part ({}): a published key set must hold public keys only";
inline constexpr std::string_view kNotAString = "has {} that is not a string";
inline constexpr std::string_view kMissing = "has no {}";
inline constexpr std::string_view kMissingPrivateKey = "has no \"d\", the private key";
inline constexpr std::string_view kOtherCurve =
    "is an \"OKP\" key of a curve other than \"Ed25519\", the only one this program signs with";
inline constexpr std::string_view kOtherKeyType =
    "has a \"kty\" other than \"OKP\" (Ed25519), \"oct\" (HS256), \"RSA\" and \"EC\", the keys this program signs "
    "with";
inline constexpr std::string_view kOtherEcCurve =
    "is an \"EC\" key of a curve other than \"P-256\" and \"P-384\", the ones this program takes";
inline constexpr std::string_view kKeyOpsNotArray = "has a \"key_ops\" that is not an array";
inline constexpr std::string_view kKeyOpsEntryNotString = "has a \"key_ops\" entry that is not a string";
inline constexpr std::string_view kNotForSigning =
    "is not meant for signing (its \"use\" is not \"sig\" or its \"key_ops\" lack \"sign\")";
// The second slot takes a key kind from below: with "EdDSA" and kEd25519KeyKind it ends: the one
// algorithm of an Ed25519 key.
inline constexpr std::string_view kOtherAlgorithm = "has an \"alg\" other than {}, the one algorithm of {}";
inline constexpr std::string_view kEd25519KeyKind = "an Ed25519 key";
inline constexpr std::string_view kHmacKeyKind = "an \"oct\" key here";
inline constexpr std::string_view kOtherRsaAlgorithm =
    "has an \"alg\" other than \"RS256\", \"RS384\", \"RS512\", \"PS256\", \"PS384\" and \"PS512\", the algorithms "
    "of an RSA key";
// A key kind with a slot of its own, so the curve goes in first: P-256 gives "a P-256 key", which
// then fits the last slot of kOtherAlgorithm.
inline constexpr std::string_view kCurveKeyKind = "a {} key";
inline constexpr std::string_view kEmptyKid = "has an empty \"kid\"";
inline constexpr std::string_view kNotBase64url = "has {} that is not base64url (RFC 4648 section 5, unpadded)";
// The slots are the member, the size found and the size needed, as in: has an "x" of 31 bytes
// where an Ed25519 key has 32.
inline constexpr std::string_view kEd25519PartSize = "has {} of {} bytes where an Ed25519 key has {}";
inline constexpr std::string_view kHmacKeyTooShort = "has a \"k\" of {} bytes where HS256 needs at least {}";
inline constexpr std::string_view kPlaceholder = "has {} of zero bytes only, a placeholder rather than a key";
// An Ed25519 public key follows from the private seed, so "x" can be checked against "d".
inline constexpr std::string_view kWrongPublicKey = "has an \"x\" that is not the public key of its \"d\"";
// Unlike kEd25519PartSize this names the curve before the size needed, since that size depends on
// it: 32 bytes for P-256, 48 for P-384.
inline constexpr std::string_view kEcPartSize = "has {} of {} bytes where a {} key has {}";
// A JWK may carry "d" alone, but the other five are what signing by the two primes (the Chinese
// remainder method) works from.
inline constexpr std::string_view kRsaIncomplete =
    "has a \"d\" without all of \"p\", \"q\", \"dp\", \"dq\" and \"qi\", which this program signs with";
inline constexpr std::string_view kRsaMultiPrime = "has an \"oth\": RSA keys of more than two primes are not taken";
inline constexpr std::string_view kRsaModulusSize =
    "has an RSA modulus (\"n\") of {} bits, outside the 2048 to 8192 bits this program takes";
// The modulus is a product of odd primes, so it is odd itself.
inline constexpr std::string_view kRsaModulusEven = "has an even RSA modulus (\"n\"), which no RSA key has";
// An even exponent shares the factor 2 with p - 1 and q - 1 and so has no private counterpart; an
// exponent of 1 would leave the message unchanged.
inline constexpr std::string_view kRsaExponent =
    "has a public exponent (\"e\") that is not an odd number from 3 to 2^32 - 1";
inline constexpr std::string_view kRsaPartsDisagree =
    "has private parts (\"d\", \"p\", \"q\", \"dp\", \"dq\", \"qi\") that do not make one RSA key with its \"n\" and "
    "\"e\"";
inline constexpr std::string_view kEcPointOffCurve = "has an \"x\" and \"y\" that are not a point of its curve";
// This concerns the pair, where kEcPointOffCurve concerns the public half alone: "x" and "y" can
// be a point of the curve and still belong to another "d".
inline constexpr std::string_view kEcNotKeyPair = "has a \"d\" that is not the private key of its \"x\" and \"y\"";
inline constexpr std::string_view kNotALibraryKey = "could not be made into a key by the cryptography library";

// Of making a key.
inline constexpr std::string_view kNoRandomness = "could not draw a random key: {}";
inline constexpr std::string_view kNoGeneratedKey = "the cryptography library could not make a new {} key";
// Making is narrower than reading: by kRsaModulusSize an 8192-bit key is within the range taken,
// yet none is made here.
inline constexpr std::string_view kRsaBitsNotOffered = "an RSA key is made of 2048, 3072 or 4096 bits, not {}";

}  // namespace quorvane::auth::detail::jwk_messages
