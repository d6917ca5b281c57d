// Plain blocking sockets for test fixtures, in one shape on POSIX and on Winsock.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace talvo::testing {

#ifdef _WIN32
using NativeSocket = SOCKET;
inline constexpr NativeSocket kNoSocket = INVALID_SOCKET;
// Winsock raises no SIGPIPE.
inline constexpr int kNoSigpipe = 0;
inline int close_socket(NativeSocket socket) { return ::closesocket(socket); }
inline int poll_sockets(pollfd* sockets, unsigned long count, int timeout_ms) {
  return ::WSAPoll(sockets, count, timeout_ms);
}
// Winsock serves a process only after WSAStartup; a fixture may run before anything else has
// called it.
inline const bool kSocketsStarted = [] {
  WSADATA data;
  return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
}();
#else
using NativeSocket = int;
inline constexpr NativeSocket kNoSocket = -1;
inline constexpr int kNoSigpipe = MSG_NOSIGNAL;
inline int close_socket(NativeSocket socket) { return ::close(socket); }
inline int poll_sockets(pollfd* sockets, nfds_t count, int timeout_ms) { return ::poll(sockets, count, timeout_ms); }
#endif

// An option's value as setsockopt takes it on both systems.
template <typename T>
int set_socket_option(NativeSocket socket, int level, int name, const T& value) {
  return ::setsockopt(socket, level, name, reinterpret_cast<const char*>(&value), sizeof value);
}

}  // namespace talvo::testing
