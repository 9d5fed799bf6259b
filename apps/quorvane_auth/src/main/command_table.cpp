/*
 * Turns the typed rows of kCommandTable into uniform entries that the parser and the dispatcher
 * can use without knowing a command's argument type. Each entry points at template instances that
 * read the options into the right CliCommand alternative and later unpack that same alternative to
 * run it. Row index, entry index and variant index must agree.
 */
#include "command_table.hpp"

#include <array>
#include <cstddef>
#include <utility>

namespace quorvane::cli {

namespace {

template <std::size_t I>
std::expected<CliCommand, std::string> read_row(const OptionValues& values) {
  auto args = std::get<I>(kCommandTable).read(values);
  if (!args) return std::unexpected(std::move(args.error()));
  return CliCommand(std::in_place_index<I>, std::move(*args));
}

template <std::size_t I>
CommandResult run_row(const CliCommand& command, CommandContext& context) {
  return std::get<I>(kCommandTable).run(std::get<I>(command), context);
}

template <std::size_t I>
constexpr CommandEntry entry() {
  const auto& row = std::get<I>(kCommandTable);
  return {static_cast<const CommandTraits&>(row), &read_row<I>, &run_row<I>};
}

template <std::size_t... I>
constexpr std::array<CommandEntry, sizeof...(I)> entries(std::index_sequence<I...>) {
  return {entry<I>()...};
}

constexpr auto kEntries = entries(std::make_index_sequence<std::tuple_size_v<decltype(kCommandTable)>>{});

}  // namespace

std::span<const CommandEntry> command_entries() noexcept { return kEntries; }

// The variant must hold a value: a valueless one has the index npos, far outside the array.
const CommandEntry& entry_of(const CliCommand& command) noexcept { return kEntries[command.index()]; }

bool wants_json(const CliCommand& command) {
  return std::visit(
      [](const auto& args) {
        if constexpr (requires { args.json; }) {
          return args.json;
        } else {
          return false;
        }
      },
      command);
}

}  // namespace quorvane::cli
