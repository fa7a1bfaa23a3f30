// SimpleServer.cpp -- the one-connection listener of passive data connections.
#include "net/SimpleServer.h"

#include "net/Errors.h"

namespace orvanti::net {

void TSimpleServer::BeginListening(bool reuseAddress) {
  TFileHandle s = sock::CreateTcpSocket();
  if (reuseAddress) sock::SetReuseAddress(s.Get(), true);
  sock::Bind(s.Get(), BoundIP, BoundPort);
  sock::Listen(s.Get(), ListenQueue);
  actualPort_ = sock::LocalAddress(s.Get()).Port;
  sock_ = std::move(s);
}

std::unique_ptr<TTCPConnection> TSimpleServer::Listen(int timeoutMs, const TCancel& cancel, TSockAddr* peer) {
  if (!sock_) throw EConnClosedGracefully();  // the listener of an earlier transfer is gone
  for (;;) {
    TWaitResult w = sock::WaitReadable(sock_.Get(), timeoutMs, cancel);
    if (w == TWaitResult::Timeout) {
      Close();
      throw ETimedOut("Timed out waiting for the data connection.");
    }
    if (w == TWaitResult::Cancelled) {
      Close();
      throw ETimedOut("Data connection wait cancelled.");
    }
    TFileHandle c = sock::Accept(sock_.Get(), peer);
    if (!c) continue;  // the client gave up before we accepted
    Close();           // one connection only: later attempts are refused
    return std::make_unique<TTCPConnection>(std::move(c));
  }
}

}  // namespace orvanti::net
