#pragma once

#include <string_view>

#include "quorvane_auth/version.hpp"

namespace quorvane::cli {

/// The program's name where the help and messages show a command to type.
inline constexpr std::string_view kCommandName = "quorvane-auth";
inline constexpr std::string_view kCommandVersion = auth::kVersion;

}  // namespace quorvane::cli
