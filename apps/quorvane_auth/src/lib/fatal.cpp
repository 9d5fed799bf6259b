/*
 * Ends the process after one line on standard error.
 */
#include "fatal.hpp"

#include <cstdio>
#include <cstdlib>

namespace quorvane::auth {

void fatal(std::string_view message, std::source_location where) noexcept {
  // The precision bounds the read, since a string_view need not end in a null.
  std::fprintf(stderr, "fatal error: %.*s, at %s:%u:%u\n", static_cast<int>(message.size()),
               message.data(), where.file_name(), static_cast<unsigned>(where.line()),
               static_cast<unsigned>(where.column()));
  std::abort();
}

}  // namespace quorvane::auth
