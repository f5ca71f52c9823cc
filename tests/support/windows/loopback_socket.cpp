// The test server's sockets on Windows: Winsock started for as long as a
// server lives, sockets made with WSASocketW and not inheritable (a child
// process the test starts must not hold a connection open), switched to
// non-blocking with FIONBIO, and WSAPoll for readiness.
#include "support/loopback_socket.h"

// winsock2.h before windows.h, which would bring the old winsock.h.
#include <winsock2.h>
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#include <system_error>

namespace beta::test {
namespace {

[[noreturn]] void fail(const std::string& what, int error = ::WSAGetLastError()) {
  throw std::system_error(error, std::system_category(), "https_server: " + what);
}

SOCKET socket_of(std::intptr_t handle) { return static_cast<SOCKET>(handle); }

// Makes `s` non-blocking and keeps it from child processes; false when
// either fails.
bool prepare(SOCKET s) {
  u_long non_blocking = 1;
  return ::ioctlsocket(s, FIONBIO, &non_blocking) == 0 &&
         ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
}

}  // namespace

SocketLibrary::SocketLibrary() {
  WSADATA data;
  if (const int error = ::WSAStartup(MAKEWORD(2, 2), &data); error != 0) fail("WSAStartup", error);
}

SocketLibrary::~SocketLibrary() { ::WSACleanup(); }

void keep_broken_connections_to_this_thread() {}

LoopbackSocket LoopbackSocket::listen(std::uint16_t port) {
  LoopbackSocket s(static_cast<std::intptr_t>(
      ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT)));
  if (!s.valid()) fail("WSASocketW");
  if (!prepare(socket_of(s.handle_))) fail("cannot make the socket non-blocking and private");
  // No SO_REUSEADDR: on Windows it would let this server share a port that
  // another one listens on.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = ::htons(port);
  addr.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  if (::bind(socket_of(s.handle_), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("bind");
  if (::listen(socket_of(s.handle_), 64) != 0) fail("listen");
  return s;
}

std::uint16_t LoopbackSocket::port() const {
  sockaddr_in addr{};
  int len = sizeof addr;
  if (::getsockname(socket_of(handle_), reinterpret_cast<sockaddr*>(&addr), &len) != 0) fail("getsockname");
  return ::ntohs(addr.sin_port);
}

LoopbackSocket LoopbackSocket::accept() const {
  LoopbackSocket client(static_cast<std::intptr_t>(::accept(socket_of(handle_), nullptr, nullptr)));
  if (client.valid() && !prepare(socket_of(client.handle_))) client.reset();
  return client;
}

Readiness LoopbackSocket::wait(bool for_write, std::chrono::milliseconds limit) const {
  WSAPOLLFD p{socket_of(handle_), static_cast<SHORT>(for_write ? POLLWRNORM : POLLRDNORM), 0};
  const int r = ::WSAPoll(&p, 1, static_cast<INT>(limit.count()));
  if (r > 0) return Readiness::ready;
  return r == 0 ? Readiness::not_yet : Readiness::failed;
}

void LoopbackSocket::reset() {
  if (valid()) ::closesocket(socket_of(handle_));
  handle_ = kInvalid;
}

}  // namespace beta::test
