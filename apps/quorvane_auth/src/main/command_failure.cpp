#include "command_failure.hpp"

#include "quorvane_auth/json.hpp"
#include "quorvane_auth/utf8.hpp"
#include "visible_text.hpp"

namespace quorvane::cli {

std::string failure_json(const CommandFailure& failure) {
  const std::string& message = failure.error.message();
  std::string line;
  auth::JsonObjectWriter json(line);
  json.boolean("verified", false);
  auth::JsonObjectWriter error = json.object("error");
  error.string("code", failure.code);
  // A message is ours, but may repeat what a token held (a claim the legacy
  // reader quotes); JSON text is UTF-8, so anything else is shown escaped.
  error.string("message", auth::is_valid_utf8(message) ? message : visible_text(message));
  error.close();
  json.close();
  return line;
}

}  // namespace quorvane::cli
