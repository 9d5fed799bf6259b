#include "spelling.hpp"

#include <algorithm>
#include <vector>

namespace quorvane::cli {

std::size_t edit_distance(std::string_view typed, std::string_view known, std::size_t limit) {
  const std::size_t beyond = limit + 1;
  // A difference in length takes as many insertions or deletions, so a text
  // much longer than every name (a pasted token) is settled at once.
  const std::size_t longer = std::max(typed.size(), known.size());
  const std::size_t shorter = std::min(typed.size(), known.size());
  if (longer - shorter > limit) return beyond;

  // Three rows of the usual table (the swap looks two rows back), with every
  // entry capped at `beyond` so that no sum overflows.
  std::vector<std::size_t> before(known.size() + 1);
  std::vector<std::size_t> previous(known.size() + 1);
  std::vector<std::size_t> current(known.size() + 1);
  for (std::size_t j = 0; j <= known.size(); ++j) previous[j] = std::min(j, beyond);
  for (std::size_t i = 1; i <= typed.size(); ++i) {
    current[0] = std::min(i, beyond);
    std::size_t row_best = current[0];
    for (std::size_t j = 1; j <= known.size(); ++j) {
      const std::size_t replace = previous[j - 1] + (typed[i - 1] == known[j - 1] ? 0 : 1);
      std::size_t best = std::min({replace, previous[j] + 1, current[j - 1] + 1});
      if (i > 1 && j > 1 && typed[i - 1] == known[j - 2] && typed[i - 2] == known[j - 1])
        best = std::min(best, before[j - 2] + 1);
      current[j] = std::min(best, beyond);
      row_best = std::min(row_best, current[j]);
    }
    // Every later row is at least as far as the best entry of this one.
    if (row_best > limit) return beyond;
    std::swap(before, previous);
    std::swap(previous, current);
  }
  return std::min(previous[known.size()], beyond);
}

std::optional<std::string> closest_name(std::string_view typed, std::span<const std::string> known) {
  // A short word is close to too many others to allow more than one edit.
  const std::size_t dashes = std::min(typed.find_first_not_of('-'), typed.size());
  const std::size_t length = typed.size() - dashes;
  const std::size_t limit = length <= 5 ? 1 : length <= 8 ? 2 : 3;
  std::optional<std::string> closest;
  std::size_t nearest = limit + 1;
  for (const std::string& name : known) {
    const std::size_t distance = edit_distance(typed, name, limit);
    if (distance == 0) return std::nullopt;
    if (distance < nearest) {
      nearest = distance;
      closest = name;
    }
  }
  return closest;
}

}  // namespace quorvane::cli
