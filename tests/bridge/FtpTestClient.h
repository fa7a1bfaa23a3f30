// FtpTestClient.h -- a tiny blocking FTP client over raw sockets, for byte-exact protocol tests on the loopback.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvanti::test {

// A socket descriptor that closes itself.
class TTestSocket {
 public:
  TTestSocket() = default;
  explicit TTestSocket(int fd) noexcept : fd_(fd) {}
  TTestSocket(TTestSocket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  TTestSocket& operator=(TTestSocket&& o) noexcept {
    if (this != &o) {
      Close();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  TTestSocket(const TTestSocket&) = delete;
  TTestSocket& operator=(const TTestSocket&) = delete;
  ~TTestSocket() { Close(); }

  int Get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  void Close() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Connects to 127.0.0.1:port with send and receive time-outs; throws on failure.
inline TTestSocket ConnectLoopback(std::uint16_t port, int timeoutMs) {
  TTestSocket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s) throw std::runtime_error("socket() failed");
  timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  ::setsockopt(s.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(s.Get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("connect() failed");
  return s;
}

// Writes every byte or throws.
inline void SendAllBytes(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send() failed");
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads until the peer closes; throws when a read times out or fails.
inline std::string ReadToEnd(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return out;
    if (n < 0) throw std::runtime_error("data read failed or timed out");
    out.append(buf, static_cast<std::size_t>(n));
  }
}

struct TFtpReply {
  int Code = 0;
  std::vector<std::string> Lines;  // every line of the reply, without CR LF
  // The text of the last line after the code and its separator.
  std::string Text() const { return Lines.empty() || Lines.back().size() < 4 ? std::string() : Lines.back().substr(4); }
};

// One control connection. Every wait is bounded by the time-out given.
class TFtpTestClient {
 public:
  explicit TFtpTestClient(std::uint16_t port, int timeoutMs = 3000)
      : timeoutMs_(timeoutMs), control_(ConnectLoopback(port, timeoutMs)) {
    Greeting = ReadReply();
  }

  TFtpReply Greeting;

  void SendLine(std::string_view line) {
    std::string wire(line);
    wire += "\r\n";
    SendAllBytes(control_.Get(), wire);
  }

  // Reads one reply, single- or multi-line ("123-" ... "123 ").
  TFtpReply ReadReply() {
    TFtpReply reply;
    std::string first = ReadLine();
    reply.Lines.push_back(first);
    reply.Code = first.size() >= 3 ? std::stoi(first.substr(0, 3)) : 0;
    if (first.size() >= 4 && first[3] == '-') {
      const std::string end = first.substr(0, 3) + " ";
      for (int i = 0; i < 100000; ++i) {
        std::string line = ReadLine();
        reply.Lines.push_back(line);
        if (line.starts_with(end)) break;
      }
    }
    return reply;
  }

  // Reads one line of text without a reply code (STAT's listing lines).
  std::string ReadLine() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs_);
    for (;;) {
      const auto eol = buffer_.find("\r\n");
      if (eol != std::string::npos) {
        std::string line = buffer_.substr(0, eol);
        buffer_.erase(0, eol + 2);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) throw std::runtime_error("reply timed out");
      pollfd p{control_.Get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(control_.Get(), buf, sizeof buf, 0);
      if (n <= 0) throw std::runtime_error("control connection closed");
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

  TFtpReply Cmd(std::string_view line) {
    SendLine(line);
    return ReadReply();
  }

  // USER and PASS; true when the server answered 230.
  bool Login(std::string_view user, std::string_view password) {
    if (Cmd("USER " + std::string(user)).Code != 331) return false;
    return Cmd("PASS " + std::string(password)).Code == 230;
  }

  // PASV; the port of the passive listener (throws unless 227).
  std::uint16_t Pasv() {
    const TFtpReply r = Cmd("PASV");
    if (r.Code != 227) throw std::runtime_error("PASV failed: " + (r.Lines.empty() ? "" : r.Lines[0]));
    const std::string& t = r.Lines[0];
    const auto open = t.find('('), close = t.find(')');
    if (open == std::string::npos || close == std::string::npos) throw std::runtime_error("bad 227 reply");
    std::vector<int> fields;
    std::string field;
    for (char c : t.substr(open + 1, close - open - 1)) {
      if (c == ',') {
        fields.push_back(std::stoi(field));
        field.clear();
      } else {
        field += c;
      }
    }
    fields.push_back(std::stoi(field));
    if (fields.size() != 6) throw std::runtime_error("bad 227 reply");
    return static_cast<std::uint16_t>(fields[4] * 256 + fields[5]);
  }

  TTestSocket ConnectData(std::uint16_t dataPort) const { return ConnectLoopback(dataPort, timeoutMs_); }

  // A transfer: the preliminary reply, the bytes received and the final reply
  // (Final.Code 0 when the preliminary reply was already a failure).
  struct TTransfer {
    TFtpReply First;
    std::string Data;
    TFtpReply Final;
  };

  // PASV, connect, send the command, read the data until the server closes.
  TTransfer Receive(std::string_view command) {
    TTransfer t;
    TTestSocket data = ConnectData(Pasv());
    t.First = Cmd(command);
    if (t.First.Code / 100 != 1) return t;
    t.Data = ReadToEnd(data.Get());
    t.Final = ReadReply();
    return t;
  }

  // PASV, connect, send the command, write payload and close the data connection.
  TTransfer Send(std::string_view command, std::string_view payload) {
    TTransfer t;
    TTestSocket data = ConnectData(Pasv());
    t.First = Cmd(command);
    if (t.First.Code / 100 != 1) return t;
    SendAllBytes(data.Get(), payload);
    data.Close();
    t.Final = ReadReply();
    return t;
  }

  // A listing's lines (LIST, NLST), each without CR LF.
  std::vector<std::string> ListLines(std::string_view command, TTransfer* transfer = nullptr) {
    TTransfer t = Receive(command);
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < t.Data.size()) {
      auto eol = t.Data.find("\r\n", start);
      if (eol == std::string::npos) eol = t.Data.size();
      lines.push_back(t.Data.substr(start, eol - start));
      start = eol + 2;
    }
    if (transfer) *transfer = std::move(t);
    return lines;
  }

 private:
  int timeoutMs_;
  TTestSocket control_;
  std::string buffer_;
};

}  // namespace orvanti::test
