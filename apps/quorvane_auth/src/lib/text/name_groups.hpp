#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace quorvane::auth::detail {

/// Finds a name given twice within a group (the members of one JSON object,
/// the kids of one key set), for groups that nest as objects do: open() one,
/// add() its names, close() it, opening and closing others inside it in
/// between. The names are not copied: each must stay where it is until its
/// group is closed, as the texts of a document parsed in place do.
///
/// Time and memory grow in proportion to the number of names and their
/// length, however they are chosen: each name is hashed with SipHash under a
/// key drawn once per process (so no input can make hashes collide), and a
/// group's hashes are sorted by radix when it closes, which reads and writes
/// memory in order, rather than looked up one by one in a table.
class NameGroups {
 public:
  /// Starts a group inside the one open, if any.
  void open() { starts_.push_back(names_.size()); }

  /// Adds `name` (shorter than 4 GiB) to the group open.
  void add(std::string_view name);

  /// Ends the group open, and returns a name it was given twice (the one
  /// whose second coming was first), or nothing.
  [[nodiscard]] std::optional<std::string_view> close();

 private:
  void sort_keys(std::size_t start);
  // The first of keys_[run, end) (whose hashes are one), in the order the
  // names came, whose name came before it; names_.size() when none.
  [[nodiscard]] std::size_t first_again(std::size_t start, std::size_t run, std::size_t end) const noexcept;

  // Of every open group, the innermost last: the names, and for each a key
  // that sorts by its hash, then by its place in the group (hash << 32 |
  // place).
  std::vector<std::string_view> names_;
  std::vector<std::uint64_t> keys_;
  std::vector<std::uint64_t> scratch_;
  std::vector<std::size_t> starts_;
};

}  // namespace quorvane::auth::detail
