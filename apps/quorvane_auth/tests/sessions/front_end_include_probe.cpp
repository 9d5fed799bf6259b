// Never built but by the test that shows it cannot be: the sessions see
// their own headers, the store's and the engine's, and no header of the
// command-line front end.
#include "command_failure.hpp"
#include "sessions/sessions.hpp"
