#include "client_fixture.h"

#include <talvo/testing/sockets.h>

#include <stdexcept>

namespace talvo::http::testing {

namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A socket bound to a free 127.0.0.1 port, and that port.
std::pair<talvo::testing::NativeSocket, std::uint16_t> bound_socket() {
  talvo::testing::NativeSocket fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = loopback(0);
  if (fd == talvo::testing::kNoSocket || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    throw std::runtime_error("cannot bind a test socket");
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return {fd, ntohs(address.sin_port)};
}

}  // namespace

std::uint16_t closed_port() {
  auto [fd, port] = bound_socket();
  talvo::testing::close_socket(fd);
  return port;
}

StuckListener::StuckListener(StuckAt at) {
  std::tie(listener_, port_) = bound_socket();
#ifdef _WIN32
  // Winsock gives a listener at least its smallest backlog and tells nothing of its queue, so no
  // filler can make the next connect stall: the connection stalls right after it instead, which
  // the client's connect time-out covers as well.
  at = StuckAt::AfterConnect;
#endif
  if (at == StuckAt::AfterConnect) {
    if (::listen(listener_, 16) != 0) throw std::runtime_error("cannot listen on a test socket");
    return;
  }
  if (::listen(listener_, 0) != 0) throw std::runtime_error("cannot listen on a test socket");
  // A backlog of 0 holds one connection; this one fills it and is never accepted.
  filler_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = loopback(port_);
  if (::connect(filler_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    throw std::runtime_error("cannot fill the test listener's backlog");
#ifndef _WIN32
  // connect() returns once the handshake's last ACK is sent; wait until the listener has queued
  // the connection (for a listening socket, Linux reports its accept queue as tcpi_unacked), or
  // a client could slip in before the queue is full.
  for (int tries = 0; tries < 1000; ++tries) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(listener_, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 && info.tcpi_unacked >= 1) return;
    std::this_thread::sleep_for(1ms);
  }
  throw std::runtime_error("the test listener's backlog does not fill");
#endif
}

StuckListener::~StuckListener() {
  if (filler_ != talvo::testing::kNoSocket) talvo::testing::close_socket(filler_);
  talvo::testing::close_socket(listener_);
}

}  // namespace talvo::http::testing
