#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "quorvane_auth/auth_error.hpp"

namespace quorvane::cli {

/// Why a token is refused before anything reads it: it was copied with more
/// than the token.
inline constexpr std::string_view kTokenInQuotes =
    "the token is in quotes: give the token alone, without the quotes around it";
inline constexpr std::string_view kTokenAfterBearer =
    "the token starts with \"Bearer \", as in an Authorization header: give the token alone, without it";

inline constexpr std::string_view kTokenIsJson =
    "this is JSON, not a token: of a pair as issue --json and refresh --json print it, give one token alone, such as "
    "its .access_token (jq -r .access_token)";
/// Nothing but white space where the token goes.
inline constexpr std::string_view kNoTokenGiven =
    "no token given: give it on standard input, or as the argument after --";

/// What a command asks for when its token is to come from a terminal.
inline constexpr std::string_view kPasteTokenPrompt = "Paste the token, then press Enter";

/// The first words of every message of a token that could not be read.
inline constexpr std::string_view kTokenNotRead = "could not read the token";
inline constexpr std::string_view kTokenTooLong = "the token on standard input is longer than";
inline constexpr std::string_view kTokenOutOfMemory = "not enough memory to read the token from standard input";

/// The token a command was given: the argument, or else standard input (where
/// a token stays out of the process list): all of it from a file or a pipe,
/// one line from a terminal, which is asked for it (kPasteTokenPrompt).
/// Passed through presented_token. Fails as that does, with kNoTokenGiven
/// for none, and when standard input cannot be read or is far longer than
/// any token.
[[nodiscard]] std::expected<std::string, auth::AuthError> token_input(const std::optional<std::string>& argument);

/// The token in `text`, as a user may have copied it: the ASCII white space
/// around it removed (no token holds any, so a line break or a space from a
/// copy is never taken for part of it). Fails with kTokenInQuotes or
/// kTokenAfterBearer for a token copied with those around it, and with
/// kTokenIsJson for a JSON text, such as a whole pair. Empty for nothing but
/// white space.
[[nodiscard]] std::expected<std::string_view, auth::AuthError> presented_token(std::string_view text);

}  // namespace quorvane::cli
