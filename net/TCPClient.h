// TCPClient.h -- the outgoing connection of active data transfers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "net/Socket.h"
#include "net/TCPConnection.h"

namespace orvanti::net {

class TTCPClient {
 public:
  std::string Host;
  std::uint16_t Port = 0;
  std::uint16_t BoundPort = 0;  // local port; 0: the system chooses

  // Binds the local port (address reuse on, so consecutive transfers from
  // the same port work; the system's choice when that bind fails) and
  // connects within timeoutMs, ending early on cancel.
  std::unique_ptr<TTCPConnection> Connect(int timeoutMs, const TCancel& cancel);
};

}  // namespace orvanti::net
