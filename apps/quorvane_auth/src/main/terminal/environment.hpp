#pragma once

#include <cstdlib>
#include <optional>
#include <string_view>

namespace quorvane::cli {

/// The value of the environment variable `name`; nullopt when it is not set
/// (an empty value is set).
[[nodiscard]] inline std::optional<std::string_view> environment_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

}  // namespace quorvane::cli
