// FTPServer.cpp -- the FTP engine: command table, login, the commands, the data channel and transfers.
#include "engine/FTPServer.h"

#include <cerrno>
#include <chrono>
#include <ctime>
#include <random>

#include "engine/FTPPath.h"
#include "engine/FTPReplies.h"
#include "net/Text.h"

namespace orvanti::engine {

using namespace replies;

namespace {

// How long StartTransfer waits for the client to reach a passive listener, or for an active
// connect to succeed: 60 s, unless the session ends first.
constexpr int kDataConnectTimeoutMs = 60000;
// The read buffer for stream payloads that have no OS file handle: a 1 MiB stream goes out in four
// reads of 256 KiB.
constexpr std::size_t kSendChunk = 256 * 1024;
// Uploads: the receive buffer stays small enough to be cache-warm when it is copied on
// into the page cache, and the socket wakes the worker only once this much has arrived
// (or the client closed), so a fast sender costs fewer wake-ups and system calls.
constexpr std::size_t kReceiveChunk = 512 * 1024;
constexpr int kReceiveLowWater = 256 * 1024;

// The word DispatchLine rewrites Telnet-prefixed ABOR lines to; it is also registered as a row of
// its own so that the normal lookup finds it.
const char* const kTelnetAbor = "\xFF\xF4\xFF\xFF" "ABOR";

// LoginGate uses this to let either spelling of ABOR through while a transfer runs.
bool IsAborWord(std::string_view word) { return SameText(word, "ABOR") || SameText(word, kTelnetAbor); }

// localtime_r fills a caller-owned tm, so sessions running on separate threads do not share the C
// library's static result.
int CurrentLocalYear() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return tm.tm_year + 1900;
}

}  // namespace

// Replaces only the first "%s"; a format without one comes back unchanged. FormatText(kTypeSet,
// "A") gives "Type set to A.".
std::string FormatText(const char* format, std::string_view value) {
  std::string s(format);
  auto p = s.find("%s");
  if (p != std::string::npos) s.replace(p, 2, value);
  return s;
}

// Drops each leading word that starts with '-', together with the blanks after it: "-a  dir"
// becomes "dir", a lone "-la" with no blank becomes empty, and "dir -la" comes back unchanged.
std::string StripListOptions(std::string_view argument) {
  // Clients send ls options ("LIST -la", "LIST -a dir"); they are not paths.
  while (!argument.empty() && argument[0] == '-') {
    auto blank = argument.find(' ');
    if (blank == std::string_view::npos) return {};
    argument.remove_prefix(blank + 1);
    while (!argument.empty() && argument[0] == ' ') argument.remove_prefix(1);
  }
  return std::string(argument);
}

EFTPServerNoOnListDirectory::EFTPServerNoOnListDirectory() : EFTPServerException(kNoOnListDirectory) {}

// ---- the data-connection worker ----

TDataChannelThread::TDataChannelThread(TFTPServerThread& session, bool passive, std::uint16_t localDataPort)
    : session_(session), controlConnection_(session.Connection()) {
  // A passive channel listens on the address the client reached the control connection on; an
  // active one connects out from the configured data port, and PORT later sets the host and port
  // to reach.
  if (passive) {
    listener_ = std::make_unique<net::TSimpleServer>();
    listener_->BoundIP = controlConnection_.LocalAddress().IP;
  } else {
    client_ = std::make_unique<net::TTCPClient>();
    client_->BoundPort = localDataPort;
  }
}

// The thread is stopped and joined before the members it uses are destroyed.
TDataChannelThread::~TDataChannelThread() {
  Terminate();
  WaitFor();
}

// Taken under Lock because the worker reads both replies in EndTransfer on its own thread, while
// ABOR may replace them from the session thread.
void TDataChannelThread::SetReplies(const TRFCReply& done, const TRFCReply& fail) {
  std::lock_guard lock(Lock());
  doneReply_ = done;
  failReply_ = fail;
}

// Closing the socket makes a send or receive blocked in the worker return with an error; before a
// connection exists this does nothing.
void TDataChannelThread::CutDataConnection() noexcept {
  std::lock_guard lock(Lock());
  if (data_) data_->Disconnect();
}

// After this, EndTransfer writes nothing to the control connection; CloseDataChannel sets it so
// that a channel torn down by a new PORT, PASV or the end of the session adds no stray reply.
void TDataChannelThread::DropFinalReply() noexcept {
  std::lock_guard lock(Lock());
  dropFinalReply_ = true;
}

// Runs on the session thread and blocks until the data connection exists, then hands it to the
// worker. When connecting fails, the fail reply is written here and the exception rethrown, and
// the worker never starts.
void TDataChannelThread::StartTransfer(TDataDirection direction) {
  Direction = direction;
  // The wait ends early when the session ends: the server stopping sets the
  // session's stop flag, and a client that leaves hangs up the control socket.
  const net::TCancel cancel{&session_.StopFlag(), controlConnection_.Handle()};
  std::unique_ptr<net::TTCPConnection> conn;
  try {
    try {
      if (listener_) {
        net::TSockAddr peer;
        conn = listener_->Listen(kDataConnectTimeoutMs, cancel, &peer);
        // SECURITY: reject data connections from a host other than the
        // client's own, so no third party can steal the transfer.
        if (!net::sock::SameIPv4(peer.IP, controlConnection_.PeerAddress().IP)) {
          // The unwanted connection is closed before the refusal is thrown.
          conn.reset();
          throw net::ESocketError(ECONNREFUSED, net::SocketErrorText(ECONNREFUSED));
        }
      } else {
        // Reaches the host and port that CommandPORT set on the client.
        conn = client_->Connect(kDataConnectTimeoutMs, cancel);
      }
    } catch (const net::ETimedOut&) {
      // Not a reason to end the session: report it as the socket failure it is.
      throw net::ESocketError(ETIMEDOUT, net::SocketErrorText(ETIMEDOUT));
    }
  } catch (const std::exception&) {
    TRFCReply fail;
    {
      std::lock_guard lock(Lock());
      fail = failReply_;
    }
    try {
      session_.WriteReply(fail);
    } catch (const std::exception&) {
      // The control connection is gone too; the original failure matters more.
    }
    // Rethrows after the client already has the fail reply, so the caller also sees the transfer
    // fail.
    throw;
  }
  {
    std::lock_guard lock(Lock());
    data_ = std::move(conn);
    // Set together with data_, so FinishUnrunTransfer can tell a worker that was started from one
    // that already reached Run.
    runPending_ = true;
  }
  // Starts the worker thread, which runs Run.
  Start();
}

