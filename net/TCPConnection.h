// TCPConnection.h -- one TCP connection: the bounded line reader and whole-reply writes.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "net/Socket.h"

namespace orvanti::net {

class TTCPConnection {
 public:
  explicit TTCPConnection(TFileHandle sock);
  // Shuts the socket down for sending and closes it.
  ~TTCPConnection();
  TTCPConnection(const TTCPConnection&) = delete;
  TTCPConnection& operator=(const TTCPConnection&) = delete;

  // Most bytes allowed before the LF of a line; a CR before the LF counts.
  std::size_t MaxLineLength = 16384;
  static constexpr std::size_t RecvBufferSize = 32768;

  // Reads one line ended by LF; one CR directly before the LF is removed.
  // Raises EReadLnMaxLineLengthExceeded, EConnClosedGracefully or ESocketError.
  // Only the session's own thread reads.
  std::string ReadLine();

  // Each call hands its bytes to the socket as one unit under the write
  // lock, so a reply written by the transfer worker never mixes with one
  // written by the session.
  void WriteText(std::string_view s);
  void WriteLine(std::string_view s);
  void WriteLines(const std::vector<std::string>& lines);

  bool Connected() const noexcept { return connected_.load(std::memory_order_acquire); }
  // Shuts the socket down both ways, which wakes a thread blocked reading
  // it; the descriptor itself is closed by the destructor, so no other
  // thread can ever see it reused.
  void Disconnect() noexcept;

  int Handle() const noexcept { return sock_.Get(); }
  TSockAddr LocalAddress() const;
  TSockAddr PeerAddress() const;

 private:
  void MarkLost() noexcept;

  TFileHandle sock_;
  std::atomic<bool> connected_{true};
  std::mutex writeMutex_;  // serialises writers: the session thread and its transfer worker

  // Input buffer, owned by the reading thread; allocated on the first
  // receive and never zero-filled, so an idle session costs only what it received.
  std::unique_ptr<char[]> buf_;
  std::size_t cap_ = 0;
  std::size_t start_ = 0;  // first unconsumed byte
  std::size_t end_ = 0;    // one past the last received byte
};

}  // namespace orvanti::net
