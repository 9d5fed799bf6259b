/*
 * Runs the two housekeeping jobs of the store and turns their command line into arguments. Parsing
 * goes through store_syntax and read_store; run_store_command then hands the result to run_store
 * with the context's console. A failure to open or to use the store returns before any line is
 * printed.
 */
#include "commands/store_command.hpp"

#include <utility>

#include "quorvane_auth/clock.hpp"
#include "store_option.hpp"
#include "value_format.hpp"
#include "visible_text.hpp"

namespace quorvane::cli {

std::expected<void, CommandFailure> run_store(const StoreArgs& args, Console& console) {
  const bool migrate = args.action == StoreArgs::Action::kMigrate;
  // The schema use passed here is what asks for the migration: the migrate branch below only reads
  // back the version reached.
  const auto opened = required_store(args.store, migrate ? store::SchemaUse::kMigrate : store::SchemaUse::kCurrent,
                                     migrate ? "store migrate" : "store prune");
  if (!opened) return std::unexpected(opened.error());
  // Refers into what `opened` holds, so `opened` must stay alive until the function returns.
  store::Store& store = **opened;
  // A path may hold anything a file name can.
  const std::string shown = visible_text(store.shown());
  if (migrate) {
    const auto version = store.schema_version();
    if (!version) return std::unexpected(store_failure(version.error()));
    console.line("The store ", shown, " is at schema version ", decimal(std::int64_t{*version}), ".");
    return {};
  }
  // The present time is the cut-off for what counts as expired.
  const auto pruned = store.prune(auth::unix_now());
  if (!pruned) return std::unexpected(store_failure(pruned.error()));
  console.line("Removed from the store ", shown, ": ", decimal(pruned->families), " expired sessions, ",
               decimal(pruned->revocations), " expired revocations.");
  return {};
}

CommandSyntax store_syntax() {
  using enum OptionKind;
  SubcommandSyntax migrate{
      "migrate", "Make the store's schema, or bring it to this version's; safe to run at any time", {kStoreOption}};
  SubcommandSyntax prune{"prune", "Remove the sessions and revocations that have expired", {kStoreOption}};
  return {{}, {std::move(migrate), std::move(prune)}};
}

std::expected<StoreArgs, std::string> read_store(const OptionValues& values) {
  // Any subcommand but "prune" reads as migrate, so a subcommand added to store_syntax needs its
  // own case here. This reader never returns an error.
  return StoreArgs{values.subcommand() == "prune" ? StoreArgs::Action::kPrune : StoreArgs::Action::kMigrate,
                   values.value("store")};
}

CommandResult run_store_command(const StoreArgs& args, CommandContext& context) {
  return run_store(args, context.console());
}

}  // namespace quorvane::cli
