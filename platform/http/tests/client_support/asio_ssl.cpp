// Asio's TLS code, compiled once for the TLS test servers (the tree builds Asio separately).
#include <boost/asio/ssl/impl/src.hpp>
