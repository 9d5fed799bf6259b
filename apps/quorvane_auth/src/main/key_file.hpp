#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "quorvane_auth/auth_error.hpp"

namespace quorvane::cli {

/// Text that may hold key material. Its buffer is wiped when it goes away;
/// reserve what it will need before filling it, since a buffer left behind by
/// growing is not.
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::size_t capacity) { text_.reserve(capacity); }
  /// Takes over the buffer of `text`, which is wiped with it.
  explicit SecretText(std::string&& text) noexcept : text_(std::move(text)) {}
  SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) {}
  SecretText& operator=(SecretText&& other) noexcept {
    wipe();
    text_ = std::move(other.text_);
    return *this;
  }
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText() { wipe(); }

  [[nodiscard]] std::string& text() noexcept { return text_; }
  [[nodiscard]] std::string_view view() const noexcept { return text_; }

 private:
  void wipe() noexcept;

  std::string text_;
};

/// What a rewrite makes of the current content of the file: the new content,
/// or the error that leaves the file as it is.
using FileChange = std::function<std::expected<SecretText, auth::AuthError>(std::string_view current)>;

/// Replaces the content of the file at `path` with change(content), holding
/// an exclusive lock (flock) on it from before the read until the new content
/// is in place, so that rewrites of one file never interleave. Only a regular
/// file is taken, opened without blocking; the lock is waited for 10 seconds
/// at most in all, and then the rewrite fails, saying that another process
/// holds it. The new content
/// goes to a file of mode 0600 created beside the old one, is synced and then
/// renamed over it, and the folder is synced: whenever the process stops, the
/// file holds the old content or the new, whole. A symbolic link is followed
/// and its target rewritten; the link stays. New contents that a stopped
/// rewrite left beside the file are removed. Fails with change's error, or
/// with the path (escaped, see visible_text) and the system's reason when the
/// file cannot be read or replaced.
[[nodiscard]] std::expected<void, auth::AuthError> rewrite_file(const std::string& path, const FileChange& change);

}  // namespace quorvane::cli