// A stream is sent from its Position to its Size: with Size 1000 after REST 400, 600 bytes go out.
// A text payload goes out whole; an empty payload sends nothing.
void TDataChannelThread::SendPayload(net::TTCPConnection& data) {
  if (auto* stream = std::get_if<TStreamPtr>(&Payload)) {
    TStream& s = **stream;
    const std::int64_t size = s.Size();
    const std::int64_t pos = s.Position();
    // A position past the end (REST beyond the file size) fails the transfer instead of producing
    // a negative count.
    if (pos > size) throw net::ENoDataToRead();
    std::int64_t left = size - pos;
    if (s.Handle() >= 0) {
      // Straight from the page cache to the socket.
      if (net::sock::SendFile(data.Handle(), s.Handle(), pos, left) < left) throw net::ENoDataToRead();
      return;
    }
    // The buffer is left uninitialized, since every byte is written by Read before it is sent.
    auto buf = std::make_unique_for_overwrite<char[]>(kSendChunk);
    while (left > 0) {
      std::size_t want = left < static_cast<std::int64_t>(kSendChunk) ? static_cast<std::size_t>(left) : kSendChunk;
      std::size_t n = s.Read(buf.get(), want);
      // A read of zero bytes before the count reaches zero means the stream ended early, which
      // fails the transfer.
      if (n == 0) throw net::ENoDataToRead();
      net::sock::SendAll(data.Handle(), buf.get(), n);
      left -= static_cast<std::int64_t>(n);
    }
  } else if (auto* text = std::get_if<std::string>(&Payload)) {
    net::sock::SendAll(data.Handle(), text->data(), text->size());
  }
}

void TDataChannelThread::ReceivePayload(net::TTCPConnection& data) {
  auto* stream = std::get_if<TStreamPtr>(&Payload);
  // Without a stream payload nothing is read from the socket.
  if (!stream) return;
  TStream& s = **stream;
  // The stored file ends where the received bytes end, however the receive
  // ends (a reserved size only pre-sized it).
  struct CutAtPosition {
    TStream& s;
    ~CutAtPosition() {
      try {
        if (s.Size() > s.Position()) s.SetSize(s.Position());
      } catch (const std::exception&) {
        // Nothing more can be done for this file; the transfer already failed or ended.
      }
    }
  } cut{s};
  auto buf = std::make_unique_for_overwrite<char[]>(kReceiveChunk);
  // Set once per upload, before the first Recv.
  net::sock::SetReceiveLowWater(data.Handle(), kReceiveLowWater);
  for (;;) {
    std::size_t n = net::sock::Recv(data.Handle(), buf.get(), kReceiveChunk);
    if (n == 0) break;  // the client's orderly close ends the data
    s.Write(buf.get(), n);
  }
}

// The worker thread's entry. It takes the connection and clears runPending_ under one lock, so
// FinishUnrunTransfer will not end the same transfer a second time; any exception, including the
// socket error after CutDataConnection, ends in the fail reply.
void TDataChannelThread::Run() {
  net::TTCPConnection* data;
  {
    std::lock_guard lock(Lock());
    data = data_.get();
    runPending_ = false;
  }
  bool ok = false;
  try {
    // A missing connection is treated like a closed one.
    if (!data) throw net::EClosedSocket();
    if (Direction == dirSend)
      SendPayload(*data);
    else
      ReceivePayload(*data);
    ok = true;
  } catch (const std::exception&) {
    ok = false;  // reported to the client as the fail reply below
  }
  EndTransfer(ok);
}

// Acts only when StartTransfer handed over a connection but Run never cleared runPending_; it then
// ends the transfer with the fail reply. The test and the clear share one lock, so exactly one of
// Run and this method ends each transfer.
void TDataChannelThread::FinishUnrunTransfer() noexcept {
  {
    std::lock_guard lock(Lock());
    if (!runPending_) return;
    runPending_ = false;
  }
  try {
    EndTransfer(false);
  } catch (const std::exception&) {
    // The control connection is gone; nothing is left to tell the client.
  }
}

void TDataChannelThread::EndTransfer(bool ok) {
  Payload = std::monostate{};  // the file is closed before the client hears the end
  {
    std::lock_guard lock(Lock());
    // Closing the data socket before the reply means the client never gets the final reply while
    // the connection is still open.
    data_.reset();
  }
  // Marked stopped and the reply written under one lock: a command the
  // client sends once it has the final reply always finds the worker stopped.
  std::lock_guard lock(Lock());
  // From here on TransferRunning is false, so LoginGate lets commands through again.
  StopLocked();
  if (dropFinalReply_) return;
  const TRFCReply& reply = ok ? doneReply_ : failReply_;
  // An empty reply writes nothing.
  if (reply.HasContent()) controlConnection_.WriteText(reply.FormatForWire());
}

// ---- the session ----

TFTPServerThread::TFTPServerThread(TFTPServer& server, std::unique_ptr<net::TTCPConnection> connection)
    : TPeerThread(server, std::move(connection)) {
  // Every new session starts logged out, in "/".
  ResetSession();
}

// The data channel refers to this session and its control connection, so it is closed and joined
// first.
TFTPServerThread::~TFTPServerThread() { CloseDataChannel(); }

TFTPServer& TFTPServerThread::FTPServer() { return static_cast<TFTPServer&>(Server()); }

