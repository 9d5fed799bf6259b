/*
 * Lists the live sessions of one user, as text or as one line of JSON. read_sessions turns the
 * parsed options into arguments, run_sessions_command opens the store they name, and run_sessions
 * queries it once and prints the result. The store is passed in by reference, so the query and the
 * printing do not depend on how it was opened.
 */
#include "commands/sessions_command.hpp"

#include <string>
#include <utility>

#include "commands/verify_command.hpp"
#include "quorvane_auth/clock.hpp"
#include "quorvane_auth/json.hpp"
#include "sessions/sessions.hpp"
#include "store_option.hpp"
#include "value_format.hpp"
#include "visible_text.hpp"

namespace quorvane::cli {

namespace {

// A text of the store as JSON text: UTF-8 as the engine read it from a
// token, or else shown escaped.
void append_text(std::string& json, std::string_view text) {
  if (!auth::append_json_string(json, text)) static_cast<void>(auth::append_json_string(json, visible_text(text)));
}

// One session as a member of the JSON list.
void append_session(std::string& json, const store::Session& session) {
  // Each object ends in a closing brace, which run_sessions relies on to place its commas. Times
  // are written as bare numbers, unlike the text output, which formats them.
  json += R"({"id":)";
  append_text(json, session.id);
  json += R"(,"tenant_id":)";
  append_text(json, session.tenant_id);
  json += R"(,"created":)" + decimal(session.created);
  json += R"(,"last_refreshed":)" + decimal(session.last_refreshed);
  json += R"(,"expires":)" + decimal(session.expires) + "}";
}

}  // namespace

std::expected<void, CommandFailure> run_sessions(store::Store& store, const SessionsArgs& args, Console& console) {
  // An absent tenant stays nullopt and means every tenant; an empty text would be a tenant of its
  // own. The view points into args.
  const std::optional<std::string_view> tenant =
      args.tenant_id ? std::optional<std::string_view>(*args.tenant_id) : std::nullopt;
  // An absent issuer is passed as the empty text.
  const auto sessions =
      ::quorvane::sessions::Sessions(store).list(args.iss.value_or(""), args.sub, tenant, auth::unix_now());
  if (!sessions) return std::unexpected(store_failure(sessions.error()));

  if (args.json) {
    std::string json = R"({"sessions":[)";
    for (const store::Session& session : *sessions) {
      // The last character tells whether a session came before: it is '[' for the first and '}'
      // after that. No sessions give {"sessions":[]}.
      if (json.back() == '}') json += ',';
      append_session(json, session);
    }
    console.line(json, "]}");
    return {};
  }
  // Texts pass through visible_text before they reach the terminal. A user without sessions gets
  // this line with 0, and the command still succeeds.
  console.line("Live sessions of ", visible_text(args.sub),
               args.tenant_id ? " of tenant " + visible_text(*args.tenant_id) : std::string(" of every tenant"), ": ",
               decimal(static_cast<std::int64_t>(sessions->size())));
  for (const store::Session& session : *sessions) {
    console.line("\nSession        : ", visible_text(session.id));
    console.line("Tenant         : ", visible_text(session.tenant_id));
    console.line("Created        : ", timestamp_text(session.created));
    console.line("Last Refreshed : ", timestamp_text(session.last_refreshed));
    console.line("Expires        : ", timestamp_text(session.expires));
  }
  return {};
}

CommandSyntax sessions_syntax() {
  using enum OptionKind;
  // Both spellings of the first option fill the one key "sub", which read_sessions asks for.
  return {{
      {kRequired, "sub", "--sub,--user-id", "USER", "The user whose live sessions to list"},
      {kValue, "tenant_id", "--tenant-id", "TENANT_ID", "Of this tenant only [default: every tenant]"},
      {kValue, "iss", "--iss", "ISSUER", "The issuer (iss) of the user's tokens [default: none]"},
      {kFlag, "json", "--json", "", "Print the sessions as one line of JSON"},
      kStoreOption,
  }};
}

std::expected<SessionsArgs, std::string> read_sessions(const OptionValues& values) {
  auto sub = values.required("sub");
  if (!sub) return std::unexpected(std::move(sub.error()));
  SessionsArgs args{std::move(*sub)};
  args.tenant_id = values.value("tenant_id");
  args.iss = values.value("iss");
  args.json = values.given("json");
  args.store = values.value("store");
  return args;
}

CommandResult run_sessions_command(const SessionsArgs& args, CommandContext& context) {
  // Asks for kCurrent where serve asks for kMigrate, and fails here before any output when the
  // store cannot be had.
  const auto store = required_store(args.store, store::SchemaUse::kCurrent, "sessions");
  if (!store) return std::unexpected(store.error());
  return run_sessions(**store, args, context.console());
}

}  // namespace quorvane::cli
