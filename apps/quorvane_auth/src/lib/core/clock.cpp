#include "quorvane_auth/clock.hpp"

#include <time.h>

#include "core/fatal.hpp"

namespace quorvane::auth {

std::int64_t unix_now() noexcept {
  // Whole seconds are all a token holds, and time() gives just those: the
  // kernel's count of seconds as of its last tick, read from shared memory.
  // clock_gettime(CLOCK_REALTIME) also reads the hardware clock for the
  // fraction that is thrown away, which in a virtual machine costs more than
  // the rest of a token's bookkeeping. (At a second's turn, time() can be one
  // tick, a few milliseconds, late.)
  const time_t now = time(nullptr);
  if (now < 0) fatal("system time before Unix epoch");
  return now;
}

}  // namespace quorvane::auth
