#pragma once

namespace quorvane::cli {

/// The process exit statuses of the program.
inline constexpr int kExitSuccess = 0;  ///< success, and help or version output
inline constexpr int kExitFailure = 1;  ///< a command failed, or standard output was lost
inline constexpr int kExitUsage = 2;    ///< the command line was not understood

}  // namespace quorvane::cli