// Used at construction and by REIN; the data channel is left as it is. The numbers are indexes
// into SetOneLetter's letter sets: TransferType 0 is 'A' of "AI", FileStructure 0 is 'F' of "FRP",
// TransferMode 2 is 'S' of "BCS".
void TFTPServerThread::ResetSession() {
  UserKind = ukNone;
  Authenticated = false;
  ReservedSize = 0;
  CurrentDir = "/";
  TransferType = 0;
  TransferMode = 2;
  DataPortNumber = 0;
  FileStructure = 0;
  LoginName.clear();
  PassiveFlag = false;
  RestartOffset = 0;
  RenameFrom.clear();
}

// Each PORT or PASV replaces the previous channel; the configured data port is truncated to 16
// bits.
void TFTPServerThread::OpenDataChannel(bool passive) {
  CloseDataChannel();
  TFTPServer& server = FTPServer();
  DataChannel = std::make_unique<TDataChannelThread>(*this, passive, static_cast<std::uint16_t>(server.DefaultDataPort));
  // The stored exception is rethrown only to read its what() text for OnDataChannelException.
  DataChannel->OnException = [&server](std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      if (server.OnDataChannelException) server.OnDataChannelException(ex.what());
    }
  };
}

// The reply is dropped first so nothing reaches the client, the connection is cut so WaitFor
// cannot block on a stalled send or receive, then the thread is joined and the channel destroyed.
void TFTPServerThread::CloseDataChannel() noexcept {
  if (!DataChannel) return;
  DataChannel->DropFinalReply();
  DataChannel->CutDataConnection();  // never wait on a stalled client
  DataChannel->Terminate();
  DataChannel->WaitFor();
  DataChannel.reset();
}

// Unlike CloseDataChannel, the final reply is kept (ABOR has set it to 426) and the channel object
// stays.
void TFTPServerThread::AbortTransfer() noexcept {
  if (!DataChannel || DataChannel->Stopped()) return;
  DataChannel->CutDataConnection();
  DataChannel->SetStopMode(net::TStopMode::smTerminate);
  DataChannel->Terminate();
  DataChannel->WaitFor();
  // An ABOR right behind the transfer command can stop the worker before
  // its thread ever ran the transfer.
  DataChannel->FinishUnrunTransfer();
}

// LoginGate and CommandABOR rely on this to tell whether a worker is still between Start and
// EndTransfer.
bool TFTPServerThread::TransferRunning() const { return DataChannel && !DataChannel->Stopped(); }

// ---- the server ----

TFTPServer::TFTPServer() {
  // Port 21 is the standard FTP control port.
  DefaultPort = 21;
  Greeting.SetCodeAndText(kServiceReady, kFtpServerReady);
  ReplyUnknownCommand.SetCodeAndText(kSyntaxError, kUnknownCommand);
}

// Unregistering from the account store keeps its free notification from reaching a destroyed
// server.
TFTPServer::~TFTPServer() {
  DeactivateForDestruction();
  SetUserAccounts(nullptr);
}

// A null list leaves the current anonymous names unchanged; otherwise the list is copied.
void TFTPServer::SetAnonymousAccounts(const std::vector<std::string>* list) {
  if (list) anonymousAccounts_ = *list;
}

// SystemType is rewritten only while it still holds one of the two built-in texts, so a text set
// by the user survives; ftpsOther leaves it as it is.
void TFTPServer::SetEmulateSystem(TFTPSystems value) {
  if (SameText(SystemType, "Windows 9x/NT.") || SameText(SystemType, "UNIX type: L8.")) {
    if (value == ftpsDOS)
      SystemType = "Windows 9x/NT.";
    else if (value == ftpsUNIX || value == ftpsVAX)
      SystemType = "UNIX type: L8.";
  }
  emulateSystem_ = value;
}

// The old store's notification is removed before the new one is registered; the callback clears
// the pointer when the store is freed.
void TFTPServer::SetUserAccounts(accounts::TUserManager* store) {
  if (userAccounts_) userAccounts_->RemoveFreeNotification(this);
  userAccounts_ = store;
  if (store) store->AddFreeNotification(this, [this] { userAccounts_ = nullptr; });
}

std::unique_ptr<TPeerThread> TFTPServer::CreateSession(std::unique_ptr<net::TTCPConnection> connection) {
  return std::make_unique<TFTPServerThread>(*this, std::move(connection));
}

TFTPServerThread& TFTPServer::Session(TCommand& cmd) { return static_cast<TFTPServerThread&>(*cmd.Session); }

// Only a line of at least six bytes with the Telnet prefix is rewritten, and only when ABOR stands
// alone or is followed by a blank; the argument after it is kept. Any other line goes to the base
// class unchanged.
void TFTPServer::DispatchLine(std::string_view line, TPeerThread& session) {
  // Clients send IAC IP IAC DM before ABOR and the DM byte travels as urgent
  // data, so the line arrives as FF F4 FF F2 ABOR, or FF F4 FF ABOR when the
  // urgent byte was taken out of band: both are the Telnet ABOR word.
  if (line.size() >= 6 && line[0] == '\xFF' && line[1] == '\xF4' && line[2] == '\xFF') {
    std::string_view rest = line.substr(3);
    if (!rest.empty() && (rest[0] == '\xF2' || rest[0] == '\xFF')) rest.remove_prefix(1);
    if (StartsWithText(rest, "ABOR") && (rest.size() == 4 || rest[4] == ' ')) {
      // Rebuilt with kTelnetAbor so that it matches the row registered for that word.
      std::string normal = std::string(kTelnetAbor) + std::string(rest.substr(4));
      TTCPServer::DispatchLine(normal, session);
      return;
    }
  }
  TTCPServer::DispatchLine(line, session);
}

// Not logged in sets a 530 reply; while a transfer runs, every command but ABOR returns false with
// no reply set. Callers return at once on false.
bool TFTPServer::LoginGate(TCommand& cmd) {
  TFTPServerThread& s = Session(cmd);
  if (!s.Authenticated) {
    cmd.Reply.SetCodeAndText(kNotLoggedIn, kNotLoggedInText);
    return false;
  }
  // While a transfer runs only ABOR gets through; the rest is dropped unanswered.
  if (s.TransferRunning() && !IsAborWord(cmd.Handler->Command)) return false;
  return true;
}

