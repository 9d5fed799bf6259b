#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "quorvane_auth/auth_error.hpp"
#include "quorvane_auth/secret.hpp"

namespace quorvane::cli {

using auth::SecretText;

/// What a rewrite makes of the current content of the file: the new content,
/// or the error that leaves the file as it is.
using FileChange = std::function<std::expected<SecretText, auth::AuthError>(std::string_view current)>;

/// The name of the group `gid`, or nothing when the system knows none.
[[nodiscard]] std::optional<std::string> group_name(gid_t gid);

/// Replaces the content of the file at `path` with change(content), holding
/// an exclusive lock (flock) on it from before the read until the new content
/// is in place, so that rewrites of one file never interleave. Only a regular
/// file is taken, opened without blocking; the lock is waited for 10 seconds
/// at most in all, and then the rewrite fails, saying that another process
/// holds it. The new content
/// goes to a file of mode 0600 created beside the old one, which then takes
/// the old file's owner, group and mode (a mode that gives others any access
/// becomes 0600), is synced and then
/// renamed over it, and the folder is synced: whenever the process stops, the
/// file holds the old content or the new, whole. A symbolic link is followed
/// and its target rewritten; the link stays. New contents that a stopped
/// rewrite left beside the file are removed. Fails with change's error, or
/// with the path (escaped, see visible_text) and the system's reason when the
/// file cannot be read or replaced. Only root may give a file to another
/// user: a rewrite by anyone else keeps the group if it is one of theirs
/// (else the group loses its access) and warns that the owner changed.
[[nodiscard]] std::expected<void, auth::AuthError> rewrite_file(const std::string& path, const FileChange& change);

}  // namespace quorvane::cli
