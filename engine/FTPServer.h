// FTPServer.h -- the FTP protocol engine: the server component, its sessions, command table and data channel.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "accounts/UserAccounts.h"
#include "engine/FTPList.h"
#include "engine/Stream.h"
#include "engine/TCPServer.h"
#include "net/Errors.h"
#include "net/SimpleServer.h"
#include "net/TCPClient.h"
#include "net/Thread.h"

namespace orvanti::engine {

enum TFTPSystems : std::uint8_t { ftpsOther = 0, ftpsDOS = 1, ftpsUNIX = 2, ftpsVAX = 3 };
enum TUserKind : std::uint8_t { ukNone = 0, ukAnonymous = 1, ukNamed = 2 };
enum TDataDirection : std::uint8_t { dirSend = 0, dirReceive = 1 };

class EFTPServerException : public net::ENetException {
 public:
  using net::ENetException::ENetException;
};

class EFTPServerNoOnListDirectory : public EFTPServerException {
 public:
  EFTPServerNoOnListDirectory();
};

class TFTPServer;
class TFTPServerThread;

// The data-connection worker of one session: owns the endpoint, the payload
// and the two replies that end a transfer on the control connection.
class TDataChannelThread final : public net::TThread {
 public:
  // A file stream, or the text of a listing (lines ending in CR LF).
  using TPayload = std::variant<std::monostate, TStreamPtr, std::string>;

  TDataChannelThread(TFTPServerThread& session, bool passive, std::uint16_t localDataPort);
  ~TDataChannelThread() override;

  bool Passive() const { return listener_ != nullptr; }
  net::TSimpleServer* Listener() { return listener_.get(); }
  net::TTCPClient* Client() { return client_.get(); }

  // Written by the session before StartTransfer; read by the worker afterwards.
  TPayload Payload;
  void SetReplies(const TRFCReply& done, const TRFCReply& fail);
  TDataDirection Direction = dirSend;

  // Opens the data connection on the session's thread, then starts the worker.
  void StartTransfer(TDataDirection direction);
  // Cuts the data connection from the session's thread (ABOR, session end).
  void CutDataConnection() noexcept;
  // The session is ending: its control connection must not be written any more.
  void DropFinalReply() noexcept;
  // After the worker has ended: a transfer it was started for but never ran
  // (stopped before its thread woke up) gets the same end on the caller's
  // thread, so the payload is freed and the client still hears the outcome.
  void FinishUnrunTransfer() noexcept;

 protected:
  void Run() override;  // one transfer

 private:
  void SendPayload(net::TTCPConnection& data);
  void ReceivePayload(net::TTCPConnection& data);
  // Frees the payload, closes the data connection, marks the worker stopped
  // and writes the final reply.
  void EndTransfer(bool ok);

  TFTPServerThread& session_;
  net::TTCPConnection& controlConnection_;  // not owned; written only for the final reply
  std::unique_ptr<net::TSimpleServer> listener_;
  std::unique_ptr<net::TTCPClient> client_;

  // Guarded by Lock(): shared between the session thread (ABOR, session end)
  // and the worker.
  std::unique_ptr<net::TTCPConnection> data_;
  TRFCReply doneReply_;
  TRFCReply failReply_;
  bool dropFinalReply_ = false;
  bool runPending_ = false;  // started for a transfer whose run step has not begun
};

// One FTP client's state; lives on the session's own thread.
class TFTPServerThread : public TPeerThread {
 public:
  TFTPServerThread(TFTPServer& server, std::unique_ptr<net::TTCPConnection> connection);
  ~TFTPServerThread() override;

  TFTPServer& FTPServer();
  void ResetSession();

  // Session record; only this session's thread writes it.
  TUserKind UserKind = ukNone;
  bool Authenticated = false;
  std::int32_t ReservedSize = 0;
  std::string CurrentDir = "/";
  std::uint8_t TransferType = 0;
  std::uint8_t TransferMode = 2;
  std::int32_t DataPortNumber = 0;
  std::uint8_t FileStructure = 0;
  std::unique_ptr<TDataChannelThread> DataChannel;
  std::string LoginName;
  bool PassiveFlag = false;
  std::int32_t RestartOffset = 0;
  std::string RenameFrom;
  // Set while STOU asks for its file: the store handler must create a new
  // file and never replace one.
  bool CreateNewOnly = false;

  void OpenDataChannel(bool passive);
  void CloseDataChannel() noexcept;
  void AbortTransfer() noexcept;
  // A transfer is running on the data channel.
  bool TransferRunning() const;
};

using TOnAfterUserLoginEvent = std::function<void(TFTPServerThread& ASender)>;
using TOnDirectoryEvent = std::function<void(TFTPServerThread& ASender, std::string& VDirectory)>;
using TOnGetCustomListFormat = std::function<void(TFTPServer& ASender, TFTPListItem& AItem, std::string& VText)>;
using TOnGetFileSizeEvent =
    std::function<void(TFTPServerThread& ASender, const std::string& AFilename, std::int64_t& VFileSize)>;
using TOnUserLoginEvent = std::function<void(TFTPServerThread& ASender, const std::string& AUsername,
                                             const std::string& APassword, bool& AAuthenticated)>;
using TOnListDirectoryEvent =
    std::function<void(TFTPServerThread& ASender, const std::string& APath, TFTPListItems& ADirectoryListing)>;
using TOnRenameFileEvent = std::function<void(TFTPServerThread& ASender, const std::string& ARenameFromFile,
                                              const std::string& ARenameToFile)>;
using TOnFileEvent = std::function<void(TFTPServerThread& ASender, const std::string& APathName)>;
using TOnRetrieveFileEvent =
    std::function<void(TFTPServerThread& ASender, const std::string& AFileName, TStreamPtr& VStream)>;
using TOnStoreFileEvent = std::function<void(TFTPServerThread& ASender, const std::string& AFileName, bool AAppend,
                                             TStreamPtr& VStream)>;
using TOnPASVEvent = std::function<void(TFTPServerThread& ASender, std::string& VIP, std::uint16_t& VPort)>;

class TFTPServer : public TTCPServer {
 public:
  TFTPServer();
  ~TFTPServer() override;

