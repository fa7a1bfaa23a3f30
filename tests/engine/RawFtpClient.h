// RawFtpClient.h -- a small blocking raw-socket FTP client for byte-exact wire tests; every wait it makes is bounded.
#pragma once

#include <arpa/inet.h>
#include <sys/time.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace orvanti::test {

// How long any single wait of a test client lasts before it gives up.
inline constexpr int kWaitMs = 3000;

namespace raw {

using Clock = std::chrono::steady_clock;

inline int MsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

inline sockaddr_in Address(const std::string& ip, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
  return sa;
}

// Waits until fd has the events; false when the time ran out.
inline bool WaitFor(int fd, short events, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, MsLeft(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return true;  // let the following call report the error
  }
}

}  // namespace raw

// One TCP socket of a test client; closes itself.
class RawSocket {
 public:
  RawSocket() = default;
  explicit RawSocket(int fd) : fd_(fd) {}
  RawSocket(RawSocket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  RawSocket& operator=(RawSocket&& o) noexcept {
    if (this != &o) {
      Close();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;
  ~RawSocket() { Close(); }

  int Fd() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Connects to ip:port, from bindIp when given (port chosen by the system).
  bool Connect(const std::string& ip, std::uint16_t port, const char* bindIp = nullptr, int timeoutMs = kWaitMs) {
    Close();
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    if (bindIp) {
      sockaddr_in local = raw::Address(bindIp, 0);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        Close();
        return false;
      }
    }
    // A blocking connect bounded by the send time-out: loopback answers at
    // once, and a blocking connect is what thread checkers see as one.
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in sa = raw::Address(ip, port);
    int rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    if (rc != 0) Close();
    return rc == 0;
  }

  bool SendAll(std::string_view bytes) {
    while (!bytes.empty()) {
      if (!raw::WaitFor(fd_, POLLOUT, kWaitMs)) return false;
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  void ShutdownWrite() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
  }

  // Receives once, waiting at most timeoutMs: the bytes, "" on the peer's
  // close or an error (closed set), or nullopt when nothing came in time.
  std::optional<std::string> RecvSome(int timeoutMs, bool* closed) {
    *closed = false;
    if (!raw::WaitFor(fd_, POLLIN, timeoutMs)) return std::nullopt;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      *closed = true;
      return std::string();
    }
    return std::string(buf, static_cast<std::size_t>(n));
  }

  // Everything the peer sends until it closes; *closed tells whether the
  // close came before the time ran out.
  std::string ReadUntilClose(int timeoutMs = kWaitMs, bool* closed = nullptr) {
    const auto deadline = raw::Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string all;
    bool isClosed = false;
    while (!isClosed) {
      auto got = RecvSome(raw::MsLeft(deadline), &isClosed);
      if (!got) break;
      all += *got;
    }
    if (closed) *closed = isClosed;
    return all;
  }

 private:
  int fd_ = -1;
};

// A listener on a loopback address with a port of the system's choice, the
// client's end of an active (PORT) data connection.
class RawListener {
 public:
  bool Open(const std::string& ip = "127.0.0.1") {
    ip_ = ip;
    sock_ = RawSocket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa = raw::Address(ip, 0);
    if (::bind(sock_.Fd(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return false;
    if (::listen(sock_.Fd(), 8) != 0) return false;
    socklen_t len = sizeof sa;
    ::getsockname(sock_.Fd(), reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    return true;
  }
  std::uint16_t Port() const { return port_; }
  int Fd() const { return sock_.Fd(); }
  // "h1,h2,h3,h4,p1,p2" for this listener.
  std::string PortArgument() const {
    std::string host = ip_;
    for (char& c : host)
      if (c == '.') c = ',';
    return host + "," + std::to_string(port_ / 256) + "," + std::to_string(port_ % 256);
  }
  // One incoming connection, or an invalid socket when none came in time.
  RawSocket Accept(int timeoutMs = kWaitMs) {
    if (!raw::WaitFor(sock_.Fd(), POLLIN, timeoutMs)) return RawSocket();
    return RawSocket(::accept4(sock_.Fd(), nullptr, nullptr, SOCK_CLOEXEC));
  }

 private:
  std::string ip_;
  RawSocket sock_;
  std::uint16_t port_ = 0;
};

// The address and port of a "227 Entering Passive Mode (h1,h2,h3,h4,p1,p2)." reply.
inline std::optional<std::pair<std::string, std::uint16_t>> ParsePasv(std::string_view reply) {
  auto open = reply.find('(');
  if (reply.substr(0, 4) != "227 " || open == std::string_view::npos) return std::nullopt;
  unsigned h[4], p[2];
  char close = 0;
  std::string inner(reply.substr(open + 1));
  if (std::sscanf(inner.c_str(), "%u,%u,%u,%u,%u,%u%c", &h[0], &h[1], &h[2], &h[3], &p[0], &p[1], &close) != 7 ||
      close != ')')
    return std::nullopt;
  for (unsigned v : h)
    if (v > 255) return std::nullopt;
  if (p[0] > 255 || p[1] > 255) return std::nullopt;
  std::string ip = std::to_string(h[0]) + "." + std::to_string(h[1]) + "." + std::to_string(h[2]) + "." +
                   std::to_string(h[3]);
  return std::make_pair(ip, static_cast<std::uint16_t>(p[0] * 256 + p[1]));
}

// The control connection of a test client: raw bytes out, whole lines and
// whole (multi-line) replies in, each read bounded by a time-out.
class RawFtpClient {
 public:
  bool Connect(std::uint16_t port, const char* bindIp = nullptr) {
    buf_.clear();
    closed_ = false;
    return sock_.Connect("127.0.0.1", port, bindIp);
  }
  void Close() { sock_.Close(); }
  int Fd() const { return sock_.Fd(); }
  RawSocket& Socket() { return sock_; }

  bool Send(std::string_view bytes) { return sock_.SendAll(bytes); }
  bool SendLine(std::string_view line) { return Send(std::string(line) + "\r\n"); }

  // One line including its LF; "" when none completes in time or the server closed.
  std::string ReadLine(int timeoutMs = kWaitMs) {
    const auto deadline = raw::Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      auto lf = buf_.find('\n');
      if (lf != std::string::npos) {
        std::string line = buf_.substr(0, lf + 1);
        buf_.erase(0, lf + 1);
        return line;
      }
      if (closed_ || !Fill(raw::MsLeft(deadline))) return {};
    }
  }

  // One reply as raw bytes: a single "ccc text" line, or "ccc-" lines up to
  // the "ccc " line that ends them. "" when nothing complete came in time.
  std::string ReadReply(int timeoutMs = kWaitMs) {
    const auto deadline = raw::Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string reply = ReadLine(timeoutMs);
    if (reply.size() < 4 || reply[3] != '-') return reply;
    const std::string last = reply.substr(0, 3) + " ";
    for (;;) {
      std::string line = ReadLine(raw::MsLeft(deadline));
      if (line.empty()) return reply;  // incomplete: the caller's comparison shows it
      reply += line;
      if (line.compare(0, 4, last) == 0) return reply;
    }
  }

  std::string Command(std::string_view line, int timeoutMs = kWaitMs) {
    if (!SendLine(line)) return "<send failed>";
    return ReadReply(timeoutMs);
  }

  // Whatever arrives within ms, buffered bytes included.
  std::string Drain(int ms) {
    const auto deadline = raw::Clock::now() + std::chrono::milliseconds(ms);
    while (!closed_ && Fill(raw::MsLeft(deadline))) {
    }
    return std::exchange(buf_, std::string());
  }

  // True when the server closes the connection within the time; the bytes
  // that came before the close go to *extra.
  bool WaitClosed(int timeoutMs = kWaitMs, std::string* extra = nullptr) {
    const auto deadline = raw::Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!closed_ && Fill(raw::MsLeft(deadline))) {
    }
    if (extra) *extra = std::exchange(buf_, std::string());
    return closed_;
  }

  // Sends PASV and connects a data socket to the announced port; the reply
  // goes to *reply. Invalid socket on failure.
  RawSocket OpenPasv(std::string* reply = nullptr, const char* bindIp = nullptr) {
    std::string r = Command("PASV");
    if (reply) *reply = r;
    RawSocket data;
    if (auto addr = ParsePasv(r)) data.Connect(addr->first, addr->second, bindIp);
    return data;
  }

 private:
  // Receives once into the buffer; false on time-out or close.
  bool Fill(int timeoutMs) {
    bool isClosed = false;
    auto got = sock_.RecvSome(timeoutMs, &isClosed);
    if (!got) return false;
    if (isClosed) {
      closed_ = true;
      return false;
    }
    buf_ += *got;
    return true;
  }

  RawSocket sock_;
  std::string buf_;
  bool closed_ = false;
};

}  // namespace orvanti::test
