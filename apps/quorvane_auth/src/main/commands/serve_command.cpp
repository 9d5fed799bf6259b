/*
 * Turns the command line of serve into its settings and runs the HTTP server under them until a
 * stop signal. The syntax table ties some options to a check function that tests one text by
 * itself; read_serve then converts the same texts and applies the rules that span several options.
 * run_serve_command builds its parts in the order they depend on each other: keys, access log,
 * store with its revocation list, app, bound server, signal handling. The calling thread then
 * blocks until the signal handler, run on the runtime's executor, hands it a signal number, after
 * which the parts are stopped.
 */
#include "commands/serve_command.hpp"

#include <pwd.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <charconv>
#include <csignal>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/signal_set.hpp>

#include "keys/signing_key.hpp"
#include "option_checks.hpp"
#include "program_defaults.hpp"
#include "quorvane_auth/jwk.hpp"
#include "quorvane_auth/jwt_engine.hpp"
#include "serve/access_log.hpp"
#include "serve/http_server.hpp"
#include "serve/key_state.hpp"
#include "serve/metrics.hpp"
#include "serve/serve_app.hpp"
#include "serve/server_log.hpp"
#include "store.hpp"
#include "store_option.hpp"
#include "terminal/environment.hpp"
#include "value_parsers.hpp"

