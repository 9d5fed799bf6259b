#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace quorvane::auth::detail {

/// The names of one group (the members of one JSON object, the kids of one
/// key set), to tell in constant time whether the group has a name already.
/// The names are not copied: each must stay where it is until the set is
/// cleared, as the texts of a document parsed in place do. They are hashed
/// with SipHash under a key drawn once per process, so that no input can be
/// made to collide them: adding n names costs time in proportion to n and
/// their length, however they are chosen. Clearing takes constant time and
/// keeps the room, so that one set serves every object of a level of
/// nesting in turn.
class NameSet {
 public:
  /// Forgets every name.
  void clear() noexcept;

  /// Adds `name` (shorter than 4 GiB); false, adding nothing, when the set
  /// has it.
  [[nodiscard]] bool add(std::string_view name);

 private:
  struct Slot {
    const char* data = nullptr;
    std::uint32_t size = 0;
    std::uint32_t generation = 0;  // a slot of another generation is empty
  };

  void grow();

  std::vector<Slot> slots_;  // open addressing, at most half full
  std::size_t used_ = 0;
  int shift_ = 64;  // 64 - log2 of the number of slots
  std::uint32_t generation_ = 1;
};

}  // namespace quorvane::auth::detail
