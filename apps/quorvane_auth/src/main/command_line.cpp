#include "command_line.hpp"

#include <algorithm>
#include <charconv>
#include <memory>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

#include "exit_status.hpp"
#include "fatal.hpp"
#include "help_formatter.hpp"
#include "keys/key_set_rotation.hpp"
#include "quorvane_auth/jwt_engine.hpp"
#include "notation.hpp"
#include "settings.hpp"
#include "spelling.hpp"
#include "quorvane_auth/utf8.hpp"

namespace quorvane::cli {

namespace {

constexpr const char* kAbout =
    "Quorvane Edge Auth - 1-Line Drop-in Token & Zero-Cloud Auth Engine (Zarvo / Quilix Killer)";

// How to hand a token to a command that takes one, shown below its help.
std::string token_command_footer(const std::string& name) {
  const std::string command = std::string(kCommandName) + " " + name;
  return "Give the token on standard input, where other users of the machine cannot see it:\n"
         "  printf '%s\\n' \"$TOKEN\" | " + command + "\n"
         "As an argument, put -- before it, so that a token that begins with - is not taken for an option:\n"
         "  " + command + " -- \"$TOKEN\"";
}

// Where the signing key comes from, for the commands that read it.
constexpr const char* kKeySettingNames =
    "QUORVANE_SIGNING_KEY_FILE names a file that holds it, or QUORVANE_SIGNING_KEY holds it (set one of the two)";

// Below the help of verify.
std::string verify_key_footer() {
  return std::string("The key: ") + kKeySettingNames +
         "; --jwks FILE reads neither:\n"
         "  export QUORVANE_SIGNING_KEY_FILE=~/.quorvane-jwk\n"
         "  export QUORVANE_SIGNING_KEY=\"$(cat ~/.quorvane-jwk)\"";
}

// Below the help of keys.
std::string keys_footer() {
  const std::string command(kCommandName);
  return std::string("keys public reads the key: ") + kKeySettingNames + ". Make one with keys generate:\n"
         "  " + command + " keys generate --out ~/.quorvane-jwk && export QUORVANE_SIGNING_KEY_FILE=~/.quorvane-jwk\n"
         "  export QUORVANE_SIGNING_KEY=\"$(" + command + " keys generate)\"";
}

/// An option of a subcommand: the id its value is taken out by (and that
/// errors name), its flags and its value name.
struct OptionSyntax {
  std::string_view id;
  const char* flags;
  const char* value_name;
};

constexpr OptionSyntax kIterations{"iterations", "-i,--iterations", "ITERATIONS"};
constexpr OptionSyntax kThreads{"threads", "-t,--threads", "THREADS"};
constexpr OptionSyntax kUserId{"user_id", "-u,--user-id", "USER_ID"};
constexpr OptionSyntax kEmail{"email", "-e,--email", "EMAIL"};
constexpr OptionSyntax kRole{"role", "-r,--role", "ROLE"};
constexpr OptionSyntax kAlgorithm{"alg", "--alg", "ALG"};
constexpr OptionSyntax kKeep{"keep", "--keep", "N"};
constexpr OptionSyntax kTenantId{"tenant_id", "--tenant-id", "TENANT_ID"};
constexpr OptionSyntax kTtl{"ttl", "--ttl", "SECONDS"};
constexpr OptionSyntax kIss{"iss", "--iss", "ISSUER"};
constexpr OptionSyntax kAud{"aud", "--aud", "AUDIENCE"};
constexpr OptionSyntax kJwks{"jwks", "--jwks", "FILE"};
constexpr OptionSyntax kLeeway{"leeway", "--leeway", "SECONDS"};

std::string check_iterations(const std::string& text) {
  if (parse_iterations(text)) return {};
  return "invalid value '" + text +
         "' for '-i, --iterations <ITERATIONS>': "
         "expected a whole number from 0 to 4294967295";
}

std::string check_threads(const std::string& text) {
  if (parse_threads(text)) return {};
  return "invalid value '" + text + "' for '-t, --threads <THREADS>': expected a whole number from 1 to " +
         std::to_string(settings::kMaxThreads);
}

std::string check_rotated_key(const std::string& text) {
  if (parse_jws_algorithm(text)) return {};
  return "invalid value '" + text + "' for '--alg <ALG>': expected EdDSA or HS256";
}

std::string check_keep(const std::string& text) {
  if (parse_keep(text)) return {};
  return "invalid value '" + text + "' for '--keep <N>': expected a whole number from 0 to " +
         std::to_string(kMostRetiredKeys);
}

std::string check_ttl(const std::string& text) {
  if (parse_seconds(text, 1, auth::kJwtMaxLifetimeSeconds)) return {};
  return "invalid value '" + text + "' for '--ttl <SECONDS>': expected a whole number from 1 to " +
         std::to_string(auth::kJwtMaxLifetimeSeconds);
}

std::string check_leeway(const std::string& text) {
  if (parse_seconds(text, 0, auth::kJwtMaxLeewaySeconds)) return {};
  return "invalid value '" + text + "' for '--leeway <SECONDS>': expected a whole number from 0 to " +
         std::to_string(auth::kJwtMaxLeewaySeconds);
}

std::string check_generated_key(const std::string& text) {
  if (parse_generated_key(text)) return {};
  return "invalid value '" + text + "' for '--alg <ALG>': expected EdDSA, HS256 or legacy";
}

// A flag without a value, at most once.
CLI::Option* add_flag(CLI::App& command, const char* flags, const std::string& description) {
  CLI::Option* option = command.add_flag(flags)->description(description);
  option->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  return option;
}

// An option that takes exactly one value, at most once, with a default that
// passes the same check as a given value.
CLI::Option* add_value_option(CLI::App& command, const OptionSyntax& syntax, std::string_view default_text,
                              std::string (*check)(const std::string&) = nullptr) {
  CLI::Option* option = command.add_option(syntax.flags)->type_name(syntax.value_name)->expected(1);
  option->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  if (check != nullptr) option->check(check, "");
  option->default_val(std::string(default_text));
  return option;
}

// An option that takes exactly one value, at most once, with no default: a
// command tells whether it was given.
CLI::Option* add_optional_option(CLI::App& command, const OptionSyntax& syntax, const char* description,
                                 std::string (*check)(const std::string&) = nullptr) {
  CLI::Option* option =
      command.add_option(syntax.flags)->type_name(syntax.value_name)->expected(1)->description(description);
  option->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  if (check != nullptr) option->check(check, "");
  return option;
}

std::optional<std::string> given(const CLI::Option& option) {
  if (option.count() == 0) return std::nullopt;
  return option.as<std::string>();
}

// The command the parser got furthest into: a subcommand once its name has
// been read, the top-level command otherwise.
const CLI::App& innermost(const CLI::App& command) {
  const std::vector<CLI::App*> chosen = command.get_subcommands();
  return chosen.empty() ? command : innermost(*chosen.front());
}

// The option an error of the parser is about: its messages begin with the
// option's name and a colon.
const CLI::Option* option_named_in(const CLI::Error& error, const CLI::App& command) {
  const std::string_view message = error.what();
  for (const CLI::Option* option : command.get_options()) {
    const std::string name = option->get_name();
    if (!name.empty() && message.starts_with(name + ": ")) return option;
  }
  return nullptr;
}

// An argument that no command had a place for.
struct Leftover {
  std::string text;
  bool positional = false;          ///< not an option: it stood where a value or a token goes
  const CLI::App* owner = nullptr;  ///< the command it was given to
};

// The first argument that no command had a place for. The parser keeps a
// "--" among them; what follows it can only be positional.
std::optional<Leftover> first_leftover(const CLI::App& command) {
  bool after_guard = false;
  for (std::string& text : command.remaining()) {
    if (text == "--") {
      after_guard = true;
      continue;
    }
    const bool positional = after_guard || !text.starts_with('-') || text == "-";
    return Leftover{std::move(text), positional, &command};
  }
  for (const CLI::App* subcommand : command.get_subcommands()) {
    if (auto leftover = first_leftover(*subcommand)) return leftover;
  }
  return std::nullopt;
}

bool is_token_command(const CLI::App& command, std::span<const CLI::App* const> token_commands) {
  return std::find(token_commands.begin(), token_commands.end(), &command) != token_commands.end();
}

// The names that a word in the place of a subcommand of `command` may have
// been meant as.
std::vector<std::string> subcommand_names(const CLI::App& command) {
  std::vector<std::string> names;
  for (const CLI::App* subcommand : command.get_subcommands({})) names.push_back(subcommand->get_name());
  return names;
}

// The long flags that an unknown one given to `command` may have been meant
// as. Not the help flag of a command that takes a token, which would only
// end it as a usage error.
std::vector<std::string> long_flags(const CLI::App& command, bool takes_token) {
  std::vector<std::string> flags;
  for (const CLI::Option* option : command.get_options()) {
    if (takes_token && option == command.get_help_ptr()) continue;
    for (const std::string& name : option->get_lnames()) flags.push_back("--" + name);
  }
  return flags;
}

// "; did you mean 'NAME'?" for a misspelt name, or nothing.
std::string suggestion(std::string_view typed, std::span<const std::string> known) {
  const auto name = closest_name(typed, known);
  return name ? "; did you mean '" + *name + "'?" : "";
}

// An argument that no command had a place for, with the name it likely
// misspells when it stands for a subcommand or a long flag. Of "--name=value"
// only the name is repeated: the value may be a secret.
std::string unexpected_argument(const Leftover& leftover, std::span<const CLI::App* const> token_commands) {
  std::string_view text = leftover.text;
  std::string hint;
  if (leftover.positional) {
    hint = suggestion(text, subcommand_names(*leftover.owner));
  } else if (text.starts_with("--")) {
    text = text.substr(0, text.find('='));
    hint = suggestion(text, long_flags(*leftover.owner, is_token_command(*leftover.owner, token_commands)));
  }
  return "unexpected argument '" + std::string(text) + "' found" + hint;
}

// What the parser found, in plain words where its own are unclear. An extra
// argument of a command that takes a token may be a token itself, which
// must not end up in a terminal's scrollback or a log: it is not repeated.
std::string describe(const CLI::Error& error, const CLI::App& top, const CLI::App& command,
                     std::span<const CLI::App* const> token_commands) {
  const bool extras = dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr;
  const bool required = dynamic_cast<const CLI::RequiredError*>(&error) != nullptr;
  if (extras || required) {
    // An argument with no place is the finding, even where something
    // required is missing too: it may be that very thing, misspelt.
    if (const auto leftover = first_leftover(top)) {
      if (is_token_command(command, token_commands) && leftover->positional)
        return "unexpected extra argument: " + command.get_name() + " takes one token at most";
      return unexpected_argument(*leftover, token_commands);
    }
  }
  if (required && std::string_view(error.what()).starts_with("A subcommand is required")) {
    std::string names;
    for (const CLI::App* subcommand : command.get_subcommands({}))
      names += (names.empty() ? "" : ", ") + subcommand->get_name();
    return "a subcommand is required: one of " + names;
  }
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr) {
    for (const CLI::Option* option : command.get_options()) {
      if (option->count() > 1) return "the argument '" + option_label(*option) + "' cannot be used more than once";
    }
    if (const CLI::Option* option = option_named_in(error, command))
      return "a value is required for '" + option_label(*option) + "' but none was supplied";
  } else if (dynamic_cast<const CLI::ValidationError*>(&error) != nullptr) {
    // The checks word their findings in full.
    if (const CLI::Option* option = option_named_in(error, command))
      return std::string(error.what()).substr(option->get_name().size() + 2);
  }
  return error.what();
}

/// The command definition. It is built in place, since CLI::App cannot move.
struct Definition {
  explicit Definition(std::string program) : app(kAbout, std::move(program)) {
    // Set before the subcommands are added, which inherit them.
    app.formatter(std::make_shared<HelpFormatter>());
    app.failure_message([this](const CLI::App* top, const CLI::Error& error) {
      const CLI::App& command = innermost(*top);
      return usage_error_text(command, describe(error, *top, command, token_commands));
    });
    app.set_help_flag("-h,--help", "Print help");
    app.set_version_flag("-V,--version", std::string(kCommandName) + " " + std::string(kCommandVersion),
                         "Print version");
    app.require_subcommand(0, 1);

    benchmark = app.add_subcommand("benchmark", "Benchmark token issue & cryptographic verification speed");
    iterations = add_value_option(*benchmark, kIterations, decimal(std::uint64_t{settings::kDefaultIterations}),
                                  check_iterations);
    threads = add_value_option(*benchmark, kThreads, decimal(std::uint64_t{settings::kDefaultThreads}),
                               check_threads);
    threads->description("Threads sharing the cycles; the latency is then per cycle on its own thread");
    benchmark_json = add_flag(*benchmark, "--json", "Print the results as one line of JSON, without the banner");
    latency = add_flag(*benchmark, "--latency",
                       "Also print latency percentiles (one cycle in " +
                           decimal(std::uint64_t{settings::kLatencySampleInterval}) + " timed on its own)");

    decode = add_token_command("decode", "Print the header and claims of a token WITHOUT verifying anything");
    decode_token = decode->add_option("token", "The token; read from standard input when left out")->type_name("TOKEN");
    decode_json = add_flag(*decode, "--json", R"(Print {"verified":false,"header":...,"claims":...} on one line)");

    issue = app.add_subcommand("issue", "Issue a new Quorvane cryptographic token");
    user_id = add_value_option(*issue, kUserId, settings::kDefaultUserId);
    email = add_value_option(*issue, kEmail, settings::kDefaultEmail);
    role = add_value_option(*issue, kRole, settings::kDefaultRole);
    issue_json = add_flag(*issue, "--json", "Print the token pair as one line of JSON, without the banner");
    tenant_id = add_optional_option(*issue, kTenantId, "Tenant of the user [JWK keys only] [default: vexmoor_labs]");
    ttl = add_optional_option(*issue, kTtl, "Access-token lifetime, 1 to 31536000 [JWK keys only] [default: 86400]",
                              check_ttl);
    issue_iss = add_optional_option(*issue, kIss, "Issuer claim (iss) [JWK keys only]");
    issue_aud = add_optional_option(*issue, kAud, "Audience claim (aud) [JWK keys only]");

    keys = app.add_subcommand("keys", "Make, rotate and publish signing keys");
    keys->require_subcommand(1);
    keys_generate = keys->add_subcommand(
        "generate", "Print a new private key: a JWK on one line, or 64 hexadecimal digits for the legacy format");
    algorithm = add_value_option(*keys_generate, kAlgorithm, "EdDSA", check_generated_key)
                    ->description("EdDSA, HS256 or legacy");
    out = keys_generate->add_option("--out", "Write the key to this new file (mode 0600), never over an existing one")
              ->type_name("FILE")
              ->expected(1);
    out->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    keys_public = keys->add_subcommand(
        "public", "Print the public JWK Set of the configured key on one line, to serve as /.well-known/jwks.json");
    keys_rotate = keys->add_subcommand(
        "rotate", "Add a new key to a private key set, second, and let the key that was second sign; print its kid");
    rotate_file = keys_rotate->add_option("--file", "The file of the private JWK Set (or JWK), rewritten in place")
                      ->type_name("FILE")
                      ->expected(1)
                      ->required();
    rotate_file->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    rotate_algorithm = keys_rotate->add_option(kAlgorithm.flags, "EdDSA or HS256; the signing key's when left out")
                           ->type_name(kAlgorithm.value_name)
                           ->expected(1)
                           ->check(check_rotated_key, "");
    rotate_algorithm->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    keep = add_value_option(*keys_rotate, kKeep, decimal(std::uint64_t{kDefaultRetiredKeys}), check_keep)
               ->description("Retired keys to keep, the most recent first");
    // After the subcommands of keys, which would inherit it.
    keys->footer(keys_footer());

    refresh = add_token_command("refresh", "Verify a refresh token and issue a new pair for its user");
    refresh_token =
        refresh->add_option("token", "The refresh token; read from standard input when left out")->type_name("TOKEN");
    refresh_json = add_flag(*refresh, "--json", "Print the new pair as one line of JSON, without the banner");
    refresh_ttl = add_optional_option(*refresh, kTtl, "Access-token lifetime, 1 to the session's [default: the "
                                      "session's]", check_ttl);

    verify = add_token_command("verify", "Verify a Quorvane access token locally");
    token = verify->add_option("token", "The access token; read from standard input when left out")->type_name("TOKEN");
    verify_json = add_flag(*verify, "--json", "Print the verified claims as one line of JSON, without the banner");
    jwks = add_optional_option(*verify, kJwks, "Verify with the public JWK Set in FILE, not the key setting");
    leeway = add_optional_option(*verify, kLeeway, "Clock skew allowed for exp and nbf, 0 to 3600 [JWK keys only] "
                                 "[default: 0]", check_leeway);
    verify_iss = add_optional_option(*verify, kIss, "Require this issuer (iss) [JWK keys only]");
    verify_aud = add_optional_option(*verify, kAud, "Require this audience among aud [JWK keys only]");
    verify->footer(verify->get_footer() + "\n" + verify_key_footer());

    help = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
    help_topic = help->add_option("command", "The subcommand whose help to print, such as verify or keys generate")
                     ->type_name("COMMAND")
                     ->expected(-1)
                     ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  }

