#include "keys/key_set_rotation.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include <rapidjson/allocators.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "quorvane_auth/secret.hpp"

namespace quorvane::cli {

namespace {

// Gives back no memory without wiping it: the document and the text written
// from it hold every secret of the set.
class WipingAllocator {
 public:
  static const bool kNeedFree = true;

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
    auth::wipe(memory, size);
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

std::unexpected<auth::AuthError> failure(std::string message) {
  return std::unexpected(auth::AuthError(std::move(message)));
}

// The text parsed in place, so that its strings stay in a buffer that is
// wiped. read_private_jwks has accepted it already, so parsing succeeds.
bool parse(std::string_view json, SecretText& buffer, Document& document) {
  buffer.text().assign(json);
  constexpr unsigned kFlags = rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag;
  return !document.ParseInsitu<kFlags>(buffer.text().data()).HasParseError();
}

void append(const Value& value, Buffer& buffer, SecretText& out) {
  buffer.Clear();
  rapidjson::Writer<Buffer, rapidjson::UTF8<>, rapidjson::UTF8<>, WipingAllocator> writer(buffer);
  value.Accept(writer);
  out.text().append(buffer.GetString(), buffer.GetSize());
}

}  // namespace

std::expected<RotatedKeySet, auth::AuthError> rotate_key_set(std::string_view current,
                                                             std::optional<auth::JwsAlgorithm> algorithm,
                                                             std::uint32_t keep, const KeyGenerator& generate,
                                                             std::string_view source) {
  const auto keys = auth::read_private_jwks(current, source);
  if (!keys) return std::unexpected(keys.error().error());

  auto generated = generate(algorithm.value_or(keys->front().algorithm));
  if (!generated) return std::unexpected(generated.error());
  const SecretText new_key(std::move(*generated));
  const auto new_keys = auth::read_private_jwks(new_key.view(), "the new key");
  if (!new_keys) return std::unexpected(new_keys.error().error());

  // In place: parsing writes into these buffers, so each has room for the
  // text and the NUL that ends it.
  SecretText current_text(current.size() + 1);
  SecretText new_text(new_key.view().size() + 1);
  Document document;
  Document addition;
  if (!parse(current, current_text, document) || !parse(new_key.view(), new_text, addition))
    return failure(std::string(source) + " could not be read again");

  // The keys in their new order: the next signer, the new key, the former
  // signer, then the keys retired before it.
  const bool is_set = document.HasMember("keys");
  std::vector<const Value*> old_keys;
  if (is_set) {
    for (const Value& key : document["keys"].GetArray()) old_keys.push_back(&key);
  } else {
    old_keys.push_back(&document);
  }
  std::vector<const Value*> order;
  if (old_keys.size() == 1) {
    order = {old_keys[0], &addition};
  } else {
    order = {old_keys[1], &addition, old_keys[0]};
    order.insert(order.end(), old_keys.begin() + 2, old_keys.end());
    order.resize(std::min<std::size_t>(order.size(), 2 + std::size_t{keep}));
  }

  // One key a line, so that a person reading the file sees the order. The
  // text is never longer than the two texts it comes from, with its new
  // punctuation, so the reserved room is never outgrown and moved.
  RotatedKeySet rotated{SecretText(2 * (current.size() + new_key.view().size()) + 64 * (order.size() + 2)),
                        new_keys->front().kid};
  SecretText& out = rotated.json;
  Buffer buffer;
  out.text() += '{';
  if (is_set) {
    // Members of the set other than its keys stay as they were.
    for (const auto& member : document.GetObject()) {
      const std::string_view name(member.name.GetString(), member.name.GetStringLength());
      if (name == "keys") continue;
      append(member.name, buffer, out);
      out.text() += ':';
      append(member.value, buffer, out);
      out.text() += ',';
    }
  }
  out.text() += "\"keys\":[\n";
  for (std::size_t i = 0; i < order.size(); ++i) {
    append(*order[i], buffer, out);
    out.text() += i + 1 < order.size() ? ",\n" : "\n";
  }
  out.text() += "]}\n";

  // A set that the key setting could not read is never written.
  if (out.view().size() > auth::kLargestKeySetSize)
    return failure(std::string(source) + " would hold more than " + std::to_string(auth::kLargestKeySetSize) +
                   " bytes after this rotation, the most a key set may hold: keep fewer retired keys with --keep");
  // Whatever the file held, what replaces it is a valid set (two keys of one
  // kid, for one, are refused here).
  if (const auto check = auth::read_private_jwks(out.view(), source); !check)
    return std::unexpected(check.error().error());
  return rotated;
}

}  // namespace quorvane::cli
