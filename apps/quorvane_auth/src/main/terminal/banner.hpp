#pragma once

#include "terminal/console.hpp"

namespace quorvane::cli {

/// Writes the start banner: four styled lines and an empty line.
void print_banner(Console& console);

}  // namespace quorvane::cli
