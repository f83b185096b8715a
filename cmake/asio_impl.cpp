// Separate compilation of Asio, Beast and Asio's TLS layer: compiled here once, used by every socket user.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