// Each row becomes a handler; a row without a method only gets the fixed reply set in the second
// loop.
void TFTPServer::InitializeCommandHandlers() {
  using Handler = void (TFTPServer::*)(TCommand&);
  struct Row {
    const char* word;
    Handler handler;
    int exceptionCode;
  };
  // Rows that fail with a short message answer 550 with it; elsewhere a
  // failure ends the session.
  const Row rows[] = {
      {"USER", &TFTPServer::CommandUSER, 0},
      {"PASS", &TFTPServer::CommandPASS, 0},
      {"ACCT", nullptr, 0},
      {"CWD", &TFTPServer::CommandCWD, kActionNotTaken},
      {"CDUP", &TFTPServer::CommandCDUP, kActionNotTaken},
      {"SMNT", nullptr, 0},
      {"QUIT", nullptr, 0},
      {"REIN", &TFTPServer::CommandREIN, 0},
      {"PORT", &TFTPServer::CommandPORT, 0},
      {"PASV", &TFTPServer::CommandPASV, 0},
      {"TYPE", &TFTPServer::CommandTYPE, 0},
      {"STRU", &TFTPServer::CommandSTRU, 0},
      {"MODE", &TFTPServer::CommandMODE, 0},
      {"RETR", &TFTPServer::CommandRETR, kActionNotTaken},
      {"STOR", &TFTPServer::CommandSTOR, kActionNotTaken},
      {"STOU", &TFTPServer::CommandSTOR, kActionNotTaken},
      {"APPE", &TFTPServer::CommandSTOR, kActionNotTaken},
      {"ALLO", &TFTPServer::CommandALLO, 0},
      {"REST", &TFTPServer::CommandREST, 0},
      {"RNFR", &TFTPServer::CommandRNFR, 0},
      {"RNTO", &TFTPServer::CommandRNTO, kActionNotTaken},
      {"ABOR", &TFTPServer::CommandABOR, 0},
      {kTelnetAbor, &TFTPServer::CommandABOR, 0},
      {"DELE", &TFTPServer::CommandDELE, kActionNotTaken},
      {"RMD", &TFTPServer::CommandRMD, kActionNotTaken},
      {"MKD", &TFTPServer::CommandMKD, kActionNotTaken},
      {"PWD", &TFTPServer::CommandPWD, 0},
      {"LIST", &TFTPServer::CommandLIST, kActionNotTaken},
      {"NLST", &TFTPServer::CommandLIST, kActionNotTaken},
      {"SITE", &TFTPServer::CommandSITE, 0},
      {"SYST", &TFTPServer::CommandSYST, 0},
      {"STAT", &TFTPServer::CommandSTAT, kActionNotTaken},
      {"HELP", nullptr, 0},
      {"NOOP", nullptr, 0},
      {"XMKD", &TFTPServer::CommandMKD, kActionNotTaken},
      {"XRMD", &TFTPServer::CommandRMD, kActionNotTaken},
      {"XPWD", &TFTPServer::CommandPWD, 0},
      {"XCUP", &TFTPServer::CommandCDUP, kActionNotTaken},
      {"FEAT", &TFTPServer::CommandFEAT, 0},
      {"OPTS", &TFTPServer::CommandOPTS, 0},
      {"SIZE", &TFTPServer::CommandSIZE, kActionNotTaken},
  };
  for (const Row& r : rows) {
    TCommandHandler& h = CommandHandlers.Add();
    h.Command = r.word;
    h.ReplyExceptionCode = r.exceptionCode;
    if (r.handler) {
      Handler fn = r.handler;
      // The member pointer is captured by value, so one lambda shape serves every row.
      h.OnCommand = [this, fn](TCommand& cmd) { (this->*fn)(cmd); };
    }
    // CommandLIST compares cmd.Handler with this row to tell LIST (detailed lines) from NLST
    // (names only).
    if (h.Command == "LIST") ListRow = &h;
  }
  // Fixed replies of the rows without a handler.
  for (std::size_t i = 0; i < CommandHandlers.Count(); ++i) {
    TCommandHandler& h = CommandHandlers[i];
    if (h.Command == "ACCT") h.ReplyNormal.SetCodeAndText(kNotImplementedSuperfluous, FormatText(kCommandNotImplemented, "ACCT"));
    if (h.Command == "SMNT") h.ReplyNormal.SetCodeAndText(kFileActionOk, kFileActionOkText);
    if (h.Command == "QUIT") {
      h.ReplyNormal.SetCodeAndText(kGoodbye, kGoodbyeText);
      h.Disconnect = true;
    }
    if (h.Command == "HELP") {
      // A HelpReply that joins into non-empty text is sent; otherwise the default "HELP Command"
      // text.
      std::string help = JoinLines(HelpReply);
      if (!help.empty()) {
        h.ReplyNormal.NumericCode = kHelp;
        h.ReplyNormal.Text = HelpReply;
      } else {
        h.ReplyNormal.SetCodeAndText(kHelp, kHelpCommand);
      }
    }
    if (h.Command == "NOOP") h.ReplyNormal.SetCodeAndText(kOk, FormatText(kCommandSuccessful, "NOOP"));
  }
}

// ---- login ----

void TFTPServer::CommandUSER(TCommand& cmd) {
  // Clearing Authenticated means a second USER logs the session out until PASS succeeds.
  TFTPServerThread& s = Session(cmd);
  s.Authenticated = false;
  const std::string& name = cmd.ParamText;
  bool anonymous = false;
  // The anonymous names are checked only when AllowAnonymousLogin is set; otherwise every name
  // takes the named path.
  if (AllowAnonymousLogin)
    for (const std::string& a : anonymousAccounts_)
      if (SameText(a, name)) anonymous = true;
  if (anonymous) {
    s.UserKind = ukAnonymous;
    s.LoginName = name;
    cmd.Reply.SetCodeAndText(kNeedPassword, kAnonymousOk);
    return;
  }
  s.UserKind = ukNamed;
  // An empty name answers 332 and leaves LoginName as it was.
  if (name.empty()) {
    cmd.Reply.SetCodeAndText(kNeedAccount, kNeedAccountText);
  } else {
    s.LoginName = name;
    cmd.Reply.SetCodeAndText(kNeedPassword, kUserOk);
  }
}

