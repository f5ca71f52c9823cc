#pragma once

#include <chrono>
#include <cstdint>
#include <utility>

// The socket calls of the HTTPS test server, in one form for each system
// (posix/ and windows/loopback_socket.cpp): a listening socket on 127.0.0.1
// and the connections it accepts, all non-blocking and none inherited by a
// child process.
namespace beta::test {

// Holds what the system's sockets need in a process while they are used
// (Winsock's start-up on Windows; nothing on POSIX).
class SocketLibrary {
 public:
  SocketLibrary();
  ~SocketLibrary();
  SocketLibrary(const SocketLibrary&) = delete;
  SocketLibrary& operator=(const SocketLibrary&) = delete;
};

// Makes a write to a connection the peer has closed fail in the calling
// thread instead of ending the process (POSIX blocks SIGPIPE in it; Windows
// raises no signal).
void keep_broken_connections_to_this_thread();

enum class Readiness { ready, not_yet, failed };

// A socket closed when it goes away. Failures of the calls that make one
// throw std::system_error.
class LoopbackSocket {
 public:
  LoopbackSocket() = default;
  ~LoopbackSocket() { reset(); }
  LoopbackSocket(LoopbackSocket&& other) noexcept : handle_(std::exchange(other.handle_, kInvalid)) {}
  LoopbackSocket& operator=(LoopbackSocket&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, kInvalid);
    }
    return *this;
  }
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;

  // Returns a socket listening on 127.0.0.1 at `port`; 0 picks a free port.
  static LoopbackSocket listen(std::uint16_t port);

  bool valid() const { return handle_ != kInvalid; }
  // The number OpenSSL's SSL_set_fd takes for this socket.
  int ssl_fd() const { return static_cast<int>(handle_); }
  // Returns the port a listening socket is bound to.
  std::uint16_t port() const;
  // Returns the next connection waiting on a listening socket, or an
  // invalid socket when there is none.
  LoopbackSocket accept() const;
  // Waits at most `limit` until the socket can be read (or written).
  Readiness wait(bool for_write, std::chrono::milliseconds limit) const;
  void reset();

 private:
  // A descriptor on POSIX, a SOCKET on Windows; either fits, and the invalid
  // value of either is all ones.
  static constexpr std::intptr_t kInvalid = -1;
  explicit LoopbackSocket(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_ = kInvalid;
};

}  // namespace beta::test
