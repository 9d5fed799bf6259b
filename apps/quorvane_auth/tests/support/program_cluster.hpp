#pragma once

// The one throw-away PostgreSQL cluster of a GoogleTest program: started by
// the first test that asks for it, stopped when the tests are done, before
// the program's static objects go.

#include <expected>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "temp_postgres.hpp"

namespace quorvane::testing {

namespace detail {

inline std::unique_ptr<TempPostgres>& program_cluster_slot() {
  static std::unique_ptr<TempPostgres> running;
  return running;
}

class ProgramClusterEnvironment final : public ::testing::Environment {
 public:
  void TearDown() override { program_cluster_slot().reset(); }
};

[[maybe_unused]] inline const ::testing::Environment* const kProgramClusterEnvironment =
    ::testing::AddGlobalTestEnvironment(new ProgramClusterEnvironment);

}  // namespace detail

/// The program's cluster, started on the first call; its failure to start
/// comes back as the message.
inline std::expected<TempPostgres*, std::string> program_cluster() {
  auto& running = detail::program_cluster_slot();
  if (!running) {
    auto made = TempPostgres::make();
    if (!made) return std::unexpected(std::move(made.error()));
    running = std::move(*made);
  }
  return running.get();
}

}  // namespace quorvane::testing
