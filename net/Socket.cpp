// Socket.cpp -- every socket system call of the program lives here.
#include "net/Socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "net/Errors.h"

namespace orvanti::net {

// Closes the descriptor currently owned, if any, before taking fd; the default -1 leaves the
// handle empty, which is how the destructor and move-assignment release a socket.
void TFileHandle::Reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

namespace sock {
namespace {

// Builds the IPv4 address for bind and connect with the port in network order. Text that is not
// dotted IPv4 raises an ESocketError for EADDRNOTAVAIL; it never becomes ECouldNotBindSocket,
// which only EADDRINUSE produces.
sockaddr_in MakeAddr(const std::string& ip, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (ip.empty() || ip == "0.0.0.0") {
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
  } else if (::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr) != 1) {
    RaiseSocketError(EADDRNOTAVAIL);
  }
  return sa;
}

// Converts back to dotted text and a host-order port, the form TSockAddr holds.
TSockAddr FromAddr(const sockaddr_in& sa) {
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &sa.sin_addr, buf, sizeof buf);
  return {buf, ntohs(sa.sin_port)};
}

using Clock = std::chrono::steady_clock;

// Clamps at zero so a deadline already passed reads as 0, which WaitFor takes as its timeout
// signal.
int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// True when the watched socket has been hung up (peer gone or shut down here).
bool WatchHungUp(int watchFd) {
  // A negative descriptor means nothing is watched. The zero-timeout poll only asks for POLLRDHUP,
  // but POLLHUP, POLLERR and POLLNVAL are reported regardless, and any of them counts as hung up.
  if (watchFd < 0) return false;
  pollfd p{watchFd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL));
}

// Polls fd for events in slices; see WaitReadable.
TWaitResult WaitFor(int fd, short events, int timeoutMs, const TCancel& cancel, int sliceMs) {
  // The deadline is only consulted when timeoutMs is not negative. With timeoutMs 250 and sliceMs
  // 100, the slices are 100, 100 and 50, and the next pass finds 0 left and returns Timeout.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    // Checked at the start of every slice, so a stop flag set from another thread is seen within
    // one slice; ListenLoop relies on this with an unlimited wait and 100 ms slices.
    if (cancel.Requested() || WatchHungUp(cancel.WatchFd)) return TWaitResult::Cancelled;
    int slice = sliceMs;
    if (timeoutMs >= 0) {
      int left = RemainingMs(deadline);
      if (left == 0) return TWaitResult::Timeout;
      if (left < slice) slice = left;
    }
    // With no watch descriptor only the first entry is passed to poll. A hang-up on the watch
    // socket wakes poll early; if fd itself is not ready, the loop's next cancel check returns
    // Cancelled.
    pollfd p[2] = {{fd, events, 0}, {cancel.WatchFd, POLLRDHUP, 0}};
    int n = ::poll(p, cancel.WatchFd >= 0 ? 2 : 1, slice);
    if (n < 0) {
      if (errno == EINTR) continue;
      RaiseSocketError(errno);
    }
    // Any event on fd, including an error or hang-up, counts as Ready, so the caller's following
    // accept or receive raises the failure itself.
    if (n > 0 && p[0].revents) return TWaitResult::Ready;
  }
}

}  // namespace

bool IsIPv4(const std::string& text) {
  in_addr a{};
  return ::inet_pton(AF_INET, text.c_str(), &a) == 1;
}

// Compares the parsed addresses rather than the text; false when either side does not parse.
bool SameIPv4(const std::string& a, const std::string& b) {
  in_addr x{}, y{};
  return ::inet_pton(AF_INET, a.c_str(), &x) == 1 && ::inet_pton(AF_INET, b.c_str(), &y) == 1 &&
         x.s_addr == y.s_addr;
}

TFileHandle CreateTcpSocket() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) RaiseSocketError(errno);
  return TFileHandle(fd);
}

void SetReuseAddress(int fd, bool on) {
  int v = on ? 1 : 0;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &v, sizeof v) != 0) RaiseSocketError(errno);
}

void SetNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) RaiseSocketError(errno);
}

void Bind(int fd, const std::string& ip, std::uint16_t port) {
  sockaddr_in sa = MakeAddr(ip, port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) RaiseSocketError(errno);
}

