// The one translation unit that compiles Boost.Asio, its SSL layer and
// Boost.Beast (the rest of the code includes their headers only).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
