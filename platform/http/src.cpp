// Compiled once: Boost's Beast and Asio library code (separate compilation), so the
// files that use them stay light.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
