// TCPConnection.cpp -- the bounded line reader and whole-reply writes of one connection.
#include "net/TCPConnection.h"

#include <cstring>

#include "net/Errors.h"

namespace orvanti::net {

TTCPConnection::TTCPConnection(TFileHandle sock) : sock_(std::move(sock)) {}

TTCPConnection::~TTCPConnection() {
  if (sock_) sock::ShutdownSend(sock_.Get());
}

void TTCPConnection::Disconnect() noexcept {
  connected_.store(false, std::memory_order_release);
  if (sock_) sock::ShutdownBoth(sock_.Get());
}

void TTCPConnection::MarkLost() noexcept { connected_.store(false, std::memory_order_release); }

TSockAddr TTCPConnection::LocalAddress() const { return sock::LocalAddress(sock_.Get()); }
TSockAddr TTCPConnection::PeerAddress() const { return sock::PeerAddress(sock_.Get()); }

std::string TTCPConnection::ReadLine() {
  std::size_t scan = start_;  // the search goes on where it stopped
  for (;;) {
    const char* lf = scan < end_ ? static_cast<const char*>(std::memchr(buf_.get() + scan, '\n', end_ - scan)) : nullptr;
    if (lf) {
      std::size_t before = static_cast<std::size_t>(lf - (buf_.get() + start_));  // bytes before the LF
      if (before > MaxLineLength) throw EReadLnMaxLineLengthExceeded();
      std::size_t len = before;
      if (len > 0 && buf_[start_ + len - 1] == '\r') --len;
      std::string line(buf_.get() + start_, len);
      start_ += before + 1;
      if (start_ == end_) start_ = end_ = 0;
      return line;
    }
    scan = end_;
    // SECURITY: a line never grows past the limit, so no client can make
    // the buffer hold more than one limit plus one receive.
    if (end_ - start_ > MaxLineLength) throw EReadLnMaxLineLengthExceeded();
    if (!Connected()) throw EConnClosedGracefully();

    if (!buf_) {
      cap_ = RecvBufferSize;
      buf_ = std::make_unique_for_overwrite<char[]>(cap_);
    }
    if (cap_ - end_ < RecvBufferSize) {
      if (start_ > 0) {  // move the partial line to the front
        std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
        end_ -= start_;
        scan -= start_;
        start_ = 0;
      }
      if (cap_ - end_ < RecvBufferSize) {
        std::size_t ncap = end_ + RecvBufferSize;
        auto nbuf = std::make_unique_for_overwrite<char[]>(ncap);
        std::memcpy(nbuf.get(), buf_.get(), end_);
        buf_ = std::move(nbuf);
        cap_ = ncap;
      }
    }
    std::size_t n;
    try {
      n = sock::Recv(sock_.Get(), buf_.get() + end_, RecvBufferSize);
    } catch (const ESocketError&) {
      // A receive that fails leaves nothing more to read on this connection.
      MarkLost();
      throw;
    }
    if (n == 0) {
      // The peer closed; a half-sent line can never be finished.
      MarkLost();
      throw EConnClosedGracefully();
    }
    end_ += n;
  }
}

void TTCPConnection::WriteText(std::string_view s) {
  if (s.empty()) return;
  std::lock_guard lock(writeMutex_);
  try {
    sock::SendAll(sock_.Get(), s.data(), s.size());
  } catch (const ESocketError& e) {
    if (e.ConnectionLost()) MarkLost();
    throw;
  }
}

void TTCPConnection::WriteLine(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.append(s).append("\r\n");
  WriteText(out);
}

void TTCPConnection::WriteLines(const std::vector<std::string>& lines) {
  std::string out;
  std::size_t total = 0;
  for (const auto& l : lines) total += l.size() + 2;
  out.reserve(total);
  for (const auto& l : lines) out.append(l).append("\r\n");
  WriteText(out);
}

}  // namespace orvanti::net
