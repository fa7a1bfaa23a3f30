// TCPServer.h -- the multi-threaded command server: listening, sessions, the command table and dispatch.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "engine/RFCReply.h"
#include "net/Socket.h"
#include "net/TCPConnection.h"
#include "net/Thread.h"

namespace orvanti::engine {

class TTCPServer;
class TCommand;
class TCommandHandler;

// One accepted client: its connection and the thread its whole session runs on.
class TPeerThread {
 public:
  TPeerThread(TTCPServer& server, std::unique_ptr<net::TTCPConnection> connection);
  virtual ~TPeerThread();
  TPeerThread(const TPeerThread&) = delete;
  TPeerThread& operator=(const TPeerThread&) = delete;

  net::TTCPConnection& Connection() { return *connection_; }
  TTCPServer& Server() { return server_; }
  // Marks the session stopped and asks its thread to end after its clean-up.
  void Terminate() noexcept { terminated_.store(true, std::memory_order_release); }
  bool Terminated() const noexcept { return terminated_.load(std::memory_order_acquire); }
  // Set when the session must end at once (deactivation, session end);
  // bounded waits of the session watch it.
  const std::atomic<bool>& StopFlag() const noexcept { return terminated_; }

  void WriteReply(const TRFCReply& reply);

 private:
  TTCPServer& server_;
  std::unique_ptr<net::TTCPConnection> connection_;
  std::atomic<bool> terminated_{false};
};

// The record of one matched command line, handed to the row's handler.
class TCommand {
 public:
  std::string Line;
  const TCommandHandler* Handler = nullptr;
  TPeerThread* Session = nullptr;
  std::string ParamText;
  std::vector<std::string> ParamList;
  TRFCReply Reply;
  bool ReplyPending = true;

  // Sends Reply now; the dispatcher then sends nothing more for this command.
  void SendReplyNow();
};

using TCommandEvent = std::function<void(TCommand&)>;

// One row of the command table.
class TCommandHandler {
 public:
  std::string Command;
  char CmdDelimiter = ' ';
  char ParamDelimiter = ' ';
  bool ParseParams = true;
  TRFCReply ReplyNormal;
  int ReplyExceptionCode = 0;
  bool Disconnect = false;
  TCommandEvent OnCommand;

  // Runs the row for the line when it matches; false when it does not.
  bool TryHandle(std::string_view line, TPeerThread& session, int serverReplyExceptionCode) const;
};

// The ordered rows; a row's address never changes once added.
class TCommandHandlers {
 public:
  TCommandHandler& Add() { return rows_.emplace_back(); }
  std::size_t Count() const { return rows_.size(); }
  const TCommandHandler& operator[](std::size_t i) const { return rows_[i]; }
  TCommandHandler& operator[](std::size_t i) { return rows_[i]; }
  auto begin() const { return rows_.begin(); }
  auto end() const { return rows_.end(); }

 private:
  std::deque<TCommandHandler> rows_;
};

enum class TReuseSocket { rsOSDependent, rsTrue, rsFalse };

struct TBinding {
  std::string IP;  // empty: every local IPv4 address
  std::uint16_t Port = 0;
};

class TTCPServer {
 public:
  TTCPServer();
  virtual ~TTCPServer();
  TTCPServer(const TTCPServer&) = delete;
  TTCPServer& operator=(const TTCPServer&) = delete;

  // Settings; written before activation, read by every thread afterwards.
  std::vector<TBinding> Bindings;
  int DefaultPort = 0;
  int ListenQueue = 15;
  TReuseSocket ReuseSocket = TReuseSocket::rsOSDependent;
  int MaxConnections = 0;
  TRFCReply MaxConnectionReply;
  TRFCReply Greeting;
  int TerminateWaitTime = 5000;
  TRFCReply ReplyUnknownCommand;
  int ReplyExceptionCode = 0;
  TCommandHandlers CommandHandlers;
  std::function<void(TPeerThread& AThread)> OnDisconnect;

  bool Active() const { return active_; }
  // Activation and deactivation run on the caller's thread and block it.
  void SetActive(bool value);
  // The port a binding is really listening on (useful with port 0).
  std::uint16_t BoundPort(std::size_t binding = 0) const;
  std::size_t SessionCount() const;

  // Runs a non-empty line through the rows in order.
  virtual void DispatchLine(std::string_view line, TPeerThread& session);

  // The steps of a session's life on its own thread: the greeting, then one
  // line read and dispatched per ServeLine until it returns false or the
  // session is terminated or disconnected. A peer's close or a lost connection
  // only marks the connection gone; any other failure returns false. beforeDispatch
  // (when set) sees every line read, empty ones too, and may change it.
  void GreetSession(TPeerThread& session);
  bool ServeLine(TPeerThread& session, const std::function<void(std::string&)>& beforeDispatch = {});

 protected:
  // Adds the rows; called once, at the first activation.
  virtual void InitializeCommandHandlers() {}
  virtual std::unique_ptr<TPeerThread> CreateSession(std::unique_ptr<net::TTCPConnection> connection);
  // Ends every session; a destructor of a subclass calls it before freeing
  // what the sessions read.
  void DeactivateForDestruction() noexcept;

 private:
  struct TListener {
    net::TFileHandle Socket;
    std::uint16_t Port = 0;
    std::atomic<bool> Stop{false};
    net::TNativeThread Thread;
  };

  void Activate();
  void Deactivate();
  void ListenLoop(TListener& listener);
  void StartSession(net::TFileHandle client);
  void RunSession(TPeerThread* session);

  bool active_ = false;
  bool tableBuilt_ = false;
  std::vector<std::unique_ptr<TListener>> listeners_;

  // Guards sessions_ and liveSessions_ only. sessions_ holds the sessions
  // whose sockets deactivation must close; liveSessions_ counts sessions
  // from their start to the very end of their clean-up.
  mutable std::mutex sessionsMutex_;
  std::unordered_set<TPeerThread*> sessions_;
  std::size_t liveSessions_ = 0;
};

}  // namespace orvanti::engine
