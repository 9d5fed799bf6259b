#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace quorvane::auth::detail {

/// A message from its form: each "{}" in `form` replaced by the next of
/// `parts`, in order. The forms are the engine's named message constants,
/// so a message reads whole where it is defined, and tests can build the
/// one they expect from the same constant.
[[nodiscard]] inline std::string filled(std::string_view form, std::initializer_list<std::string_view> parts) {
  std::string message;
  message.reserve(form.size() + 64);
  auto part = parts.begin();
  for (std::size_t at = 0;;) {
    const std::size_t slot = form.find("{}", at);
    if (slot == std::string_view::npos || part == parts.end()) {
      message += form.substr(at);
      return message;
    }
    message += form.substr(at, slot - at);
    message += *part++;
    at = slot + 2;
  }
}

}  // namespace quorvane::auth::detail