  /// A subcommand that verifies a token it is given. Such a command must
  /// never end the run with status 0 without having verified one, so every
  /// way the parser has of ending a run successfully (help, version) is a
  /// usage error for it: see `refuse_success_without_token`.
  CLI::App* add_token_command(std::string name, std::string about) {
    CLI::App* command = app.add_subcommand(name, std::move(about));
    command->footer(token_command_footer(name));
    token_commands.push_back(command);
    return command;
  }

  CLI::App app;
  std::vector<const CLI::App*> token_commands;
  CLI::App* benchmark = nullptr;
  CLI::Option* iterations = nullptr;
  CLI::Option* threads = nullptr;
  CLI::Option* benchmark_json = nullptr;
  CLI::Option* latency = nullptr;
  CLI::App* issue = nullptr;
  CLI::Option* user_id = nullptr;
  CLI::Option* email = nullptr;
  CLI::Option* role = nullptr;
  CLI::Option* issue_json = nullptr;
  CLI::App* keys = nullptr;
  CLI::App* keys_generate = nullptr;
  CLI::Option* algorithm = nullptr;
  CLI::Option* out = nullptr;
  CLI::App* keys_public = nullptr;
  CLI::App* keys_rotate = nullptr;
  CLI::Option* rotate_file = nullptr;
  CLI::Option* rotate_algorithm = nullptr;
  CLI::Option* keep = nullptr;
  CLI::App* decode = nullptr;
  CLI::Option* decode_token = nullptr;
  CLI::Option* decode_json = nullptr;
  CLI::App* refresh = nullptr;
  CLI::Option* refresh_token = nullptr;
  CLI::Option* refresh_json = nullptr;
  CLI::Option* refresh_ttl = nullptr;
  CLI::Option* tenant_id = nullptr;
  CLI::Option* ttl = nullptr;
  CLI::Option* issue_iss = nullptr;
  CLI::Option* issue_aud = nullptr;
  CLI::App* verify = nullptr;
  CLI::Option* token = nullptr;
  CLI::Option* verify_json = nullptr;
  CLI::Option* jwks = nullptr;
  CLI::Option* leeway = nullptr;
  CLI::Option* verify_iss = nullptr;
  CLI::Option* verify_aud = nullptr;
  CLI::App* help = nullptr;
  CLI::Option* help_topic = nullptr;
};

ParserExit usage_error(const CLI::App& command, std::string_view message) {
  return {usage_error_text(command, message), true, kExitUsage};
}

// Help, version and the parser's errors, in the words of the parser's
// formatter and failure message; its own exit codes are not ours.
ParserExit parser_exit(const CLI::App& app, const CLI::ParseError& error) {
  std::ostringstream output;
  std::ostringstream errors;
  if (app.exit(error, output, errors) == 0) return {output.str(), false, kExitSuccess};
  return {errors.str(), true, kExitUsage};
}

// A command that takes a token ends with status 0 only when a token has
// verified. Help or version asked of one (which can be a token that looks
// like "--help" or "-hx") therefore ends the run as a usage error, though
// the help is still shown, on standard error; `help NAME` gives it with
// status 0. This is the one place every successful end of the parser passes
// through, so a new command that takes a token needs nothing but to be
// added with add_token_command.
ParserExit refuse_success_without_token(const Definition& definition, ParserExit exit) {
  if (exit.status != kExitSuccess) return exit;
  for (const CLI::App* command : definition.token_commands) {
    if (!command->parsed()) continue;
    const std::string name = command->get_name();
    return {help_text(*command) + "\nerror: " + name +
                " treats help and version flags as errors, so that a token that looks like one never passes; "
                "run '" + definition.app.get_name() + " help " + name + "' for its help\n",
            true, kExitUsage};
  }
  return exit;
}

// `help` alone is the top-level help; `help NAME...` that of the subcommand
// the names lead to, such as `help keys generate`.
ParserExit help_request(const Definition& definition) {
  const CLI::App* command = &definition.app;
  const auto names =
      definition.help_topic->count() == 0 ? std::vector<std::string>{} : definition.help_topic->results();
  for (const std::string& name : names) {
    const auto subcommands = command->get_subcommands({});
    // Past a command without subcommands may stand a token: it is not repeated.
    if (subcommands.empty())
      return usage_error(*definition.help,
                         "unexpected extra argument: " + command->get_name() + " has no subcommands");
    const auto named = std::find_if(subcommands.begin(), subcommands.end(),
                                    [&name](const CLI::App* subcommand) { return subcommand->get_name() == name; });
    if (named == subcommands.end())
      return usage_error(*definition.help,
                         "unrecognized subcommand '" + name + "'" + suggestion(name, subcommand_names(*command)));
    command = *named;
  }
  return {help_text(*command), false, kExitSuccess};
}

// The value of an option, given or default. The defaults make a missing
// value impossible; should one be missing anyway, it is a usage error.
std::expected<std::string, ParserExit> value_of(const CLI::App& command, const CLI::Option& option,
                                                std::string_view id) {
  if (option.count() == 0 && option.get_default_str().empty())
    return std::unexpected(
        usage_error(command, "the following required argument was not provided: " + std::string(id)));
  return option.as<std::string>();
}

std::expected<Cli, ParserExit> to_cli(const Definition& definition) {
  if (definition.issue->parsed()) {
    auto user_id = value_of(*definition.issue, *definition.user_id, kUserId.id);
    if (!user_id) return std::unexpected(std::move(user_id.error()));
    auto email = value_of(*definition.issue, *definition.email, kEmail.id);
    if (!email) return std::unexpected(std::move(email.error()));
    auto role = value_of(*definition.issue, *definition.role, kRole.id);
    if (!role) return std::unexpected(std::move(role.error()));
    IssueArgs args{std::move(*user_id), std::move(*email), std::move(*role)};
    args.json = definition.issue_json->count() > 0;
    args.tenant_id = given(*definition.tenant_id);
    if (const auto ttl = given(*definition.ttl)) {
      args.ttl = parse_seconds(*ttl, 1, auth::kJwtMaxLifetimeSeconds);
      if (!args.ttl) quorvane::auth::fatal("a lifetime passed its check but does not convert");
    }
    args.iss = given(*definition.issue_iss);
    args.aud = given(*definition.issue_aud);
    return Cli{std::move(args)};
  }
  if (definition.benchmark->parsed()) {
    const auto text = value_of(*definition.benchmark, *definition.iterations, kIterations.id);
    if (!text) return std::unexpected(text.error());
    const auto iterations = parse_iterations(*text);
    if (!iterations) quorvane::auth::fatal("an iteration count passed its check but does not convert");
    const auto threads_text = value_of(*definition.benchmark, *definition.threads, kThreads.id);
    if (!threads_text) return std::unexpected(threads_text.error());
    const auto threads = parse_threads(*threads_text);
    if (!threads) quorvane::auth::fatal("a thread count passed its check but does not convert");
    return Cli{BenchmarkArgs{*iterations, *threads, definition.benchmark_json->count() > 0,
                             definition.latency->count() > 0}};
  }
  if (definition.keys_generate->parsed()) {
    const auto text = value_of(*definition.keys_generate, *definition.algorithm, kAlgorithm.id);
    if (!text) return std::unexpected(text.error());
    const auto kind = parse_generated_key(*text);
    if (!kind) quorvane::auth::fatal("a key kind passed its check but does not convert");
    KeysGenerateArgs args{*kind, std::nullopt};
    if (definition.out->count() > 0) args.out = definition.out->as<std::string>();
    return Cli{KeysArgs{std::move(args)}};
  }
  if (definition.keys_public->parsed()) return Cli{KeysArgs{KeysPublicArgs{}}};
  if (definition.keys_rotate->parsed()) {
    KeysRotateArgs args;
    args.file = definition.rotate_file->as<std::string>();
    if (definition.rotate_algorithm->count() > 0)
      args.algorithm = parse_jws_algorithm(definition.rotate_algorithm->as<std::string>());
    const auto text = value_of(*definition.keys_rotate, *definition.keep, kKeep.id);
    if (!text) return std::unexpected(text.error());
    const auto keep = parse_keep(*text);
    if (!keep) quorvane::auth::fatal("a count of retired keys passed its check but does not convert");
    args.keep = *keep;
    return Cli{KeysArgs{std::move(args)}};
  }
  if (definition.decode->parsed()) {
    DecodeArgs args;
    if (definition.decode_token->count() > 0) args.token = definition.decode_token->as<std::string>();
    args.json = definition.decode_json->count() > 0;
    return Cli{std::move(args)};
  }
  if (definition.refresh->parsed()) {
    RefreshArgs args;
    if (definition.refresh_token->count() > 0) args.token = definition.refresh_token->as<std::string>();
    args.json = definition.refresh_json->count() > 0;
    if (const auto ttl = given(*definition.refresh_ttl)) {
      args.ttl = parse_seconds(*ttl, 1, auth::kJwtMaxLifetimeSeconds);
      if (!args.ttl) quorvane::auth::fatal("a lifetime passed its check but does not convert");
    }
    return Cli{std::move(args)};
  }
  if (definition.verify->parsed()) {
    VerifyArgs args;
    if (definition.token->count() > 0) args.token = definition.token->as<std::string>();
    args.json = definition.verify_json->count() > 0;
    args.jwks = given(*definition.jwks);
    if (const auto leeway = given(*definition.leeway)) {
      args.leeway = parse_seconds(*leeway, 0, auth::kJwtMaxLeewaySeconds);
      if (!args.leeway) quorvane::auth::fatal("a leeway passed its check but does not convert");
    }
    args.iss = given(*definition.verify_iss);
    args.aud = given(*definition.verify_aud);
    return Cli{std::move(args)};
  }
  return Cli{};
}

}  // namespace

