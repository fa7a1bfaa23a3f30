// TCPClient.cpp -- the outgoing connection of active data transfers.
#include "net/TCPClient.h"

#include <cerrno>

#include "net/Errors.h"

namespace orvanti::net {

std::unique_ptr<TTCPConnection> TTCPClient::Connect(int timeoutMs, const TCancel& cancel) {
  if (BoundPort != 0) {
    TFileHandle s = sock::CreateTcpSocket();
    bool bound = false;
    try {
      sock::SetReuseAddress(s.Get(), true);
      sock::Bind(s.Get(), "", BoundPort);
      bound = true;
      sock::Connect(s.Get(), Host, Port, timeoutMs, cancel);
      return std::make_unique<TTCPConnection>(std::move(s));
    } catch (const ESocketError& e) {
      // The same connection from the fixed port may still linger in
      // TIME_WAIT; any other failure is the client's and is reported.
      if (bound && e.LastError() != EADDRNOTAVAIL && e.LastError() != EADDRINUSE) throw;
    } catch (const ECouldNotBindSocket&) {
      // The fixed data port is taken or not permitted: let the system choose.
    }
  }
  TFileHandle s = sock::CreateTcpSocket();
  sock::Connect(s.Get(), Host, Port, timeoutMs, cancel);
  return std::make_unique<TTCPConnection>(std::move(s));
}

}  // namespace orvanti::net
