// SimpleServer.h -- a listener that accepts exactly one connection (passive data connections).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "net/Socket.h"
#include "net/TCPConnection.h"

namespace orvanti::net {

class TSimpleServer {
 public:
  std::string BoundIP;
  std::uint16_t BoundPort = 0;  // 0: the system chooses
  int ListenQueue = 15;

  // Binds and listens. Raises ECouldNotBindSocket when the address and port
  // are in use, ESocketError otherwise.
  void BeginListening(bool reuseAddress);
  // The port the socket is actually bound to.
  std::uint16_t ActualPort() const { return actualPort_; }
  bool Listening() const { return static_cast<bool>(sock_); }

  // Waits for one connection, accepts it and closes the listening socket.
  // Raises ETimedOut when the wait is over or cancelled.
  std::unique_ptr<TTCPConnection> Listen(int timeoutMs, const TCancel& cancel, TSockAddr* peer);
  void Close() noexcept { sock_.Reset(); }

 private:
  TFileHandle sock_;
  std::uint16_t actualPort_ = 0;
};

}  // namespace orvanti::net
