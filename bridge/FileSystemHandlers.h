// FileSystemHandlers.h -- the handlers of the engine's file-system events: every disk operation of a session.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "accounts/UserAccounts.h"
#include "bridge/PathMapping.h"
#include "engine/FTPServer.h"

namespace orvanti::bridge {

// A failure the client is told about: the engine answers 550 with this short
// message, which never names a disk path.
class EFileSystemError : public engine::EFTPServerException {
 public:
  using engine::EFTPServerException::EFTPServerException;
};

// The handlers keep no state of their own: they read the account store and
// the code page mode (both set before the engine starts) and touch only what
// the event hands them, so sessions run them at the same time without a lock.
class TFileSystemHandlers {
 public:
  TFileSystemHandlers(const accounts::TUserManager& users, const std::atomic<int>& codePageMode);

  // Binds every file-system event of the engine (and OnDisconnect) to these handlers.
  void Attach(engine::TFTPServer& server);

  void FTPServer1AfterUserLogin(engine::TFTPServerThread& ASender);
  void FTPServer1ChangeDirectory(engine::TFTPServerThread& ASender, std::string& VDirectory);
  void FTPServer1ListDirectory(engine::TFTPServerThread& ASender, const std::string& APath,
                               engine::TFTPListItems& ADirectoryListing);
  void FTPServer1MakeDirectory(engine::TFTPServerThread& ASender, std::string& VDirectory);
  void FTPServer1RemoveDirectory(engine::TFTPServerThread& ASender, std::string& VDirectory);
  void FTPServer1DeleteFile(engine::TFTPServerThread& ASender, const std::string& APathName);
  void FTPServer1RenameFile(engine::TFTPServerThread& ASender, const std::string& ARenameFromFile,
                            const std::string& ARenameToFile);
  void FTPServer1RetrieveFile(engine::TFTPServerThread& ASender, const std::string& AFileName,
                              engine::TStreamPtr& VStream);
  void FTPServer1StoreFile(engine::TFTPServerThread& ASender, const std::string& AFileName, bool AAppend,
                           engine::TStreamPtr& VStream);
  void FTPServer1GetFileSize(engine::TFTPServerThread& ASender, const std::string& AFilename,
                             std::int64_t& VFileSize);
  void FTPServer1Disconnect(engine::TPeerThread& AThread);

  // The disk path of an FTP path for this session (empty: no path).
  std::string MapPath(engine::TFTPServerThread& ASender, std::string_view ftpPath) const;

 private:
  // Fails with "Permission denied." unless the session's account exists, has
  // a home directory and is granted right.
  void RequireRight(engine::TFTPServerThread& ASender, accounts::TAccountRight right) const;
  // The session's account with a home directory; fails when there is none.
  const accounts::TUserAccount& RequireAccount(engine::TFTPServerThread& ASender) const;
  // The disk path of a name as the client typed it (DELE, RNFR, RNTO):
  // absolute from the root of the user's tree, relative to the current directory.
  std::string MapClientName(engine::TFTPServerThread& ASender, std::string_view name) const;
  TCodePageMode Mode() const noexcept { return static_cast<TCodePageMode>(codePageMode_.load()); }

  const accounts::TUserManager& users_;
  const std::atomic<int>& codePageMode_;
};

}  // namespace orvanti::bridge