// Anonymous: any non-empty password, and with AnonymousPassStrictCheck one containing '@' or '.',
// so "guest" fails and "a@b" passes. Named: the account store, else OnUserLogin, else 530. Without
// a preceding USER the answer is 503.
void TFTPServer::CommandPASS(TCommand& cmd) {
  TFTPServerThread& s = Session(cmd);
  const std::string& password = cmd.ParamText;
  switch (s.UserKind) {
    case ukAnonymous: {
      bool ok = !password.empty() &&
                (!AnonymousPassStrictCheck || password.find_first_of("@.") != std::string::npos);
      if (ok) {
        s.Authenticated = true;
        cmd.Reply.SetCodeAndText(kLoggedIn, kAnonymousLoggedIn);
      } else {
        // A failed anonymous login needs a new USER; a failed named one keeps ukNamed, so another
        // PASS may retry.
        s.UserKind = ukNone;
        s.Authenticated = false;
        cmd.Reply.SetCodeAndText(kNotLoggedIn, kNotLoggedInText);
      }
      break;
    }
    case ukNamed:
      if (userAccounts_) {
        s.Authenticated = userAccounts_->VerifyLogin(s.LoginName, password);
      } else if (OnUserLogin) {
        bool authenticated = false;
        OnUserLogin(s, s.LoginName, password, authenticated);
        s.Authenticated = authenticated;
      } else {
        cmd.Reply.SetCodeAndText(kNotLoggedIn, kNotLoggedInText);
        break;
      }
      if (s.Authenticated)
        cmd.Reply.SetCodeAndText(kLoggedIn, kUserLoggedIn);
      else
        cmd.Reply.SetCodeAndText(kNotLoggedIn, kNotLoggedInText);
      break;
    default:
      cmd.Reply.SetCodeAndText(kBadSequence, kLoginWithUserFirst);
      break;
  }
  // OnAfterUserLogin runs only after a successful login.
  if (s.Authenticated && OnAfterUserLogin) OnAfterUserLogin(s);
}

void TFTPServer::CommandREIN(TCommand& cmd) {
  if (!LoginGate(cmd)) return;
  Session(cmd).ResetSession();
  cmd.Reply.SetCodeAndText(kServiceReady, kServiceReadyText);
}

// ---- directory and file commands ----

void TFTPServer::CommandCWD(TCommand& cmd) {
  if (!LoginGate(cmd)) return;
  TFTPServerThread& s = Session(cmd);
  if (!OnChangeDirectory) {
    cmd.Reply.SetCodeAndText(kActionNotTaken, FormatText(kCommandNotImplemented, "CWD"));
    return;
  }
  // The DOS emulation joins paths with a backslash.
  std::string dir = CombinePath(s.CurrentDir, cmd.ParamText, emulateSystem_ == ftpsDOS ? '\\' : '/');
  OnChangeDirectory(s, dir);
  cmd.Reply.SetCodeAndText(kFileActionOk, FormatText(kCommandSuccessful, "CWD"));
  s.CurrentDir = dir;
}

void TFTPServer::CommandCDUP(TCommand& cmd) {
  if (!LoginGate(cmd)) return;
  TFTPServerThread& s = Session(cmd);
  if (!OnChangeDirectory) {
    cmd.Reply.SetCodeAndText(kActionNotTaken, FormatText(kCommandNotImplemented, "CWD"));
    return;
  }
  // A marker, not a path: the handler turns it into the parent directory.
  std::string dir = emulateSystem_ == ftpsDOS ? "..\\" : "../";
  OnChangeDirectory(s, dir);
  s.CurrentDir = dir;
  cmd.Reply.SetCodeAndText(kDirectoryStatus, FormatText(kWorkingDirectory, s.CurrentDir));
}

void TFTPServer::CommandPWD(TCommand& cmd) {
  if (!LoginGate(cmd)) return;
  cmd.Reply.SetCodeAndText(kPathCreated, FormatText(kWorkingDirectory, Session(cmd).CurrentDir));
}

void TFTPServer::CommandMKD(TCommand& cmd) {
  if (!LoginGate(cmd)) return;
  TFTPServerThread& s = Session(cmd);
  if (!OnMakeDirectory) {
    cmd.Reply.SetCodeAndText(kActionNotTaken, FormatText(kCommandNotImplemented, "MKD"));
    return;
  }
  // The reply carries the fixed text, not the created path.
  std::string dir = CombinePath(s.CurrentDir, cmd.ParamText, '/');
  OnMakeDirectory(s, dir);
  cmd.Reply.SetCodeAndText(kPathCreated, kFileActionOkText);
}

void TFTPServer::CommandRMD(TCommand& cmd) {
  if (!LoginGate(cmd)) return;
  TFTPServerThread& s = Session(cmd);
  if (!OnRemoveDirectory) {
    cmd.Reply.SetCodeAndText(kActionNotTaken, FormatText(kCommandNotImplemented, "RMD"));
    return;
  }
  std::string dir = CombinePath(s.CurrentDir, cmd.ParamText, '/');
  OnRemoveDirectory(s, dir);
  cmd.Reply.SetCodeAndText(kFileActionOk, kFileActionOkText);
}

void TFTPServer::CommandDELE(TCommand& cmd) {
  if (!LoginGate(cmd)) return;
  if (!OnDeleteFile) {
    cmd.Reply.SetCodeAndText(kActionNotTaken, kFileActionNotTaken);
    return;
  }
  // The argument goes to the handler as sent, not combined with CurrentDir.
  OnDeleteFile(Session(cmd), cmd.ParamText);
  cmd.Reply.SetCodeAndText(kFileActionOk, kFileActionOkText);
}

void TFTPServer::CommandRNFR(TCommand& cmd) {
  if (!LoginGate(cmd)) return;
  // The name is stored only when a rename handler exists; the reply is 350 either way.
  if (OnRenameFile) Session(cmd).RenameFrom = cmd.ParamText;
  cmd.Reply.SetCodeAndText(kPending, kFileActionPending);
}

