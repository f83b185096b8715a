// Separate compilation of Asio and Beast on Windows. No OpenSSL here: the DXtrade connector's TLS is the
// system's own (WinHTTP), and the TWS API socket is plain TCP.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
