// TCPServer.cpp -- listening, the connection limit, the session loop, dispatch and deactivation.
#include "engine/TCPServer.h"

#include <chrono>
#include <thread>

#include "net/Errors.h"
#include "net/Text.h"

namespace orvanti::engine {

// ---- sessions and commands ----

TPeerThread::TPeerThread(TTCPServer& server, std::unique_ptr<net::TTCPConnection> connection)
    : server_(server), connection_(std::move(connection)) {}

TPeerThread::~TPeerThread() = default;

void TPeerThread::WriteReply(const TRFCReply& reply) {
  if (reply.HasContent()) connection_->WriteText(reply.FormatForWire());
}

void TCommand::SendReplyNow() {
  ReplyPending = false;
  Session->WriteReply(Reply);
}

bool TCommandHandler::TryHandle(std::string_view line, TPeerThread& session, int serverReplyExceptionCode) const {
  // Match first: most rows are tried and passed over for every line.
  std::string_view params;
  if (SameText(line, Command)) {
    // the whole line is the word: no parameters
  } else if (line.size() > Command.size() && line[Command.size()] == CmdDelimiter &&
             SameText(line.substr(0, Command.size()), Command)) {
    params = line.substr(Command.size() + 1);
  } else {
    return false;
  }
  TCommand cmd;
  cmd.ParamText = std::string(params);
  cmd.Line = std::string(line);
  cmd.Handler = this;
  cmd.Session = &session;
  if (ParseParams) {
    std::string_view p = cmd.ParamText;
    std::size_t i = 0;
    while (i < p.size()) {
      while (i < p.size() && p[i] == ParamDelimiter) ++i;
      std::size_t j = i;
      while (j < p.size() && p[j] != ParamDelimiter) ++j;
      if (j > i) cmd.ParamList.emplace_back(p.substr(i, j - i));
      i = j;
    }
  }
  cmd.ReplyPending = true;
  cmd.Reply = ReplyNormal;

  // A row with Disconnect closes the connection however the command ended.
  struct DisconnectAfter {
    bool on;
    TPeerThread& s;
    ~DisconnectAfter() {
      if (on) s.Connection().Disconnect();
    }
  } disconnectAfter{Disconnect, session};

  try {
    if (OnCommand) OnCommand(cmd);
  } catch (const std::exception& e) {
    if (!cmd.ReplyPending) throw;
    int code = ReplyExceptionCode > 0 ? ReplyExceptionCode : serverReplyExceptionCode;
    if (code <= 0) throw;
    cmd.Reply.SetCodeAndText(code, e.what());
    cmd.SendReplyNow();
    return true;
  }
  if (cmd.ReplyPending) cmd.SendReplyNow();
  return true;
}

// ---- the server ----

TTCPServer::TTCPServer() = default;

TTCPServer::~TTCPServer() { DeactivateForDestruction(); }

void TTCPServer::DeactivateForDestruction() noexcept {
  // Sessions read the server's settings: they must all be gone first.
  for (int attempt = 0; attempt < 100 && (active_ || SessionCount() > 0); ++attempt) {
    try {
      Deactivate();
    } catch (const std::exception&) {
      // Sessions still ending; try again, the server cannot be freed under them.
    }
  }
}

std::unique_ptr<TPeerThread> TTCPServer::CreateSession(std::unique_ptr<net::TTCPConnection> connection) {
  return std::make_unique<TPeerThread>(*this, std::move(connection));
}

std::uint16_t TTCPServer::BoundPort(std::size_t binding) const {
  return binding < listeners_.size() ? listeners_[binding]->Port : 0;
}

std::size_t TTCPServer::SessionCount() const {
  std::lock_guard lock(sessionsMutex_);
  return liveSessions_;
}

void TTCPServer::SetActive(bool value) {
  if (value == active_) return;
  if (value)
    Activate();
  else
    Deactivate();
}

void TTCPServer::Activate() {
  if (!tableBuilt_) {
    InitializeCommandHandlers();
    tableBuilt_ = true;
  }
  if (Bindings.empty()) Bindings.push_back({"", static_cast<std::uint16_t>(DefaultPort)});

  std::vector<std::unique_ptr<TListener>> made;
  for (const TBinding& b : Bindings) {
    auto l = std::make_unique<TListener>();
    l->Socket = net::sock::CreateTcpSocket();
    // On Linux address reuse only lets a port in TIME_WAIT be bound again;
    // two listeners on one port are still refused.
    if (ReuseSocket != TReuseSocket::rsFalse) net::sock::SetReuseAddress(l->Socket.Get(), true);
    net::sock::Bind(l->Socket.Get(), b.IP, b.Port);
    net::sock::Listen(l->Socket.Get(), ListenQueue);
    net::sock::SetNonBlocking(l->Socket.Get());
    l->Port = net::sock::LocalAddress(l->Socket.Get()).Port;
    made.push_back(std::move(l));
  }
  listeners_ = std::move(made);
  for (auto& l : listeners_) {
    TListener* raw = l.get();
    raw->Thread.Start([this, raw] { ListenLoop(*raw); });
  }
  active_ = true;
}

void TTCPServer::ListenLoop(TListener& listener) {
  const net::TCancel cancel{&listener.Stop, -1};
  while (!listener.Stop.load()) {
    try {
      if (net::sock::WaitReadable(listener.Socket.Get(), -1, cancel, 100) != net::TWaitResult::Ready) continue;
      // Take every pending client at once, so a burst never overflows the
      // small listen queue while this thread waits for its next turn.
      for (int i = 0; i < 256 && !listener.Stop.load(); ++i) {
        net::TFileHandle client = net::sock::Accept(listener.Socket.Get());
        if (!client) break;
        StartSession(std::move(client));
      }
    } catch (const std::exception&) {
      // A failed accept discards the half-made session; keep listening.
    }
  }
}

void TTCPServer::StartSession(net::TFileHandle client) {
  auto connection = std::make_unique<net::TTCPConnection>(std::move(client));
  std::unique_ptr<TPeerThread> session = CreateSession(std::move(connection));
  {
    std::unique_lock lock(sessionsMutex_);
    if (MaxConnections > 0 && liveSessions_ >= static_cast<std::size_t>(MaxConnections)) {
      lock.unlock();
      try {
        session->WriteReply(MaxConnectionReply);
      } catch (const net::ENetException&) {
        // The refused client may already be gone; it is closed either way.
      }
      return;  // the session is discarded without ever running
    }
    sessions_.insert(session.get());
    ++liveSessions_;
  }
  TPeerThread* raw = session.release();
  try {
    net::TNativeThread::StartDetached([this, raw] { RunSession(raw); });
  } catch (const std::exception&) {
    std::lock_guard lock(sessionsMutex_);
    sessions_.erase(raw);
    --liveSessions_;
    delete raw;
  }
}

void TTCPServer::GreetSession(TPeerThread& session) {
  try {
    session.WriteReply(Greeting);
  } catch (const net::ENetException&) {
    // A client gone before the greeting ends like any other.
  }
}

bool TTCPServer::ServeLine(TPeerThread& session, const std::function<void(std::string&)>& beforeDispatch) {
  net::TTCPConnection& conn = session.Connection();
  try {
    std::string line = conn.ReadLine();
    if (beforeDispatch) beforeDispatch(line);
    if (!line.empty()) DispatchLine(line, session);
  } catch (const net::ESocketError& e) {
    if (e.ConnectionLost()) conn.Disconnect();
  } catch (const net::EConnClosedGracefully&) {
    // The peer closed; the caller's loop sees the connection gone.
  } catch (const net::EClosedSocket&) {
    // Likewise.
  } catch (const std::exception&) {
    return false;  // any other failure ends the session without a reply
  }
  return true;
}

void TTCPServer::RunSession(TPeerThread* session) {
  GreetSession(*session);
  while (!session->Terminated() && session->Connection().Connected())
    if (!ServeLine(*session)) break;

  if (OnDisconnect) {
    try {
      OnDisconnect(*session);
    } catch (const std::exception&) {
      // The session ends whatever the handler did.
    }
  }
  session->Terminate();
  {
    std::lock_guard lock(sessionsMutex_);
    sessions_.erase(session);
  }
  delete session;  // releases the data channel, then closes the socket
  std::lock_guard lock(sessionsMutex_);
  --liveSessions_;  // the last touch of the server by this thread
}

void TTCPServer::DispatchLine(std::string_view line, TPeerThread& session) {
  for (const TCommandHandler& row : CommandHandlers)
    if (row.TryHandle(line, session, ReplyExceptionCode)) return;
  session.WriteReply(ReplyUnknownCommand);
}

void TTCPServer::Deactivate() {
  for (auto& l : listeners_) {
    l->Stop.store(true);
    l->Thread.Join();
    l->Socket.Reset();
  }
  listeners_.clear();

  {
    std::lock_guard lock(sessionsMutex_);
    for (TPeerThread* s : sessions_) {
      s->Terminate();
      s->Connection().Disconnect();  // wakes the session's blocking read
    }
  }
  const int steps = TerminateWaitTime / 250;
  for (int i = 0; i < steps; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    if (SessionCount() == 0) break;
  }
  if (SessionCount() != 0) throw net::ETerminateThreadTimeout();
  active_ = false;
}

}  // namespace orvanti::engine
