#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fatal.hpp"

namespace quorvane::cli {

/// How an option of a command takes its value.
enum class OptionKind {
  kFlag,      ///< no value; at most once
  kValue,     ///< exactly one value; at most once
  kRequired,  ///< as kValue, and it must be given
  kRepeated,  ///< a value each time it is given, kept in order; any number of times
  kToken,     ///< the token the command takes, as its one positional argument
};

/// Finds what is wrong with a value, in full words ("invalid value 'x' for
/// '--keep <N>': ..."); empty when nothing is.
using OptionCheck = std::string (*)(const std::string& text);

/// An option as a command declares it; the parser is built from these. The
/// texts are literals, or made once and kept for the run (see benchmark's).
struct OptionSpec {
  OptionKind kind = OptionKind::kValue;
  std::string_view id;              ///< what its value is found by, and what errors name
  std::string_view flags;           ///< "-u,--user-id"; the id again for the token
  std::string_view value_name;      ///< "USER_ID"; empty for a flag
  std::string_view description;     ///< shown in the help, may be empty
  std::string_view default_text{};  ///< the value when not given; empty for none
  OptionCheck check = nullptr;  ///< also applied to the default
  std::string_view choices{};   ///< the values the completion offers, "A B C"; none for the user's own
};

/// One option shared by several commands, with the words of the one that
/// declares it here.
[[nodiscard]] constexpr OptionSpec with_description(OptionSpec option, std::string_view description) noexcept {
  option.description = description;
  return option;
}

/// A subcommand of a command, such as `keys generate`.
struct SubcommandSyntax {
  std::string_view name;
  std::string_view about;
  std::vector<OptionSpec> options;
};

/// What a command's help and parser are made of, in the order the help
/// lists it. A command with subcommands needs one of them.
struct CommandSyntax {
  std::vector<OptionSpec> options;
  std::vector<SubcommandSyntax> subcommands{};
  std::string footer{};  ///< below the help, after what the parser puts there
};

/// The values of a parsed command (or of its subcommand, when it has them).
class OptionValues {
 public:
  struct Entry {
    std::string_view id;
    bool given = false;
    std::optional<std::string> value;  ///< as given, or the default; the last one given of a kRepeated
    std::vector<std::string> values{};  ///< a kRepeated option's values, in the order given
    /// Where each of `values` stood among the options of the command line,
    /// counted from 0: how values of two repeated options interleave.
    std::vector<std::size_t> positions{};
  };

  OptionValues(std::string_view subcommand, std::vector<Entry> entries)
      : subcommand_(subcommand), entries_(std::move(entries)) {}

  /// The name of the subcommand given, empty for a command without them.
  [[nodiscard]] std::string_view subcommand() const noexcept { return subcommand_; }

  /// Whether the option was on the command line (a flag: whether it is set).
  [[nodiscard]] bool given(std::string_view id) const { return entry(id).given; }

  /// The value given, or else the default; nothing for an option with neither.
  [[nodiscard]] const std::optional<std::string>& value(std::string_view id) const { return entry(id).value; }

  /// The values of a kRepeated option, in the order given; none when not given.
  [[nodiscard]] const std::vector<std::string>& values(std::string_view id) const { return entry(id).values; }

  /// Where each value of a kRepeated option stood among the options given,
  /// in the order of values(id): to merge two of them in command-line order.
  [[nodiscard]] const std::vector<std::size_t>& positions(std::string_view id) const { return entry(id).positions; }

  /// The value given or its default. The defaults make a missing value
  /// impossible; should one be missing anyway, the usage error to end with.
  [[nodiscard]] std::expected<std::string, std::string> required(std::string_view id) const {
    if (const auto& text = value(id)) return *text;
    return std::unexpected("the following required argument was not provided: " + std::string(id));
  }

 private:
  [[nodiscard]] const Entry& entry(std::string_view id) const {
    for (const Entry& entry : entries_) {
      if (entry.id == id) return entry;
    }
    auth::fatal("a command reads an option it does not declare");
  }

  std::string_view subcommand_;
  std::vector<Entry> entries_;
};

/// A value that passed its option's check, converted by the parser the
/// check used: failing here is a broken invariant, not a usage error.
template <typename T>
[[nodiscard]] T checked(std::optional<T> converted, const char* what) {
  if (!converted) auth::fatal(what);
  return *std::move(converted);
}

}  // namespace quorvane::cli