IssueArgs default_issue_args() {
  return {std::string(settings::kDefaultUserId), std::string(settings::kDefaultEmail),
          std::string(settings::kDefaultRole)};
}

std::expected<Cli, ParserExit> parse_command_line(std::span<const std::string_view> args) {
  Definition definition(program_name(args.empty() ? std::string_view{} : args.front()));
  const auto arguments = args.empty() ? args : args.subspan(1);

  // The parser takes the arguments last first.
  std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
  const bool all_utf8 = std::all_of(arguments.begin(), arguments.end(), auth::is_valid_utf8);
  // A text that is not UTF-8 outranks every other finding, and is reported
  // against the command that the parser got to.
  const auto not_utf8 = [&definition] {
    return std::unexpected(usage_error(innermost(definition.app), "invalid UTF-8 was detected in an argument"));
  };

  try {
    definition.app.parse(std::move(reversed));
  } catch (const CLI::ParseError& error) {
    if (!all_utf8) return not_utf8();
    return std::unexpected(refuse_success_without_token(definition, parser_exit(definition.app, error)));
  }
  if (!all_utf8) return not_utf8();
  if (definition.help->parsed())
    return std::unexpected(refuse_success_without_token(definition, help_request(definition)));
  return to_cli(definition);
}

std::optional<std::uint32_t> parse_iterations(std::string_view text) noexcept {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint32_t value = 0;
  const char* const end = text.data() + text.size();
  const auto [last, error] = std::from_chars(text.data(), end, value, 10);
  if (error != std::errc{} || last != end) return std::nullopt;
  return value;
}