void Listen(int fd, int backlog) {
  if (::listen(fd, backlog) != 0) RaiseSocketError(errno);
}

TSockAddr LocalAddress(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) RaiseSocketError(errno);
  return FromAddr(sa);
}

TSockAddr PeerAddress(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) RaiseSocketError(errno);
  return FromAddr(sa);
}

TWaitResult WaitReadable(int fd, int timeoutMs, const TCancel& cancel, int sliceMs) {
  return WaitFor(fd, POLLIN, timeoutMs, cancel, sliceMs);
}

// Failures of the two setsockopt calls are ignored. The empty handle returned for EAGAIN or a
// client that aborted is what ends ListenLoop's burst of accepts.
TFileHandle Accept(int fd, TSockAddr* peer) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  for (;;) {
    int c = ::accept4(fd, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC);
    if (c >= 0) {
      if (peer) *peer = FromAddr(sa);
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // Clients send ABOR (or the Telnet sync before it) as urgent data; kept
      // inline, its last byte stays in the line instead of vanishing.
      ::setsockopt(c, SOL_SOCKET, SO_OOBINLINE, &one, sizeof one);
      return TFileHandle(c);
    }
    if (errno == EINTR) continue;
    // A client that gave up between the poll and the accept is no failure.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EPROTO)
      return TFileHandle();
    RaiseSocketError(errno);
  }
}

// The socket is made non-blocking only so the wait can be bounded; every path restores the
// original flags before returning or raising. A timeout raises ESocketError for ETIMEDOUT, while a
// cancel raises ETimedOut.
void Connect(int fd, const std::string& ip, std::uint16_t port, int timeoutMs, const TCancel& cancel) {
  sockaddr_in sa = MakeAddr(ip, port);
  int flags = ::fcntl(fd, F_GETFL, 0);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  if (rc != 0 && errno != EINPROGRESS) {
    int e = errno;
    ::fcntl(fd, F_SETFL, flags);
    RaiseSocketError(e);
  }
  if (rc != 0) {
    TWaitResult w = WaitFor(fd, POLLOUT, timeoutMs, cancel, 100);
    if (w != TWaitResult::Ready) {
      ::fcntl(fd, F_SETFL, flags);
      if (w == TWaitResult::Timeout) RaiseSocketError(ETIMEDOUT);
      throw ETimedOut("Connect cancelled.");
    }
    // Once writable, SO_ERROR reveals whether the connect failed, for example when it was refused.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      ::fcntl(fd, F_SETFL, flags);
      RaiseSocketError(err);
    }
  }
  ::fcntl(fd, F_SETFL, flags);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Loops because send may take only part of the buffer; each pass advances data by what was
// accepted.
void SendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      RaiseSocketError(errno);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Retries only on EINTR; on a non-blocking socket with nothing queued, EAGAIN is raised as an
// ESocketError.
std::size_t Recv(int fd, char* data, std::size_t size) {
  for (;;) {
    ssize_t n = ::recv(fd, data, size, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    RaiseSocketError(errno);
  }
}

std::int64_t SendFile(int sock, int fileFd, std::int64_t offset, std::int64_t count) {
  std::int64_t sent = 0;
  off_t off = static_cast<off_t>(offset);
  // sendfile advances off itself. Each call is capped at 0x40000000 bytes, so a count of three
  // times that takes three calls.
  while (sent < count) {
    std::int64_t want = count - sent;
    if (want > 0x40000000) want = 0x40000000;
    ssize_t n = ::sendfile(sock, fileFd, &off, static_cast<std::size_t>(want));
    if (n < 0) {
      if (errno == EINTR) continue;
      RaiseSocketError(errno);
    }
    if (n == 0) break;  // the file ended early
    sent += n;
  }
  return sent;
}

void ShutdownBoth(int fd) noexcept { ::shutdown(fd, SHUT_RDWR); }
void ShutdownSend(int fd) noexcept { ::shutdown(fd, SHUT_WR); }

// Best effort: failures are ignored and the kernel may adjust the size.
void SetBufferSizes(int fd, int size) noexcept {
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

void SetReceiveLowWater(int fd, int bytes) noexcept {
  ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes);
}

}  // namespace sock
}  // namespace orvanti::net
