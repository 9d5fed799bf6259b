#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "command_context.hpp"
#include "command_options.hpp"
#include "serve/key_state.hpp"
#include "serve/serve_settings.hpp"

namespace quorvane::cli {

/// `serve`: everything its command line gives.
using ServeArgs = serve::ServeSettings;

/// A --listen value: 127.0.0.1:PORT, [::1]:PORT (any IP address, written
/// the same way) or unix:PATH; port 0 lets the system choose. Fails with
/// the usage error.
[[nodiscard]] std::expected<serve::ListenAddress, std::string> parse_listen_address(std::string_view option,
                                                                                    std::string_view text);

/// The options of `serve`, and their values read from a parsed command line.
/// The key setting as serve follows it: QUORVANE_SIGNING_KEY_FILE, watched,
/// unless QUORVANE_SIGNING_KEY is set as well; the keys read as every
/// command reads them, of which serve takes JWKs alone.
[[nodiscard]] serve::KeySetting serve_key_setting();

[[nodiscard]] CommandSyntax serve_syntax();
[[nodiscard]] std::expected<ServeArgs, std::string> read_serve(const OptionValues& values);

/// `serve` in the command table: loads the keys, binds the listeners,
/// answers until SIGTERM or SIGINT, then finishes the requests in flight.
[[nodiscard]] CommandResult run_serve_command(const ServeArgs& args, CommandContext& context);

}  // namespace quorvane::cli