std::optional<std::int64_t> parse_seconds(std::string_view text, std::int64_t least, std::int64_t most) noexcept {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::int64_t value = 0;
  const char* const end = text.data() + text.size();
  const auto [last, error] = std::from_chars(text.data(), end, value, 10);
  if (error != std::errc{} || last != end || value < least || value > most) return std::nullopt;
  return value;
}

std::optional<std::uint32_t> parse_threads(std::string_view text) noexcept {
  const auto threads = parse_iterations(text);
  if (!threads || *threads == 0 || *threads > settings::kMaxThreads) return std::nullopt;
  return threads;
}

std::optional<GeneratedKey> parse_generated_key(std::string_view text) noexcept {
  if (text == "EdDSA") return GeneratedKey::kEdDSA;
  if (text == "HS256") return GeneratedKey::kHS256;
  if (text == "legacy") return GeneratedKey::kLegacy;
  return std::nullopt;
}

std::optional<auth::JwsAlgorithm> parse_jws_algorithm(std::string_view text) noexcept {
  if (text == "EdDSA") return auth::JwsAlgorithm::kEdDSA;
  if (text == "HS256") return auth::JwsAlgorithm::kHS256;
  return std::nullopt;
}

std::optional<std::uint32_t> parse_keep(std::string_view text) noexcept {
  const auto keep = parse_iterations(text);
  if (!keep || *keep > kMostRetiredKeys) return std::nullopt;
  return keep;
}

std::string program_name(std::string_view path) {
  while (path.ends_with('/')) path.remove_suffix(1);
  if (const std::size_t slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path.empty() ? kCommandName : path);
}

}  // namespace quorvane::cli