  // Published properties.
  bool AllowAnonymousLogin = false;
  const std::vector<std::string>& AnonymousAccounts() const { return anonymousAccounts_; }
  void SetAnonymousAccounts(const std::vector<std::string>* list);  // nullptr is ignored
  bool AnonymousPassStrictCheck = true;
  int DefaultDataPort = 20;
  TFTPSystems EmulateSystem() const { return emulateSystem_; }
  void SetEmulateSystem(TFTPSystems value);
  std::vector<std::string> HelpReply;
  accounts::TUserManager* UserAccounts() const { return userAccounts_; }
  void SetUserAccounts(accounts::TUserManager* store);
  std::string SystemType = "WIN32";

  // Events; unassigned by default.
  TOnAfterUserLoginEvent OnAfterUserLogin;
  TOnDirectoryEvent OnChangeDirectory;
  TOnGetCustomListFormat OnGetCustomListFormat;
  TOnGetFileSizeEvent OnGetFileSize;
  TOnUserLoginEvent OnUserLogin;
  TOnListDirectoryEvent OnListDirectory;
  TOnRenameFileEvent OnRenameFile;
  TOnFileEvent OnDeleteFile;
  TOnRetrieveFileEvent OnRetrieveFile;
  TOnStoreFileEvent OnStoreFile;
  TOnDirectoryEvent OnMakeDirectory;
  TOnDirectoryEvent OnRemoveDirectory;
  TOnPASVEvent OnPASV;

  // The data-channel exception handler: told the message of a failure that
  // escaped a transfer worker, on the worker's thread. It must not block.
  std::function<void(const std::string& message)> OnDataChannelException;

  // The LIST row, which the listing handler shared with NLST compares against.
  const TCommandHandler* ListRow = nullptr;

  // Appends one line per entry of the listing of path to text, each ended by CR LF.
  void BuildListing(TFTPServerThread& session, const std::string& path, bool detailed, std::string& text);

  void DispatchLine(std::string_view line, TPeerThread& session) override;

 protected:
  void InitializeCommandHandlers() override;
  std::unique_ptr<TPeerThread> CreateSession(std::unique_ptr<net::TTCPConnection> connection) override;

 private:
  friend class TDataChannelThread;
  // The login gate: false when the command must not run.
  bool LoginGate(TCommand& cmd);
  static TFTPServerThread& Session(TCommand& cmd);

  void CommandUSER(TCommand& cmd);
  void CommandPASS(TCommand& cmd);
  void CommandREIN(TCommand& cmd);
  void CommandCWD(TCommand& cmd);
  void CommandCDUP(TCommand& cmd);
  void CommandPWD(TCommand& cmd);
  void CommandMKD(TCommand& cmd);
  void CommandRMD(TCommand& cmd);
  void CommandDELE(TCommand& cmd);
  void CommandRNFR(TCommand& cmd);
  void CommandRNTO(TCommand& cmd);
  void CommandSIZE(TCommand& cmd);
  void CommandPORT(TCommand& cmd);
  void CommandPASV(TCommand& cmd);
  void CommandTYPE(TCommand& cmd);
  void CommandSTRU(TCommand& cmd);
  void CommandMODE(TCommand& cmd);
  void CommandREST(TCommand& cmd);
  void CommandALLO(TCommand& cmd);
  void CommandABOR(TCommand& cmd);
  void CommandRETR(TCommand& cmd);
  void CommandSTOR(TCommand& cmd);
  void CommandLIST(TCommand& cmd);
  void CommandSTAT(TCommand& cmd);
  void CommandSITE(TCommand& cmd);
  void CommandSYST(TCommand& cmd);
  void CommandFEAT(TCommand& cmd);
  void CommandOPTS(TCommand& cmd);

  // Reports whether the session has a channel that can carry a transfer;
  // answers 425 when it has none.
  bool RequireDataChannel(TCommand& cmd);
  void RunTransfer(TCommand& cmd, TDataChannelThread::TPayload payload, int preliminaryCode, TDataDirection dir);

  std::vector<std::string> anonymousAccounts_{"anonymous", "ftp", "guest"};
  TFTPSystems emulateSystem_ = ftpsDOS;
  accounts::TUserManager* userAccounts_ = nullptr;
};

// Replaces the first "%s" of a fixed text.
std::string FormatText(const char* format, std::string_view value);
// Drops leading "-options" of a listing argument ("-la sub" lists sub).
std::string StripListOptions(std::string_view argument);

}  // namespace orvanti::engine
