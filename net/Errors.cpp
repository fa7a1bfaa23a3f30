// Errors.cpp -- maps the system's error numbers to the network layer's failures.
#include "net/Errors.h"

#include <cerrno>
#include <cstring>

namespace orvanti::net {

bool ESocketError::ConnectionLost() const noexcept {
  // EPIPE is how Linux reports a write to a peer that is gone: the same
  // situation as a reset.
  return error_ == ECONNABORTED || error_ == ECONNRESET || error_ == EPIPE;
}

std::string SocketErrorText(int error) {
  char buf[256];
  const char* text = strerror_r(error, buf, sizeof buf);
  return "Socket Error # " + std::to_string(error) + "\r\n" + text;
}

void RaiseSocketError(int error) {
  if (error == EADDRINUSE) throw ECouldNotBindSocket();
  throw ESocketError(error, SocketErrorText(error));
}

}  // namespace orvanti::net
