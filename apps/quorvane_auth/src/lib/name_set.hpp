#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace quorvane::auth::detail {

/// Names, each added to a group (the members of one JSON object, the kids
/// of one key set), to tell in constant time whether a group has a name
/// already. The names are not copied: each must stay where it is while the
/// set lives, as the texts of a document parsed in place do. They are hashed
/// with SipHash under a key drawn once per process, so that no input can be
/// made to collide them: adding n names costs time in proportion to n and
/// their length, however they are chosen.
class NameSet {
 public:
  /// A group unlike every other of this set.
  [[nodiscard]] std::uint32_t open_group() noexcept {
    if (++groups_ == 0) ++groups_;  // 0 marks an empty slot
    return groups_;
  }

  /// Adds `name` to `group`; false, adding nothing, when the group has it.
  [[nodiscard]] bool add(std::uint32_t group, std::string_view name);

 private:
  struct Slot {
    std::string_view name;
    std::uint32_t group = 0;  // 0: empty
  };

  [[nodiscard]] std::size_t index_of(std::uint32_t group, std::string_view name) const noexcept;
  void grow();

  std::vector<Slot> slots_;  // open addressing, at most half full
  std::size_t used_ = 0;
  int shift_ = 64;  // 64 - log2 of the number of slots
  std::uint32_t groups_ = 0;
};

}  // namespace quorvane::auth::detail
