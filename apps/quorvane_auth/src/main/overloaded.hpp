#pragma once

namespace quorvane::cli {

/// One visitor out of several lambdas, one per alternative of a variant.
template <typename... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};

}  // namespace quorvane::cli
