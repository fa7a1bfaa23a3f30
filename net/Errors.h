// Errors.h -- the failure kinds of the network layer; errno becomes them here and nowhere else.
#pragma once

#include <stdexcept>
#include <string>

namespace orvanti::net {

// Base of every failure the network layer and the engine raise.
class ENetException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A socket call failed; carries the system's error number.
class ESocketError : public ENetException {
 public:
  ESocketError(int error, const std::string& message) : ENetException(message), error_(error) {}
  int LastError() const noexcept { return error_; }
  // The peer aborted or reset the connection: the session loop closes it.
  bool ConnectionLost() const noexcept;

 private:
  int error_;
};

class ECouldNotBindSocket : public ENetException {
 public:
  ECouldNotBindSocket() : ENetException("Could not bind socket. Address and port are already in use.") {}
};

class EConnClosedGracefully : public ENetException {
 public:
  EConnClosedGracefully() : ENetException("Connection Closed Gracefully.") {}
};

class EClosedSocket : public ENetException {
 public:
  EClosedSocket() : ENetException("Disconnected.") {}
};

class EReadLnMaxLineLengthExceeded : public ENetException {
 public:
  EReadLnMaxLineLengthExceeded() : ENetException("Max line length exceeded.") {}
};

class ENoDataToRead : public ENetException {
 public:
  ENoDataToRead() : ENetException("No data to read.") {}
};

class ETerminateThreadTimeout : public ENetException {
 public:
  ETerminateThreadTimeout() : ENetException("Terminate Thread Timeout") {}
};

// A bounded wait (passive accept, connect) ran out of time or was cut off
// because its session is ending.
class ETimedOut : public ENetException {
 public:
  using ENetException::ENetException;
};

// "Socket Error # %d\r\n%s" with the error number and the system's text.
std::string SocketErrorText(int error);
// Raises the failure that matches errno value `error` for a socket call.
[[noreturn]] void RaiseSocketError(int error);

}  // namespace orvanti::net
