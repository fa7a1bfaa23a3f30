// TCPClient.cpp -- the outgoing connection of active data transfers.
#include "net/TCPClient.h"

#include "net/Errors.h"

namespace orvanti::net {

std::unique_ptr<TTCPConnection> TTCPClient::Connect(int timeoutMs, const TCancel& cancel) {
  TFileHandle s = sock::CreateTcpSocket();
  if (BoundPort != 0) {
    try {
      sock::SetReuseAddress(s.Get(), true);
      sock::Bind(s.Get(), "", BoundPort);
    } catch (const ENetException&) {
      // The fixed data port is taken or not permitted: let the system choose.
      s = sock::CreateTcpSocket();
    }
  }
  sock::Connect(s.Get(), Host, Port, timeoutMs, cancel);
  return std::make_unique<TTCPConnection>(std::move(s));
}

}  // namespace orvanti::net