void TFTPServer::CommandRNTO(TCommand& cmd) {
  if (!LoginGate(cmd)) return;
  if (!OnRenameFile) {
    cmd.Reply.SetCodeAndText(kActionNotTaken, kFileActionNotTaken);
    return;
  }
  TFTPServerThread& s = Session(cmd);
  // Passes the last name stored by RNFR, empty if none was sent in this session.
  OnRenameFile(s, s.RenameFrom, cmd.ParamText);
  cmd.Reply.SetCodeAndText(kFileActionOk, kFileActionOkText);
}

void TFTPServer::CommandSIZE(TCommand& cmd) {
  if (!LoginGate(cmd)) return;
  TFTPServerThread& s = Session(cmd);
  if (!OnGetFileSize) {
    cmd.Reply.SetCodeAndText(kActionNotTaken, FormatText(kCommandNotImplemented, "SIZE"));
    return;
  }
  std::string path = CombinePath(s.CurrentDir, cmd.ParamText, '/');
  // Starts at -1, so a handler that does not set a size gets 550; 1048576 gives "213 1048576".
  std::int64_t size = -1;
  OnGetFileSize(s, path, size);
  if (size >= 0)
    cmd.Reply.SetCodeAndText(kFileStatus, std::to_string(size));
  else
    cmd.Reply.SetCodeAndText(kActionNotTaken, kLocalError);
}

// ---- informational commands ----

void TFTPServer::CommandSITE(TCommand& cmd) {
  if (!LoginGate(cmd)) return;
  // Only "HELP" in any case lists the SITE commands; any other argument, DIRSTYLE included,
  // reports the emulated directory structure.
  if (UpperCase(cmd.ParamText) == "HELP") {
    cmd.Reply.SetCodeAndText(kHelp, kSiteHelp);
    return;
  }
  const char* style = "Other";
  if (emulateSystem_ == ftpsDOS) style = "MS-DOS";
  if (emulateSystem_ == ftpsUNIX) style = "UNIX";
  if (emulateSystem_ == ftpsVAX) style = "VAX/VMS";
  cmd.Reply.SetCodeAndText(kHelp, FormatText(kDirectoryStructure, style));
}

void TFTPServer::CommandSYST(TCommand& cmd) {
  if (!LoginGate(cmd)) return;
  cmd.Reply.SetCodeAndText(kSystemType, SystemType);
}

// Answered without the login gate, so FEAT gets 502 even before login.
void TFTPServer::CommandFEAT(TCommand& cmd) { cmd.Reply.SetCodeAndText(kNotImplemented, kUnknownCommand); }

void TFTPServer::CommandOPTS(TCommand& cmd) {
  if (!LoginGate(cmd)) return;
  cmd.Reply.SetCodeAndText(kNotImplementedSuperfluous, FormatText(kCommandNotImplemented, "OPTS"));
}

// ---- data connection commands ----

