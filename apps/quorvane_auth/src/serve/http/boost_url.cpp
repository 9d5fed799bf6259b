// Boost.URL's compiled part, built into serve: Debian ships its headers
// with the Boost we build against, and its library in a package of its own.
#include <boost/url/src.hpp>  // NOLINT(misc-include-cleaner)
