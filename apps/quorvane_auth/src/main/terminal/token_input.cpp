#include "terminal/token_input.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#include <boost/beast/core/string.hpp>

#include "file_io.hpp"
#include "terminal/terminal_line.hpp"

namespace quorvane::cli {

namespace {

namespace beast = boost::beast;

constexpr std::string_view kAsciiWhiteSpace = " \t\n\v\f\r";

// Every failure here is of what was given as the token: an input failure.
std::unexpected<auth::AuthError> failure(std::string_view message) {
  return std::unexpected(auth::AuthError(auth::JwtErrorCode::kInput, message));
}

// All of standard input, or more than `limit` bytes of it. Running out of
// memory on the way is a failure of the run, as a token that is too long is.
std::expected<std::string, auth::AuthError> read_standard_input(std::size_t limit) try {
  std::string text;
  if (auto read = read_appending(STDIN_FILENO, text, limit); !read)
    return failure(std::string(kTokenNotRead) + " from standard input: " + std::strerror(read.error()));
  return text;
} catch (const std::bad_alloc&) {
  return failure(std::string(kTokenOutOfMemory));
}

bool starts_with_bearer(std::string_view text) noexcept {
  constexpr std::string_view kBearer = "bearer";
  if (text.size() <= kBearer.size() || !beast::iequals(text.substr(0, kBearer.size()), kBearer)) return false;
  return text[kBearer.size()] == ' ' || text[kBearer.size()] == '\t';
}

}  // namespace

std::expected<std::string_view, auth::AuthError> presented_token(std::string_view text) {
  const std::size_t first = text.find_first_not_of(kAsciiWhiteSpace);
  if (first == std::string_view::npos) return std::string_view();
  text = text.substr(first, text.find_last_not_of(kAsciiWhiteSpace) - first + 1);
  // No token alphabet holds a quote or a space, so neither of these can be
  // part of a token.
  constexpr std::string_view kQuotes = "\"'";
  if (kQuotes.find(text.front()) != std::string_view::npos || kQuotes.find(text.back()) != std::string_view::npos)
    return failure(std::string(kTokenInQuotes));
  if (starts_with_bearer(text)) return failure(std::string(kTokenAfterBearer));
  // No token alphabet holds a brace: this is what --json printed, whole.
  if (text.front() == '{') return failure(std::string(kTokenIsJson));
  return text;
}

std::expected<std::string, auth::AuthError> token_input(const std::optional<std::string>& argument) {
  std::expected<std::string, auth::AuthError> text;
  if (argument) {
    text = *argument;
  } else if (::isatty(STDIN_FILENO) == 1) {
    // Without this, a run would wait for input no one knows it wants.
    text = read_terminal_line(STDIN_FILENO, kPasteTokenPrompt, kLargestTokenInput);
  } else {
    text = read_standard_input(kLargestTokenInput);
  }
  if (!text) return text;
  if (text->size() > kLargestTokenInput)
    return failure(std::string(kTokenTooLong) + " " + std::to_string(kLargestTokenInput) + " bytes");
  const auto token = presented_token(*text);
  if (!token) return std::unexpected(token.error());
  if (token->empty()) return failure(std::string(kNoTokenGiven));
  // In place: the text may be megabytes long.
  const std::size_t offset = token->empty() ? 0 : static_cast<std::size_t>(token->data() - text->data());
  const std::size_t size = token->size();
  text->erase(0, offset);
  text->resize(size);
  return text;
}

}  // namespace quorvane::cli
