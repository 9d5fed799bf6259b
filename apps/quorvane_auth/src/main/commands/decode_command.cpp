/*
 * Shows a token's content without checking it. The ids declared in decode_syntax are the ones
 * read_decode looks up to fill DecodeArgs, which run_decode_command hands to run_decode with the
 * context's console. There the input is obtained and decoded before the first line is written, so
 * a failure of either returns its error with nothing printed.
 */
#include "commands/decode_command.hpp"

#include <string>
#include <string_view>

#include "commands/verify_command.hpp"
#include "quorvane_auth/token_decoding.hpp"
#include "terminal/token_input.hpp"
#include "visible_text.hpp"

namespace quorvane::cli {

namespace {

// Claims that hold times, shown with their date as well.
bool is_time(std::string_view name) noexcept { return name == "iat" || name == "exp" || name == "nbf"; }

// One member a line. Whatever a token holds is shown escaped: it is the
// writer's text, and may hold line feeds or terminal controls.
void print_members(const auth::JsonObject& object, bool claims, Console& console) {
  for (const auth::JsonMember& member : object.members) {
    std::string value;
    // Quotes are put around text after escaping, so the text "5" and the number 5 look different.
    if (member.text) {
      value = visible_text(*member.text);
      value.insert(value.begin(), '"');
      // Only numeric claims get a date: an exp of "soon" was taken by the text branch, and a
      // header member named exp is shown as its raw JSON.
      value.push_back('"');
    } else if (claims && member.number && is_time(member.name)) {
      value = timestamp_text(*member.number);
    } else {
      value = visible_text(member.value_json);
    }
    console.line("  ", visible_text(member.name), ": ", Styled{value, kCyan});
  }
}

}  // namespace

std::expected<void, auth::AuthError> run_decode(const DecodeArgs& args, Console& console) {
  const auto input = token_input(args.token);
  if (!input) return std::unexpected(input.error());
  const std::string_view token = *input;

  const auto decoded = auth::decode_token(token);
  if (!decoded) return std::unexpected(decoded.error());

  if (args.json) {
    std::string line;
    auth::JsonObjectWriter json(line);
    // This output omits the kNotVerified line, so this member carries the warning instead.
    json.boolean("verified", false);
    json.json("header", decoded->header ? decoded->header->json : "null");
    json.json("claims", decoded->claims.json);
    json.close();
    console.line(line);
    return {};
  }
  console.line(Styled{kNotVerified, kYellow});
  if (decoded->header) {
    console.line("Header (JWT):");
    print_members(*decoded->header, false, console);
  } else {
    console.line("Header: none (a legacy token has no header)");
  }
  console.line("Claims:");
  print_members(decoded->claims, true, console);
  return {};
}

CommandSyntax decode_syntax() {
  using enum OptionKind;
  return {{
      {kToken, "token", "token", "TOKEN", "The token; read from standard input when left out"},
      {kFlag, "json", "--json", "", R"(Print {"verified":false,"header":...,"claims":...} on one line)"},
  }};
}

// The ids must match those in decode_syntax.
std::expected<DecodeArgs, std::string> read_decode(const OptionValues& values) {
  return DecodeArgs{values.value("token"), values.given("json")};
}

CommandResult run_decode_command(const DecodeArgs& args, CommandContext& context) {
  return run_decode(args, context.console());
}

}  // namespace quorvane::cli
