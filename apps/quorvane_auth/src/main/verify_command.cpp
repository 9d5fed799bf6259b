#include "verify_command.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "notation.hpp"
#include "quorvane_auth/claims_json.hpp"
#include "visible_text.hpp"

namespace quorvane::cli {

namespace {

// Far above any token a command line can have issued; it only stops a
// stream that never ends (`yes | quorvane-auth verify`) from taking all memory.
constexpr std::size_t kLargestTokenInput = std::size_t{16} << 20;

// All of standard input. Running out of memory on the way is a failure of
// the run, as a token that is too long is.
std::expected<std::string, auth::AuthError> read_standard_input() try {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (got == 0) return text;
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(
          auth::AuthError(std::string("could not read the token from standard input: ") + std::strerror(errno)));
    }
    text.append(buffer, static_cast<std::size_t>(got));
    if (text.size() > kLargestTokenInput)
      return std::unexpected(auth::AuthError("the token on standard input is longer than " +
                                             std::to_string(kLargestTokenInput) + " bytes"));
  }
} catch (const std::bad_alloc&) {
  return std::unexpected(auth::AuthError(std::string("not enough memory to read the token from standard input")));
}

}  // namespace

std::expected<std::string, auth::AuthError> token_input(const std::optional<std::string>& argument) {
  if (argument) return *argument;
  auto input = read_standard_input();
  if (input) input->resize(without_line_ending(*input).size());
  return input;
}

std::string_view without_line_ending(std::string_view text) noexcept {
  if (text.ends_with("\r\n")) return text.substr(0, text.size() - 2);
  if (text.ends_with('\n')) return text.substr(0, text.size() - 1);
  return text;
}

std::string timestamp_text(std::int64_t unix_seconds) {
  std::string text = decimal(unix_seconds);
  if (const std::string date = format_utc_iso8601(unix_seconds); !date.empty()) text += " (" + date + ")";
  return text;
}

std::expected<void, auth::AuthError> run_verify(const TokenService& engine, const VerifyArgs& args,
                                                Console& console) {
  // A token on standard input stays out of the process list, where
  // arguments can be seen by every user of the machine.
  const auto input = token_input(args.token);
  if (!input) return std::unexpected(input.error());
  const std::string_view token = *input;

  VerifyRequest request;
  request.leeway = args.leeway;
  if (args.iss) request.iss = *args.iss;
  if (args.aud) request.aud = *args.aud;
  request.json = args.json;

  if (args.json) {
    const auto claims = engine.verify(token, request);
    if (!claims) return std::unexpected(claims.error());
    console.line(claims->json);
    return {};
  }

  console.line("[*] Verifying cryptographic signature locally...");
  const auto claims = engine.verify(token, request);
  if (!claims) return std::unexpected(claims.error());
  // Claims are whatever the issuer wrote: a line feed in an e-mail address
  // must not print a "Verified Role" line of its own, nor an escape
  // sequence rewrite the screen. A token of another issuer may leave any of
  // them out (only exp is required): a line is printed for each one present.
  const auto text_line = [&console](std::string_view label, const std::optional<std::string>& claim) {
    if (claim) console.line(label, Styled{visible_text(*claim), kCyan});
  };
  text_line("Verified Subject: ", claims->sub);
  text_line("Verified Role   : ", claims->role);
  text_line("Verified Email  : ", claims->email);
  text_line("Verified Tenant : ", claims->tenant_id);
  text_line("Issuer          : ", claims->iss);
  if (claims->aud) {
    std::string audience;
    for (const std::string& value : *claims->aud) {
      if (!audience.empty()) audience += ", ";
      audience += visible_text(value);
    }
    console.line("Audience        : ", Styled{audience, kCyan});
  }
  if (claims->iat) console.line("Issued At       : ", Styled{timestamp_text(*claims->iat), kCyan});
  console.line("Expires At      : ", Styled{timestamp_text(claims->exp), kCyan});
  console.line(Styled{"\n[\u2714] Signature and expiry verified locally.", kBoldGreen});
  return {};
}

}  // namespace quorvane::cli