namespace quorvane::cli {

namespace {

// Accepts the text only when from_chars consumed all of it and the value lies from least to most,
// both included. "12x" stops before the end, " 5" starts no number, and 70000 overflows a
// uint16_t: each gives nullopt. "-1" fails for an unsigned Number as well, since from_chars takes
// a minus sign for signed types alone.
template <typename Number>
std::optional<Number> parse_whole(std::string_view text, Number least, Number most) {
  Number value{};
  const auto* end = text.data() + text.size();
  // NOLINTNEXTLINE(bugprone-suspicious-stringview-data-usage): from_chars is given the end
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc{} || stop != end || value < least || value > most) return std::nullopt;
  return value;
}

// Returns an empty text for a good value and the usage error for a bad one, as the other check
// functions do. These bounds are written again in read_serve, which converts the text a second
// time, so both places must change together: a wider check alone would pass a value that
// read_serve cannot convert.
std::string check_cache_entries(const std::string& text) {
  if (parse_whole<std::size_t>(text, 0, 100'000'000)) return {};
  return "invalid value '" + text + "' for '--cache-entries <N>': expected a whole number from 0 to 100000000";
}

// The least value is 1, where the cache accepts 0: a server can work without a cache, but not
// without connections. The bounds are repeated in read_serve here too.
std::string check_max_connections(const std::string& text) {
  if (parse_whole<std::size_t>(text, 1, 1'000'000)) return {};
  return "invalid value '" + text + "' for '--max-connections <N>': expected a whole number from 1 to 1000000";
}

// The longest --store-stale: a day.
constexpr std::int64_t kLongestStoreStale = 86'400;

// The limits are in seconds, also when the text has a unit: 5m is tested as 300, and 86401 is
// refused.
std::string check_store_stale(const std::string& text) {
  if (parse_duration(text, 1, kLongestStoreStale)) return {};
  return "invalid value '" + text + "' for '--store-stale <SECONDS>': expected a whole number from 1 to " +
         std::to_string(kLongestStoreStale) + ", or with a unit: 90s, 5m";
}

// A uid, or the name of a user of this machine as its user database has
// it: a unit file names its users by name, and the socket's peer is known
// by uid. Digits alone are a uid, never looked up as a name.
std::optional<uid_t> issue_uid_of(const std::string& text) {
  // The upper bound leaves out the largest uid_t, which equals -1 and which calls such as chown
  // take to mean "leave unchanged", so it can never be the uid of a real peer.
  if (auto uid = parse_whole<uid_t>(text, 0, static_cast<uid_t>(-2))) return uid;
  if (text.empty()) return std::nullopt;
  // sysconf answers -1 when the system sets no limit. That, or a suggestion above 65536, selects
  // the fixed 16384 bytes below, so the buffer is never empty and never larger than 65536.
  const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // The entry's texts; a larger one than this is no user of ours.
  std::vector<char> buffer(suggested > 0 && suggested <= 65536 ? static_cast<std::size_t>(suggested) : 16384);
  // getpwnam_r points the texts of entry into buffer, so buffer must live as long as entry is
  // read. The uid returned below is copied out by value and depends on neither.
  struct passwd entry{};
  struct passwd* found = nullptr;
  // An unknown name returns 0 and leaves found null; a failed lookup, or a buffer too small for
  // the entry, returns an error number. The caller gets nullopt in each case and cannot tell them
  // apart.
  if (::getpwnam_r(text.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
    return std::nullopt;
  return found->pw_uid;
}

// The store's threads: enough for its transactions to overlap, not so many
// that they queue for its connections instead of in serve.
constexpr std::size_t kMostStoreWorkers = 256;
// Used by the check, its message and read_serve, so one edit moves all three.
constexpr std::size_t kLongestStoreQueue = 1'000'000;

std::string check_store_workers(const std::string& text) {
  if (parse_whole<std::size_t>(text, 1, kMostStoreWorkers)) return {};
  return "invalid value '" + text + "' for '--store-workers <N>': expected a whole number from 1 to " +
         std::to_string(kMostStoreWorkers);
}

std::string check_store_queue(const std::string& text) {
  if (parse_whole<std::size_t>(text, 1, kLongestStoreQueue)) return {};
  return "invalid value '" + text + "' for '--store-queue <N>': expected a whole number from 1 to " +
         std::to_string(kLongestStoreQueue);
}

// A name is looked up in the user database here and once more in read_serve, because the parsed
// command line keeps the text and not the uid.
std::string check_issue_uid(const std::string& text) {
  if (issue_uid_of(text)) return {};
  return "invalid value '" + text +
         "' for '--issue-uid <UID>': expected a user id, a whole number, or the name of a user of this machine";
}

}  // namespace

// The option's name is passed in for the error text alone, since --listen and --issue-listen share
// this parser. Whether a unix socket or a loopback address is required is left to read_serve.
std::expected<serve::ListenAddress, std::string> parse_listen_address(std::string_view option, std::string_view text) {
  const auto invalid = [&](std::string_view why) {
    return std::unexpected("invalid value '" + std::string(text) + "' for '" + std::string(option) +
                           " <ADDR>': " + std::string(why));
  };
  serve::ListenAddress address;
  // Tested first, because a path may contain colons itself and must not reach the split into host
  // and port. "unix:/run/q.sock" gives the path "/run/q.sock".
  if (text.starts_with("unix:")) {
    address.kind = serve::ListenAddress::Kind::kUnix;
    address.path = text.substr(5);
    if (address.path.empty()) return invalid("expected unix:PATH, with a path");
    // On Linux the path field of a unix socket address holds 108 bytes, and one is needed for the
    // terminating zero.
    if (address.path.size() > 107) return invalid("the path is too long for a unix socket (at most 107 bytes)");
    return address;
  }
  // The last colon is the one before the port, as an IPv6 address has colons of its own:
  // "[::1]:7390" splits into "[::1]" and "7390".
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return invalid("expected 127.0.0.1:PORT, [::1]:PORT or unix:PATH");
  std::string_view host = text.substr(0, colon);
  // The size test keeps a lone bracket from counting as a pair, and so keeps size() - 2 below from
  // wrapping around.
  const bool bracketed = host.starts_with('[') && host.ends_with(']') && host.size() >= 2;
  if (bracketed) host = host.substr(1, host.size() - 2);
  const auto port = parse_whole<std::uint16_t>(text.substr(colon + 1), 0, 65535);
  if (!port) return invalid("expected a port from 0 to 65535 after the last ':'");
  boost::system::error_code error;
  // This overload reports through error instead of throwing. It parses an address and resolves
  // nothing, so a host name such as "localhost" is refused.
  const auto ip = boost::asio::ip::make_address(std::string(host), error);
  if (error || ip.is_v6() != bracketed)
    return invalid("expected an IP address: 127.0.0.1:PORT, or an IPv6 one in brackets, [::1]:PORT");
  address.host = std::string(host);
  address.port = *port;
  return address;
}

CommandSyntax serve_syntax() {
  using enum OptionKind;
  // The second text of each entry is the key under which read_serve asks for the value, so
  // renaming one means renaming it there too. An entry that ends in a check function has its text
  // tested by that function; the others are taken as given or tested in read_serve.
  return {{
              {kRepeated, "listen", "--listen", "ADDR",
               "Listen on 127.0.0.1:PORT, [::1]:PORT or unix:PATH (repeatable) [default: 127.0.0.1:7390]"},
              {kValue, "iss", "--iss", "ISSUER", "Require this issuer (iss) of every token"},
              {kRepeated, "aud", "--aud", "AUDIENCE",
               "Require this audience among aud; with several, one of them (repeatable)"},
              {kValue, "leeway", "--leeway", "SECONDS",
               "Clock skew allowed for exp and nbf, 0 to 3600, or with a unit: 30s, 5m [default: 0]", "", check_leeway},
              {kRepeated, "jwks", "--jwks", "[ISSUER=]FILE|URL",
               "Verify with the public JWK Set in FILE or at URL, not the key setting (repeatable)"},
              {kValue, "jwks-ca", "--jwks-ca", "FILE",
               "Trust the CA certificates in FILE (PEM), not the system's, for --jwks URLs"},
              {kFlag, "insecure-remote", "--insecure-remote", "",
               "Allow --listen on an address other than loopback (plain HTTP: put a TLS proxy in front)"},
              {kValue, "socket-group", "--socket-group", "GROUP", "Give the unix sockets made this group"},
              {kValue, "issue-listen", "--issue-listen", "unix:PATH",
               "Serve POST /issue and POST /revoke, and nothing else, on this unix socket"},
              {kRepeated, "issue-uid", "--issue-uid", "UID",
               "Let this user, a uid or a user name, issue tokens at --issue-listen (repeatable)", "", check_issue_uid},
              {kFlag, "claims-header", "--claims-header", "",
               "Add X-Auth-Claims (the claims JSON, base64url) to /auth answers"},
              {kValue, "cache-entries", "--cache-entries", "N", "Verified tokens kept, 0 for none [default: 100000]",
               "", check_cache_entries},
              {kValue, "max-connections", "--max-connections", "N",
               "Connections served at once; more are closed at once [default: 4096]", "", check_max_connections},
              {kValue, "access-log", "--access-log", "FILE|-",
               "Append a line per request to FILE, or to standard error for -"},
              {with_description(kStoreOption,
                                "Keep sessions and revocations in this store: sqlite:PATH or postgresql://HOST/DB "
                                "[default: QUORVANE_STORE, else $STATE_DIRECTORY/store.sqlite, else none]")},
              {kValue, "store-stale", "--store-stale", "SECONDS",
               "Verify with the last revocation list for this long after the store fails, then answer 503 "
               "[default: 60]",
               "", check_store_stale},
              {kValue, "store-workers", "--store-workers", "N",
               "Threads that call the store for /token, /revoke and /issue [default: 4]", "", check_store_workers},
              {kValue, "store-queue", "--store-queue", "N",
               "Requests that may wait for those threads; more are answered 503 at once [default: 256]", "",
               check_store_queue},
          },
          {},
          "Keys: the key setting (a JWK or JWK Set: it may sign and verify), or --jwks only (verify only).\n"
          "With a store, POST /token refreshes and POST /revoke revokes; without one both answer 404.\n"
          "POST /issue (at --issue-listen) takes one JSON object: sub (required), email, role, tenant_id,\n"
          "ttl (seconds), aud (a text or an array), scope and claims (an object); any other member is 400.\n"
          "Stops on SIGTERM or SIGINT once the requests in flight are answered; SIGHUP reloads the keys."};
}

std::expected<ServeArgs, std::string> read_serve(const OptionValues& values) {
  // Options that are absent leave the defaults of ServeArgs in place, as the optional ones below
  // assign only when a value was given.
  ServeArgs args;
  // Read before the listeners, because the loop below needs it to decide on addresses other than
  // loopback.
  args.insecure_remote = values.given("insecure-remote");
  for (const std::string& text : values.values("listen")) {
    auto address = parse_listen_address("--listen", text);
    if (!address) return std::unexpected(std::move(address.error()));
    if (address->kind == serve::ListenAddress::Kind::kTcp && !args.insecure_remote &&
        !boost::asio::ip::make_address(address->host).is_loopback()) {
      return std::unexpected("'--listen " + text +
                             "' is not a loopback address: serve speaks plain HTTP, for a TLS proxy on the same "
                             "host; to listen there anyway, add --insecure-remote");
    }
    args.listen.push_back(std::move(*address));
  }
  // Looks at --listen alone, so a command line with just --issue-listen still opens the default
  // TCP listener beside the issuing socket.
  if (args.listen.empty()) {
    args.listen.push_back({serve::ListenAddress::Kind::kTcp, "127.0.0.1", serve::kDefaultPort, {}});
  }
  args.socket_group = values.value("socket-group");
  if (const auto& text = values.value("issue-listen")) {
    auto address = parse_listen_address("--issue-listen", *text);
    if (!address) return std::unexpected(std::move(address.error()));
    if (address->kind != serve::ListenAddress::Kind::kUnix)
      return std::unexpected("invalid value '" + *text +
                             "' for '--issue-listen <unix:PATH>': tokens are issued on a unix socket only");
    args.issue_listen = std::move(*address);
  }
  for (const std::string& text : values.values("issue-uid"))
    args.issue_uids.push_back(checked(issue_uid_of(text), "a uid does not convert"));
  // The two options are valid only together: a socket without uids would have nobody allowed to
  // issue, and uids without a socket would have no effect. Each half alone is a usage error.
  if (args.issue_listen && args.issue_uids.empty())
    return std::unexpected("--issue-listen needs at least one --issue-uid: the users that may issue tokens");
  if (!args.issue_listen && !args.issue_uids.empty())
    return std::unexpected("--issue-uid needs --issue-listen: the socket those users issue tokens on");

  // Also told whether --jwks-ca was given, so that the sources and the CA option can be judged
  // together.
  auto jwks = read_key_set_sources(values.values("jwks"), values.given("jwks-ca"));
  if (!jwks) return std::unexpected(std::move(jwks.error()));
  args.jwks = std::move(*jwks);
  args.jwks_ca = values.value("jwks-ca");
  args.iss = values.value("iss");
  args.aud = values.values("aud");
  if (const auto& leeway = values.value("leeway"))
    args.leeway = checked(parse_duration(*leeway, 0, auth::kJwtMaxLeewaySeconds),
                          "a leeway passed its check but does not convert");
  args.claims_header = values.given("claims-header");
  // The bounds repeat those of check_cache_entries, and the next conversion those of
  // check_max_connections.
  if (const auto& entries = values.value("cache-entries"))
    args.cache_entries = checked(parse_whole<std::size_t>(*entries, 0, 100'000'000), "a count does not convert");
  if (const auto& most = values.value("max-connections"))
    args.limits.max_connections = checked(parse_whole<std::size_t>(*most, 1, 1'000'000), "a count does not convert");
  args.access_log = values.value("access-log");
  args.store = values.value("store");
  if (const auto& stale = values.value("store-stale"))
    args.store_stale =
        checked(parse_duration(*stale, 1, kLongestStoreStale), "a --store-stale passed its check but does not convert");
  if (const auto& workers = values.value("store-workers"))
    args.limits.store_workers =
        checked(parse_whole<std::size_t>(*workers, 1, kMostStoreWorkers), "a count does not convert");
  if (const auto& queue = values.value("store-queue"))
    args.limits.store_queue =
        checked(parse_whole<std::size_t>(*queue, 1, kLongestStoreQueue), "a count does not convert");
  return args;
}

namespace {

// The key setting as serve takes it: private JWKs, never a legacy key.
serve::KeySetting::Keys serve_keys(std::expected<std::optional<ConfiguredKey>, auth::AuthError> configured) {
  // Three outcomes become errors here: the setting could not be read, no key is set, or the
  // variant holds something other than a list of JWKs. The first keeps its own error, the other
  // two get serve's messages.
  if (!configured) return std::unexpected(std::move(configured.error()));
  if (!*configured) return std::unexpected(auth::AuthError(std::string(serve::kServeNeedsKey)));
  // The first star opens the expected and the second the optional, both tested above; get_if takes
  // the variant's address and gives null for another alternative instead of throwing.
  auto* keys = std::get_if<std::vector<auth::Jwk>>(&**configured);
  if (keys == nullptr) return std::unexpected(auth::AuthError(std::string(serve::kServeGotLegacyKey)));
  return std::move(*keys);
}

// Describes one snapshot, so the algorithm, the ability to sign and the published keys in the line
// belong to the same load. Without an engine nothing else is read.
std::string keys_line(const serve::KeySnapshot& keys) {
  if (!keys.engine) return "Keys: none loaded";
  std::string line = "Keys: ";
  line += auth::algorithm_name(keys.engine->algorithm());
  line += keys.engine->can_issue() ? ", signing and verifying" : ", verifying only";
  line += keys.jwks_json ? "; the public keys at /.well-known/jwks.json" : "; no public keys to publish";
  return line;
}

// The store serve uses: --store, else QUORVANE_STORE, else the store.sqlite
// of the state directory systemd gives (the first of its list), else none.
std::expected<std::optional<store::StoreLocation>, CommandFailure> serve_store_location(
    const std::optional<std::string>& option) {
  auto location = store_setting(option);
  // Returns both an error and a location found by the setting; only a setting that names no store
  // goes on to STATE_DIRECTORY.
  if (!location || *location) return location;
  const auto directories = environment_variable("STATE_DIRECTORY");
  if (!directories) return std::nullopt;
  // The list is separated by colons: "/var/lib/a:/var/lib/b" gives "/var/lib/a" and so
  // "sqlite:/var/lib/a/store.sqlite". Without a colon, find gives npos and substr takes the whole
  // text.
  const std::string_view first = directories->substr(0, directories->find(':'));
  if (first.empty()) return std::nullopt;
  auto state = store::parse_store_location("sqlite:" + std::string(first) + "/store.sqlite");
  if (!state) return std::unexpected(store_failure(state.error()));
  return std::move(*state);
}

}  // namespace

serve::KeySetting serve_key_setting() {
  serve::KeySetting setting;
  const auto file = environment_variable(settings::kSigningKeyFileVariable);
  // A file is recorded only when QUORVANE_SIGNING_KEY is unset, so the path to follow is never one
  // that the other variable overrides.
  if (file && !environment_variable(settings::kSigningKeyVariable)) setting.file = std::string(*file);
  setting.load = [] { return serve_keys(configured_key()); };
  // Reads the given path alone and passes no inline key, while load above goes through the whole
  // setting. Both end in serve_keys, so a later read obeys the same rules as the first.
  setting.reread = [](const std::string& path) { return serve_keys(read_key_setting(std::nullopt, path)); };
  return setting;
}

CommandResult run_serve_command(const ServeArgs& args, CommandContext& context) {
  // Declared first, since the keys, the revocation report, the app and the server are all handed
  // this object: locals are destroyed in reverse order, so it outlives them.
  serve::Metrics metrics;
  auto keys = serve::KeyState::load(args, serve_key_setting(), metrics);
  if (!keys) return std::unexpected(CommandFailure(std::move(keys.error())));
  std::unique_ptr<serve::AccessLog> access_log;
  if (args.access_log) {
    auto opened = serve::AccessLog::open(*args.access_log);
    if (!opened) return std::unexpected(CommandFailure(auth::AuthError(std::move(opened.error()))));
    access_log = std::move(*opened);
  }
  // The store, its schema migrated, and the revocation list read whole.
  std::unique_ptr<store::Store> store;
  serve::RevocationReport revocation_report(metrics);
  std::unique_ptr<sessions::RevocationList> revocations;
  // The app gets a pointer into this optional, and the link is made from the store and the list
  // above. All three must therefore stay declared before the app.
  std::optional<serve::StoreLink> link;
  const auto location = serve_store_location(args.store);
  if (!location) return std::unexpected(location.error());
  // Without a location the store, the list and the link stay empty, and the app is given a null
  // link.
  if (*location) {
    auto opened = open_store(**location, store::SchemaUse::kMigrate);
    if (!opened) return std::unexpected(std::move(opened.error()));
    store = std::move(*opened);
    sessions::RevocationList::Options options;
    options.stale = std::chrono::seconds(args.store_stale);
    // The list is loaded before the server is bound, so a store that cannot be read ends the
    // command before any request is answered.
    auto loaded = sessions::RevocationList::load(*store, revocation_report, std::move(options));
    if (!loaded) return std::unexpected(store_failure(loaded.error()));
    revocations = std::move(*loaded);
    link.emplace(serve::StoreLink{*store, *revocations});
  }
  serve::ServeApp app(args, **keys, metrics, link ? &*link : nullptr);
  auto server = serve::HttpServer::bind(args, context.runtime().executor(), app, metrics, access_log.get());
  if (!server) return std::unexpected(CommandFailure(auth::AuthError(std::move(server.error()))));

  // Taken before the first connection: from here on SIGTERM drains instead
  // of killing.
  boost::asio::signal_set signals(context.runtime().executor(), SIGTERM, SIGINT, SIGHUP);
  std::promise<int> stop_signal;
  // A std::function, so that the lambda can call itself by name: one async_wait delivers one
  // signal, and it must be armed again after each SIGHUP. The handlers refer to locals of this
  // function.
  std::function<void()> wait_for_signal = [&] {
    signals.async_wait([&](const boost::system::error_code& error, int number) {
      // A cancelled wait arrives here with an error and must not be taken for a signal.
      if (error) return;
      // A stop signal does not arm the wait again, so the promise is set at most once; a second
      // set_value would throw. The set stays registered, so a further SIGTERM during the drain is
      // queued and does not kill the process.
      if (number != SIGHUP) return stop_signal.set_value(number);
      serve::log_line("Reloading the keys (SIGHUP)");
      (*keys)->reload();
      wait_for_signal();
    });
  };
  wait_for_signal();

  for (const std::string& where : (*server)->locations()) serve::log_line("Listening on " + where);
  if (args.issue_listen) {
    std::string uids;
    // The separator goes before each uid but the first: 1000 and 1001 give "1000, 1001".
    for (const uid_t uid : args.issue_uids) uids += (uids.empty() ? "" : ", ") + std::to_string(uid);
    serve::log_line("Issuing tokens at unix:" + args.issue_listen->path + " for the uids " + uids);
  }
  serve::log_line(keys_line(*(*keys)->current()));
  serve::log_line(store ? "Store: " + store->shown() + "; POST /token and POST /revoke are served"
                        : std::string("Store: none: serve is stateless, and POST /token and POST /revoke answer 404"));
  (*server)->start();
  (*keys)->start();
  if (revocations) revocations->start();
  // Readiness for systemd (Type=notify); nothing without $NOTIFY_SOCKET.
  sd_notify(0, "READY=1");

  // Blocks this thread for the whole life of the server. SIGHUP never reaches the promise, so the
  // number is SIGTERM or SIGINT.
  const int number = stop_signal.get_future().get();
  sd_notify(0, "STOPPING=1");
  serve::log_line(std::string(number == SIGINT ? "SIGINT" : "SIGTERM") +
                  ": no new connections; answering the requests in flight");
  (*server)->stop();
  boost::system::error_code ignored;
  if (signals.cancel(ignored)) serve::log_line("Error: signals still caught after the stop");
  (*keys)->stop();
  // Stopped after the server, as requests being finished may still need the revocation list; the
  // keys are stopped after it for the same reason.
  if (revocations) revocations->stop();
  serve::log_line("Stopped");
  return {};
}

}  // namespace quorvane::cli
