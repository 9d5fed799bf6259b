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
#include "notation.hpp"
#include "settings.hpp"
#include "quorvane_auth/utf8.hpp"

namespace quorvane::cli {

namespace {

constexpr const char* kAbout =
    "Quorvane Edge Auth - 1-Line Drop-in Token & Zero-Cloud Auth Engine (Zarvo / Quilix Killer)";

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

// A flag without a value, at most once.
CLI::Option* add_flag(CLI::App& command, const char* flags, const char* description) {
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

// The first argument that no command had a place for.
std::optional<std::string> first_leftover(const CLI::App& command) {
  if (command.remaining_size() > 0) return command.remaining().front();
  for (const CLI::App* subcommand : command.get_subcommands()) {
    if (auto leftover = first_leftover(*subcommand)) return leftover;
  }
  return std::nullopt;
}

// What the parser found, in plain words where its own are unclear.
std::string describe(const CLI::Error& error, const CLI::App& top, const CLI::App& command) {
  if (dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr) {
    if (const auto leftover = first_leftover(top)) return "unexpected argument '" + *leftover + "' found";
  } else if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr) {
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

std::string failure_message(const CLI::App* top, const CLI::Error& error) {
  const CLI::App& command = innermost(*top);
  return usage_error_text(command, describe(error, *top, command));
}

/// The command definition. It is built in place, since CLI::App cannot move.
struct Definition {
  explicit Definition(std::string program) : app(kAbout, std::move(program)) {
    // Set before the subcommands are added, which inherit them.
    app.formatter(std::make_shared<HelpFormatter>());
    app.failure_message(failure_message);
    app.set_help_flag("-h,--help", "Print help");
    app.set_version_flag("-V,--version", std::string(kCommandName) + " " + std::string(kCommandVersion),
                         "Print version");
    app.require_subcommand(0, 1);

    benchmark = app.add_subcommand("benchmark", "Benchmark token issue & cryptographic verification speed");
    iterations = add_value_option(*benchmark, kIterations, decimal(std::uint64_t{settings::kDefaultIterations}),
                                  check_iterations);
    threads = add_value_option(*benchmark, kThreads, decimal(std::uint64_t{settings::kDefaultThreads}),
                               check_threads);

    issue = app.add_subcommand("issue", "Issue a new Quorvane cryptographic token");
    user_id = add_value_option(*issue, kUserId, settings::kDefaultUserId);
    email = add_value_option(*issue, kEmail, settings::kDefaultEmail);
    role = add_value_option(*issue, kRole, settings::kDefaultRole);
    issue_json = add_flag(*issue, "--json", "Print the token pair as one line of JSON, without the banner");

    verify = app.add_subcommand("verify", "Verify a Quorvane access token locally");
    token = verify->add_option("token", "The access token; read from standard input when left out")->type_name("TOKEN");
    verify_json = add_flag(*verify, "--json", "Print the verified claims as one line of JSON, without the banner");

    help = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
    help_topic = help->add_option("command", "The subcommand whose help to print")->type_name("COMMAND");
  }

  CLI::App app;
  CLI::App* benchmark = nullptr;
  CLI::Option* iterations = nullptr;
  CLI::Option* threads = nullptr;
  CLI::App* issue = nullptr;
  CLI::Option* user_id = nullptr;
  CLI::Option* email = nullptr;
  CLI::Option* role = nullptr;
  CLI::Option* issue_json = nullptr;
  CLI::App* verify = nullptr;
  CLI::Option* token = nullptr;
  CLI::Option* verify_json = nullptr;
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

// `help` alone is the top-level help; `help NAME` that of the subcommand.
ParserExit help_request(const Definition& definition) {
  if (definition.help_topic->count() == 0) return {help_text(definition.app), false, kExitSuccess};
  const auto topic = definition.help_topic->as<std::string>();
  for (const CLI::App* subcommand : definition.app.get_subcommands({})) {
    if (subcommand->get_name() == topic) return {help_text(*subcommand), false, kExitSuccess};
  }
  return usage_error(*definition.help, "unrecognized subcommand '" + topic + "'");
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
    const bool json = definition.issue_json->count() > 0;
    return Cli{IssueArgs{std::move(*user_id), std::move(*email), std::move(*role), json}};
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
    return Cli{BenchmarkArgs{*iterations, *threads}};
  }
  if (definition.verify->parsed()) {
    VerifyArgs args;
    if (definition.token->count() > 0) args.token = definition.token->as<std::string>();
    args.json = definition.verify_json->count() > 0;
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
    return std::unexpected(parser_exit(definition.app, error));
  }
  if (!all_utf8) return not_utf8();
  if (definition.help->parsed()) return std::unexpected(help_request(definition));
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

std::optional<std::uint32_t> parse_threads(std::string_view text) noexcept {
  const auto threads = parse_iterations(text);
  if (!threads || *threads == 0 || *threads > settings::kMaxThreads) return std::nullopt;
  return threads;
}


std::string program_name(std::string_view path) {
  while (path.ends_with('/')) path.remove_suffix(1);
  if (const std::size_t slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path.empty() ? kCommandName : path);
}

}  // namespace quorvane::cli
