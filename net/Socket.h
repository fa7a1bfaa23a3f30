// Socket.h -- the thin POSIX layer under everything networked: descriptors, IPv4 sockets, bounded waits.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace orvanti::net {

// A move-only owner of a file descriptor (socket or file).
class TFileHandle {
 public:
  TFileHandle() = default;
  explicit TFileHandle(int fd) noexcept : fd_(fd) {}
  TFileHandle(TFileHandle&& o) noexcept : fd_(o.Release()) {}
  TFileHandle& operator=(TFileHandle&& o) noexcept {
    if (this != &o) Reset(o.Release());
    return *this;
  }
  TFileHandle(const TFileHandle&) = delete;
  TFileHandle& operator=(const TFileHandle&) = delete;
  ~TFileHandle() { Reset(); }

  int Get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int Release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

struct TSockAddr {
  std::string IP;  // dotted IPv4 text
  std::uint16_t Port = 0;
};

// What ends a bounded wait early: a flag set from another thread and/or a
// socket whose hang-up (peer closed, or shut down by the server) counts as a stop.
struct TCancel {
  const std::atomic<bool>* Stop = nullptr;
  int WatchFd = -1;
  bool Requested() const noexcept { return Stop && Stop->load(std::memory_order_relaxed); }
};

enum class TWaitResult { Ready, Timeout, Cancelled };

namespace sock {

bool IsIPv4(const std::string& text);
bool SameIPv4(const std::string& a, const std::string& b);

TFileHandle CreateTcpSocket();
void SetReuseAddress(int fd, bool on);
void SetNonBlocking(int fd);
// An empty address or "0.0.0.0" binds every local IPv4 address.
void Bind(int fd, const std::string& ip, std::uint16_t port);
void Listen(int fd, int backlog);
TSockAddr LocalAddress(int fd);
TSockAddr PeerAddress(int fd);

// Waits until fd is readable, polling in slices of sliceMs so a stop flag is
// seen; timeoutMs < 0 waits without limit.
TWaitResult WaitReadable(int fd, int timeoutMs, const TCancel& cancel = {}, int sliceMs = 100);
// Accepts one pending connection; an invalid handle when none was pending.
TFileHandle Accept(int fd, TSockAddr* peer = nullptr);
// Connects with a bound on the time, ending early on cancel (ETimedOut).
void Connect(int fd, const std::string& ip, std::uint16_t port, int timeoutMs, const TCancel& cancel = {});

// Sends all bytes (MSG_NOSIGNAL: a vanished peer is an error, not a signal).
void SendAll(int fd, const char* data, std::size_t size);
// Receives up to size bytes; 0 when the peer closed.
std::size_t Recv(int fd, char* data, std::size_t size);
// Sends count bytes of a file from offset with zero copy; returns bytes sent
// (short only at the file's end).
std::int64_t SendFile(int sock, int fileFd, std::int64_t offset, std::int64_t count);

void ShutdownBoth(int fd) noexcept;
void ShutdownSend(int fd) noexcept;
void SetBufferSizes(int fd, int size) noexcept;
// A blocking receive returns once this many bytes are queued, or at the peer's close.
// Best effort: a kernel that refuses it keeps waking on every byte.
void SetReceiveLowWater(int fd, int bytes) noexcept;

}  // namespace sock
}  // namespace orvanti::net
