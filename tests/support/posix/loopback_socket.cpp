// The test server's sockets on POSIX: descriptors made non-blocking and
// close-on-exec at once, poll for readiness, SIGPIPE blocked per thread.
#include "support/loopback_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace beta::test {
namespace {

[[noreturn]] void fail(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), "https_server: " + what);
}

int fd_of(std::intptr_t handle) { return static_cast<int>(handle); }

}  // namespace

SocketLibrary::SocketLibrary() = default;
SocketLibrary::~SocketLibrary() = default;

void keep_broken_connections_to_this_thread() {
  // A client that hangs up turns a write into SIGPIPE; blocked in this
  // thread it becomes EPIPE instead of ending the test process.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

LoopbackSocket LoopbackSocket::listen(std::uint16_t port) {
  LoopbackSocket s(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!s.valid()) fail("socket");
  // A fixed port is taken again at once after an earlier server's
  // connections, still in TIME_WAIT.
  const int one = 1;
  if (::setsockopt(fd_of(s.handle_), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) fail("setsockopt");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd_of(s.handle_), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("bind");
  if (::listen(fd_of(s.handle_), 64) != 0) fail("listen");
  return s;
}

std::uint16_t LoopbackSocket::port() const {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd_of(handle_), reinterpret_cast<sockaddr*>(&addr), &len) != 0) fail("getsockname");
  return ntohs(addr.sin_port);
}

LoopbackSocket LoopbackSocket::accept() const {
  return LoopbackSocket(::accept4(fd_of(handle_), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
}

Readiness LoopbackSocket::wait(bool for_write, std::chrono::milliseconds limit) const {
  pollfd p{fd_of(handle_), static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
  const int r = ::poll(&p, 1, static_cast<int>(limit.count()));
  if (r > 0) return Readiness::ready;
  if (r == 0 || errno == EINTR) return Readiness::not_yet;
  return Readiness::failed;
}

void LoopbackSocket::reset() {
  if (valid()) ::close(fd_of(handle_));
  handle_ = kInvalid;
}

}  // namespace beta::test