void TFTPServer::CommandPORT(TCommand& cmd) {
  if (!LoginGate(cmd)) return;
  TFTPServerThread& s = Session(cmd);
  // h1,h2,h3,h4,p1,p2: everything after the fifth comma is p2.
  std::vector<std::string> fields;
  std::string_view rest = cmd.ParamText;
  for (int i = 0; i < 5; ++i) {
    auto comma = rest.find(',');
    fields.emplace_back(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  fields.emplace_back(rest);
  int values[6];
  for (int i = 0; i < 6; ++i) {
    auto v = ParseInt32(fields[i]);
    // SECURITY: every field is a byte; no port may wrap around.
    if (!v || *v < 0 || *v > 255) {
      cmd.Reply.SetCodeAndText(kSyntaxErrorInParams, kIllegalPort);
      return;
    }
    values[i] = *v;
  }
  std::string host = std::to_string(values[0]) + "." + std::to_string(values[1]) + "." + std::to_string(values[2]) +
                     "." + std::to_string(values[3]);
  // SECURITY: the data connection may only go to the client's own address,
  // so the server cannot be used to reach a third host (bounce attack).
  if (!net::sock::SameIPv4(host, s.Connection().PeerAddress().IP)) {
    cmd.Reply.SetCodeAndText(kSyntaxErrorInParams, kIllegalPort);
    return;
  }
  // The channel is opened only after all checks; a rejected PORT leaves the previous channel in
  // place.
  s.PassiveFlag = false;
  s.DataPortNumber = values[4] * 256 + values[5];
  s.OpenDataChannel(false);
  s.DataChannel->Client()->Host = host;
  s.DataChannel->Client()->Port = static_cast<std::uint16_t>(s.DataPortNumber);
  cmd.Reply.SetCodeAndText(kOk, FormatText(kCommandSuccessful, "PORT"));
}

void TFTPServer::CommandPASV(TCommand& cmd) {
  if (!LoginGate(cmd)) return;
  TFTPServerThread& s = Session(cmd);
  std::string ip = s.Connection().LocalAddress().IP;
  std::uint16_t port = static_cast<std::uint16_t>(DefaultDataPort);
  // OnPASV may change both the advertised address and the port that is bound.
  if (OnPASV) OnPASV(s, ip, port);
  s.OpenDataChannel(true);
  net::TSimpleServer& listener = *s.DataChannel->Listener();
  listener.BoundIP = ip;
  listener.BoundPort = port;
  try {
    try {
      listener.BeginListening(true);
    } catch (const net::ENetException&) {
      // The default data port is held by another session or is not
      // permitted to this process: let the system choose one.
      if (port != static_cast<std::uint16_t>(DefaultDataPort) || port == 0) throw;
      listener.BoundPort = 0;
      listener.BeginListening(true);
    }
  } catch (const net::ENetException&) {
    s.CloseDataChannel();
    cmd.Reply.SetCodeAndText(kCantOpenDataConn, kCantOpenDataConnText);
    return;
  }
  // When port 0 was bound, this is the port the system chose.
  const std::uint16_t bound = listener.ActualPort();
  s.DataPortNumber = bound;
  s.PassiveFlag = true;
  std::string text = ip;
  for (char& c : text)
    if (c == '.') c = ',';
  text += "," + std::to_string(bound / 256) + "," + std::to_string(bound % 256);
  cmd.Reply.SetCodeAndText(kPassive, FormatText(kEnteringPassive, text));
}

namespace {

// TYPE, STRU and MODE: one letter out of a few.
template <std::size_t N>
void SetOneLetter(TCommand& cmd, const char (&letters)[N], std::uint8_t& field, const char* format) {
  // N counts the string's terminator, hence i + 1 < N; the field gets the letter's index, so "MODE
  // s" stores 2. A parameter that is not one character answers 501; an unknown letter answers 504
  // and leaves the field as it was.
  if (cmd.ParamText.size() != 1) {
    cmd.Reply.SetCodeAndText(kSyntaxErrorInParams, kSyntaxErrorInParamsText);
    return;
  }
  const char c = AsciiUpper(cmd.ParamText[0]);
  for (std::size_t i = 0; i + 1 < N; ++i) {
    if (letters[i] == c) {
      field = static_cast<std::uint8_t>(i);
      cmd.Reply.SetCodeAndText(kOk, FormatText(format, std::string(1, c)));
      return;
    }
  }
  cmd.Reply.SetCodeAndText(kNotImplementedForParam, kNotImplementedForParamText);
}

}  // namespace

void TFTPServer::CommandTYPE(TCommand& cmd) {
  if (LoginGate(cmd)) SetOneLetter(cmd, "AI", Session(cmd).TransferType, kTypeSet);
}

void TFTPServer::CommandSTRU(TCommand& cmd) {
  if (LoginGate(cmd)) SetOneLetter(cmd, "FRP", Session(cmd).FileStructure, kStructureSet);
}

void TFTPServer::CommandMODE(TCommand& cmd) {
  if (LoginGate(cmd)) SetOneLetter(cmd, "BCS", Session(cmd).TransferMode, kModeSet);
}

void TFTPServer::CommandREST(TCommand& cmd) {
  if (!LoginGate(cmd)) return;
  // A non-numeric or negative offset becomes 0, so the next transfer starts at the beginning.
  auto v = ParseInt32(cmd.ParamText);
  // A negative offset would read or write before the start of the file.
  Session(cmd).RestartOffset = v && *v > 0 ? *v : 0;
  cmd.Reply.SetCodeAndText(kPending, kFileActionPending);
}

void TFTPServer::CommandALLO(TCommand& cmd) {
  if (!LoginGate(cmd)) return;
  TFTPServerThread& s = Session(cmd);
  // "ALLO 1000" reserves 1000 and "ALLO R 500" reserves 500; "ALLO R500" leaves the reservation as
  // it was, and an unparsable number becomes 0.
  const std::string arg = UpperCase(cmd.ParamText);
  if (arg.empty() || arg[0] != 'R') {
    s.ReservedSize = ParseInt32(arg).value_or(0);
  } else if (arg.size() >= 2 && arg[1] == ' ') {
    s.ReservedSize = ParseInt32(std::string_view(arg).substr(2)).value_or(0);
  }
  cmd.Reply.SetCodeAndText(kOk, FormatText(kCommandSuccessful, "ALLO"));
}

void TFTPServer::CommandABOR(TCommand& cmd) {
  if (!LoginGate(cmd)) return;
  TFTPServerThread& s = Session(cmd);
  // Without a running transfer ABOR answers 226 at once.
  if (!s.TransferRunning()) {
    cmd.Reply.SetCodeAndText(kClosingDataConn, FormatText(kCommandSuccessful, "ABOR"));
    return;
  }
  TRFCReply aborted(kTransferAborted, kDataConnClosedAbnormally);
  s.DataChannel->SetReplies(aborted, aborted);
  // AbortTransfer joins the worker, so its 426 reaches the client before ABOR's own 226.
  s.AbortTransfer();
  cmd.Reply.SetCodeAndText(kClosingDataConn, kClosingDataConnText);
}

// ---- transfers ----

bool TFTPServer::RequireDataChannel(TCommand& cmd) {
  TFTPServerThread& s = Session(cmd);
  // PORT or PASV must come first; a terminated channel counts as none.
  if (!s.DataChannel || s.DataChannel->Terminated()) {
    cmd.Reply.SetCodeAndText(kCantOpenDataConn, kCantOpenDataConnText);
    return false;
  }
  return true;
}

void TFTPServer::RunTransfer(TCommand& cmd, TDataChannelThread::TPayload payload, int preliminaryCode,
                             TDataDirection dir) {
  TDataChannelThread& channel = *Session(cmd).DataChannel;
  channel.Payload = std::move(payload);
  channel.SetReplies(TRFCReply(kClosingDataConn, kClosingDataConnText),
                     TRFCReply(kTransferAborted, kDataConnClosedAbnormally));
  cmd.Reply.SetCodeAndText(preliminaryCode, kAboutToOpenDataConn);
  // The preliminary reply goes out before StartTransfer waits for the data connection.
  cmd.SendReplyNow();
  channel.StartTransfer(dir);
}

void TFTPServer::CommandRETR(TCommand& cmd) {
  if (!LoginGate(cmd)) return;
  TFTPServerThread& s = Session(cmd);
  std::string name = CombinePath(s.CurrentDir, cmd.ParamText, '/');
  if (!OnRetrieveFile) {
    cmd.Reply.SetCodeAndText(kActionNotTaken, FormatText(kCommandNotImplemented, "RETR"));
    return;
  }
  if (!RequireDataChannel(cmd)) return;
  TStreamPtr stream;
  OnRetrieveFile(s, name, stream);
  if (!stream) {
    cmd.Reply.SetCodeAndText(kActionNotTaken, kLocalError);
    return;
  }
  stream->SetPosition(s.RestartOffset);
  // The offset is consumed, so it applies to one transfer only.
  s.RestartOffset = 0;
  RunTransfer(cmd, std::move(stream), kFileStatusOk, dirSend);
}

void TFTPServer::CommandSTOR(TCommand& cmd) {
  if (!LoginGate(cmd)) return;
  TFTPServerThread& s = Session(cmd);
  // One method serves STOR, STOU and APPE, told apart by the row's word.
  const std::string word = UpperCase(cmd.Handler->Command);
  const bool unique = word == "STOU";
  const bool append = word == "APPE";
  if (!OnStoreFile) {
    cmd.Reply.SetCodeAndText(kActionNotTaken, FormatText(kCommandNotImplemented, word));
    return;
  }
  if (!RequireDataChannel(cmd)) return;
  TDataChannelThread& channel = *s.DataChannel;
  if (channel.Passive() && !channel.Listener()->Listening()) {
    // A passive channel whose listener served an earlier transfer cannot
    // connect: fail it without opening (and so emptying) the file.
    RunTransfer(cmd, TDataChannelThread::TPayload{}, kFileStatusOk, dirReceive);
    return;
  }

  TStreamPtr stream;
  if (unique) {
    // STOU never replaces a file: draw names until the handler can create a new one.
    std::mt19937 rng(static_cast<unsigned>(std::chrono::system_clock::now().time_since_epoch().count()));
    std::uniform_int_distribution<int> draw(0, 191);
    // CreateNewOnly tells OnStoreFile to refuse an existing name; ResetFlag clears it however the
    // loop ends.
    s.CreateNewOnly = true;
    struct ResetFlag {
      bool& f;
      ~ResetFlag() { f = false; }
    } resetFlag{s.CreateNewOnly};
    for (int attempt = 0; attempt < 32 + 192 && !stream; ++attempt) {
      int n = attempt < 32 ? draw(rng) : attempt - 32;
      OnStoreFile(s, CombinePath(s.CurrentDir, "Tmp" + std::to_string(n), '/'), false, stream);
    }
  } else {
    OnStoreFile(s, CombinePath(s.CurrentDir, cmd.ParamText, '/'), append, stream);
  }
  if (!stream) {
    cmd.Reply.SetCodeAndText(kActionNotTaken, kLocalError);
    return;
  }
  if (append) {
    // An append writes at the end of the stored file; RestartOffset is left as it is.
    stream->SetPosition(stream->Size());
  } else {
    // The reserved size only pre-sizes a fresh store; it never cuts or pads
    // stored bytes of a restarted one.
    if (s.RestartOffset == 0 && s.ReservedSize > 0) stream->SetSize(s.ReservedSize);
    stream->SetPosition(s.RestartOffset);
    s.RestartOffset = 0;
  }
  RunTransfer(cmd, std::move(stream), kFileStatusOk, dirReceive);
}

void TFTPServer::BuildListing(TFTPServerThread& session, const std::string& path, bool detailed,
                              std::string& text) {
  // Thrown before any reply is sent, so LIST and STAT answer with their row's 550.
  if (!OnListDirectory) throw EFTPServerNoOnListDirectory();
  TFTPListItems items;
  char sep = '/';
  switch (emulateSystem_) {
    case ftpsOther:
      // The custom format is used only when OnGetCustomListFormat is set; otherwise lines are raw.
      items.LineStyle = OnGetCustomListFormat ? lsCustom : lsRaw;
      break;
    case ftpsDOS:
      items.LineStyle = lsDos;
      sep = '\\';
      break;
    case ftpsUNIX:
      items.LineStyle = lsUnix;
      break;
    case ftpsVAX:
      items.LineStyle = lsVax;
      break;
  }
  if (items.LineStyle == lsCustom)
    items.CustomLineHook = [this](TFTPListItem& item, std::string& line) { OnGetCustomListFormat(*this, item, line); };
  std::string p = path;
  // An empty path becomes "/" ("\" under DOS), as does any path that does not start with the
  // separator get one appended.
  if (p.empty() || p[0] != sep) p += sep;
  OnListDirectory(session, p, items);
  const int year = CurrentLocalYear();
  // One allocation for the whole text: a UNIX line is about 56 bytes plus the names.
  std::size_t guess = text.size();
  // A detailed line is guessed at 64 bytes plus the name, a bare name at the name plus CRLF.
  for (std::size_t i = 0; i < items.Count(); ++i) guess += items[i].Name.size() + (detailed ? 64 : 2);
  text.reserve(guess);
  for (std::size_t i = 0; i < items.Count(); ++i) {
    // Each entry becomes one line ending in CRLF: the full line for LIST and STAT, the bare name
    // for NLST.
    if (detailed)
      items.AppendListingLine(text, items[i], year);
    else
      text.append(items[i].Name);
    text.append("\r\n");
  }
}

void TFTPServer::CommandLIST(TCommand& cmd) {
  if (!LoginGate(cmd)) return;
  TFTPServerThread& s = Session(cmd);
  if (!RequireDataChannel(cmd)) return;
  // Only the LIST row gives detailed lines; NLST shares this method and sends names only.
  const bool detailed = cmd.Handler == ListRow;
  std::string text;
  // Built before anything is announced: a failure is answered 550 and no
  // data connection opens.
  BuildListing(s, CombinePath(s.CurrentDir, StripListOptions(cmd.ParamText), '/'), detailed, text);
  // The finished text is moved into the payload and sent as one block.
  RunTransfer(cmd, std::move(text), kDataConnAlreadyOpen, dirSend);
}

// Needs no data channel: the listing is written on the control connection between two 211 replies,
// and STAT without an argument lists CurrentDir.
void TFTPServer::CommandSTAT(TCommand& cmd) {
  if (!LoginGate(cmd)) return;
  TFTPServerThread& s = Session(cmd);
  std::string text;
  BuildListing(s, CombinePath(s.CurrentDir, StripListOptions(cmd.ParamText), '/'), true, text);
  cmd.Reply.SetCodeAndText(kSystemStatus, kAboutToOpenDataConn);
  cmd.SendReplyNow();
  if (!text.empty()) s.Connection().WriteText(text);
  cmd.Reply.SetCodeAndText(kSystemStatus, kEndOfStatus);
  cmd.SendReplyNow();
}

}  // namespace orvanti::engine
