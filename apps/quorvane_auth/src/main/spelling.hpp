#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorvane::cli {

/// The number of single-character insertions, deletions, replacements and
/// swaps of two neighbours that turn `typed` into `known`, or `limit` + 1
/// once it is known to exceed `limit`. Texts whose lengths differ by more
/// than `limit` are settled without a look at them, so a pasted token
/// costs no more than a word.
[[nodiscard]] std::size_t edit_distance(std::string_view typed, std::string_view known, std::size_t limit);

/// The name among `known` that `typed` most likely misspells: the nearest
/// one, the first of those equally near, if it is near enough (one edit in
/// a word of up to five characters, two up to eight, three beyond, leading
/// dashes not counted); nullopt when none is, or when `typed` is one of them.
[[nodiscard]] std::optional<std::string> closest_name(std::string_view typed, std::span<const std::string> known);

}  // namespace quorvane::cli
