#pragma once

#include <string_view>

#include "quorvane_auth/version.hpp"

namespace quorvane::cli {

/// The program's name where the help and messages show a command to type.
inline constexpr std::string_view kCommandName = "quorvane-auth";
inline constexpr std::string_view kCommandVersion = auth::kVersion;

/// What the help says of the flags and the command every program has; the
/// shell completions say the same.
inline constexpr std::string_view kHelpFlagAbout = "Print help";
inline constexpr std::string_view kVersionFlagAbout = "Print version";
inline constexpr std::string_view kHelpCommandAbout = "Print this message or the help of the given subcommand(s)";

}  // namespace quorvane::cli
