// FileSystemHandlers.cpp -- the disk side of every FTP command: directories, listings, transfers, renames and sizes.
#include "bridge/FileSystemHandlers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

#include "engine/FTPPath.h"

namespace orvanti::bridge {

using accounts::TAccountRight;
using engine::TFTPServerThread;

namespace {

// Short texts for the client: none of them names a disk path.
constexpr const char* kPermissionDenied = "Permission denied.";
constexpr const char* kNoSuchDirectory = "No such directory.";
constexpr const char* kNoSuchFile = "No such file.";
constexpr const char* kNotAPlainFile = "Not a plain file.";
constexpr const char* kFileExists = "File exists.";
constexpr const char* kDirectoryNotEmpty = "Directory not empty.";
constexpr const char* kCannotCreateDirectory = "Cannot create directory.";
constexpr const char* kCannotRemoveDirectory = "Cannot remove directory.";
constexpr const char* kCannotRemoveRoot = "Cannot remove the root directory.";
constexpr const char* kCannotDeleteFile = "Cannot delete file.";
constexpr const char* kCannotRename = "Cannot rename.";

[[noreturn]] void Fail(const char* message) { throw EFileSystemError(message); }

struct TDirCloser {
  void operator()(DIR* d) const noexcept { ::closedir(d); }
};
using TDirPtr = std::unique_ptr<DIR, TDirCloser>;

// Opens a plain file without ever blocking in open() (a FIFO planted in the
// tree would otherwise hang the session), checks that it is a plain file and
// takes the advisory lock without waiting. An invalid handle on any failure.
net::TFileHandle OpenLockedFile(const std::string& path, int flags, int lockMode) {
  net::TFileHandle fd(::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK, 0644));
  if (!fd) return {};
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  // Downloads share the file; an upload excludes every other transfer of it.
  if (::flock(fd.Get(), lockMode | LOCK_NB) != 0) return {};
  const int fl = ::fcntl(fd.Get(), F_GETFL);
  if (fl < 0 || ::fcntl(fd.Get(), F_SETFL, fl & ~O_NONBLOCK) != 0) return {};
  return fd;
}

// Creates path and every missing directory above it up to the home directory
// (the first rootLength bytes of path), mode 0755 (the umask applies). Fails
// with "File exists." when path itself already exists.
void MakeDirectories(const std::string& path, std::size_t rootLength) {
  // The ends of every level below the home: "/h/a/b" gives "/h/a", "/h/a/b".
  std::vector<std::size_t> ends;
  for (std::size_t i = rootLength + 1; i < path.size(); ++i)
    if (path[i] == '/') ends.push_back(i);
  if (path.size() > rootLength && (ends.empty() || ends.back() != path.size())) ends.push_back(path.size());
  // The home directory itself (MKD /) already exists, or else is not ours to make.
  if (ends.empty()) Fail(kFileExists);
  // Walk up from the deepest level to the first one that exists or can be
  // made; a missing home directory is never created.
  std::size_t level = ends.size();
  while (level > 0) {
    const std::string prefix = path.substr(0, ends[level - 1]);
    if (::mkdir(prefix.c_str(), 0755) == 0) break;
    if (errno == EEXIST) {
      if (level == ends.size()) Fail(kFileExists);
      break;
    }
    if (errno != ENOENT) Fail(kCannotCreateDirectory);
    --level;
  }
  if (level == 0) Fail(kCannotCreateDirectory);
  for (; level < ends.size(); ++level)
    if (::mkdir(path.substr(0, ends[level]).c_str(), 0755) != 0) Fail(kCannotCreateDirectory);
}

// Local time of a modification time, in the two-second steps of the DOS form.
engine::TDateTime ListingTime(const struct stat& st) {
  std::int64_t t = st.st_mtim.tv_sec;
  t -= ((t % 2) + 2) % 2;  // down, also before 1970
  return engine::UnixToLocalDateTime(t);
}

}  // namespace

TFileSystemHandlers::TFileSystemHandlers(const accounts::TUserManager& users, const std::atomic<int>& codePageMode)
    : users_(users), codePageMode_(codePageMode) {}

void TFileSystemHandlers::Attach(engine::TFTPServer& server) {
  server.OnAfterUserLogin = [this](TFTPServerThread& s) { FTPServer1AfterUserLogin(s); };
  server.OnChangeDirectory = [this](TFTPServerThread& s, std::string& d) { FTPServer1ChangeDirectory(s, d); };
  server.OnListDirectory = [this](TFTPServerThread& s, const std::string& p, engine::TFTPListItems& l) {
    FTPServer1ListDirectory(s, p, l);
  };
  server.OnMakeDirectory = [this](TFTPServerThread& s, std::string& d) { FTPServer1MakeDirectory(s, d); };
  server.OnRemoveDirectory = [this](TFTPServerThread& s, std::string& d) { FTPServer1RemoveDirectory(s, d); };
  server.OnDeleteFile = [this](TFTPServerThread& s, const std::string& n) { FTPServer1DeleteFile(s, n); };
  server.OnRenameFile = [this](TFTPServerThread& s, const std::string& from, const std::string& to) {
    FTPServer1RenameFile(s, from, to);
  };
  server.OnRetrieveFile = [this](TFTPServerThread& s, const std::string& n, engine::TStreamPtr& v) {
    FTPServer1RetrieveFile(s, n, v);
  };
  server.OnStoreFile = [this](TFTPServerThread& s, const std::string& n, bool append, engine::TStreamPtr& v) {
    FTPServer1StoreFile(s, n, append, v);
  };
  server.OnGetFileSize = [this](TFTPServerThread& s, const std::string& n, std::int64_t& v) {
    FTPServer1GetFileSize(s, n, v);
  };
  server.OnDisconnect = [this](engine::TPeerThread& t) { FTPServer1Disconnect(t); };
}

// --- helpers -------------------------------------------------------------------

std::string TFileSystemHandlers::MapPath(TFTPServerThread& ASender, std::string_view ftpPath) const {
  return bridge::MapPath(users_, ASender.LoginName, Mode(), ftpPath);
}

const accounts::TUserAccount& TFileSystemHandlers::RequireAccount(TFTPServerThread& ASender) const {
  // SECURITY: a session without an account or without a home directory gets
  // no file operation at all.
  const accounts::TUserAccount* account = users_.Accounts().FindAccount(ASender.LoginName);
  if (account == nullptr || UserHomeDir(users_, ASender.LoginName).empty()) Fail(kPermissionDenied);
  return *account;
}

void TFileSystemHandlers::RequireRight(TFTPServerThread& ASender, TAccountRight right) const {
  // SECURITY: the account's ALLOW_* keys are enforced on every operation they name.
  if (!RequireAccount(ASender).Allows(right)) Fail(kPermissionDenied);
}

std::string TFileSystemHandlers::MapClientName(TFTPServerThread& ASender, std::string_view name) const {
  // An absolute name comes back from CombinePath unchanged; MapPath then
  // confines either kind to the home directory.
  return MapPath(ASender, engine::CombinePath(ASender.CurrentDir, name, '/'));
}

// --- the handlers ----------------------------------------------------------------

void TFileSystemHandlers::FTPServer1AfterUserLogin(TFTPServerThread& ASender) { ASender.CurrentDir = "/"; }

void TFileSystemHandlers::FTPServer1ChangeDirectory(TFTPServerThread& ASender, std::string& VDirectory) {
  std::string target = VDirectory;
  if (target == "../" || target == "..\\") target = ParentPath(ASender.CurrentDir);
  // Climbing above the root lands on the root: the current directory is never empty.
  if (target.empty()) target = "/";
  const std::string disk = MapPath(ASender, target);
  struct stat st {};
  if (disk.empty() || ::stat(disk.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) Fail(kNoSuchDirectory);
  VDirectory = std::move(target);
}

void TFileSystemHandlers::FTPServer1ListDirectory(TFTPServerThread& ASender, const std::string& APath,
                                                  engine::TFTPListItems& ADirectoryListing) {
  RequireRight(ASender, TAccountRight::List);
  const std::string disk = MapPath(ASender, APath);
  if (disk.empty()) return;
  // A missing directory (or a file) lists as empty.
  net::TFileHandle dirFd(::open(disk.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd) return;
  TDirPtr dir(::fdopendir(dirFd.Get()));
  if (!dir) return;
  const int dfd = dirFd.Release();  // closedir closes it from now on
  const TCodePageMode mode = Mode();
  // Files of one directory often share a modification time; the local-time
  // conversion is done once per distinct time.
  std::int64_t lastSecond = 0;
  engine::TDateTime lastTime = 0;
  bool haveLast = false;
  while (const dirent* entry = ::readdir(dir.get())) {
    struct stat st {};
    bool dangling = false;
    // Symbolic links are followed; stat relative to the open directory keeps
    // a large listing to one system call per entry.
    if (::fstatat(dfd, entry->d_name, &st, 0) != 0) {
      if (::fstatat(dfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
      dangling = true;
    }
    engine::TFTPListItem& item = ADirectoryListing.Add();
    item.Owner = "user";
    item.Group = "group";
    item.OwnerRights = "rwx";
    item.GroupRights = "---";
    item.OtherRights = "---";
    item.Name = ToWireName(entry->d_name, mode);
    if (!haveLast || st.st_mtim.tv_sec != lastSecond) {
      lastSecond = st.st_mtim.tv_sec;
      lastTime = ListingTime(st);
      haveLast = true;
    }
    item.ModifiedAt = lastTime;
    if (!dangling && S_ISDIR(st.st_mode)) {
      item.Kind = engine::ekDirectory;
      item.Size = 0;
    } else {
      item.Kind = engine::ekFile;
      item.Size = dangling ? 0 : static_cast<std::int64_t>(st.st_size);
    }
  }
}

void TFileSystemHandlers::FTPServer1MakeDirectory(TFTPServerThread& ASender, std::string& VDirectory) {
  RequireRight(ASender, TAccountRight::CreateDirectory);
  const std::string disk = MapPath(ASender, VDirectory);
  if (disk.empty()) Fail(kCannotCreateDirectory);
  const std::string root = StripTrailing(MapPath(ASender, "/"), "/");
  // SECURITY: every disk path that MapPath forms starts with the home directory.
  if (!disk.starts_with(root)) Fail(kCannotCreateDirectory);
  MakeDirectories(disk, root.size());
}

void TFileSystemHandlers::FTPServer1RemoveDirectory(TFTPServerThread& ASender, std::string& VDirectory) {
  RequireRight(ASender, TAccountRight::Delete);
  const std::string disk = MapPath(ASender, VDirectory);
  if (disk.empty()) Fail(kNoSuchDirectory);
  struct stat st {}, home {};
  if (::lstat(disk.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) Fail(kNoSuchDirectory);
  // SECURITY: the user's root stays, however the path spells it.
  const std::string root = MapPath(ASender, "/");
  if (::stat(root.c_str(), &home) == 0 && home.st_dev == st.st_dev && home.st_ino == st.st_ino)
    Fail(kCannotRemoveRoot);
  if (::rmdir(disk.c_str()) == 0) return;
  if (errno == ENOTEMPTY || errno == EEXIST) Fail(kDirectoryNotEmpty);
  if (errno == ENOENT || errno == ENOTDIR) Fail(kNoSuchDirectory);
  Fail(kCannotRemoveDirectory);
}

void TFileSystemHandlers::FTPServer1DeleteFile(TFTPServerThread& ASender, const std::string& APathName) {
  RequireRight(ASender, TAccountRight::Delete);
  const std::string disk = MapClientName(ASender, APathName);
  if (disk.empty()) Fail(kNoSuchFile);
  // unlink never follows a link and refuses directories.
  if (::unlink(disk.c_str()) == 0) return;
  if (errno == ENOENT || errno == ENOTDIR) Fail(kNoSuchFile);
  if (errno == EISDIR || errno == EPERM) Fail(kNotAPlainFile);
  Fail(kCannotDeleteFile);
}

void TFileSystemHandlers::FTPServer1RenameFile(TFTPServerThread& ASender, const std::string& ARenameFromFile,
                                               const std::string& ARenameToFile) {
  RequireRight(ASender, TAccountRight::Rename);
  // An RNTO without an RNFR has nothing to rename (not the current directory).
  if (IsBlank(ARenameFromFile)) Fail(kNoSuchFile);
  const std::string from = MapClientName(ASender, ARenameFromFile);
  const std::string to = MapClientName(ASender, ARenameToFile);
  if (from.empty() || to.empty()) Fail(kNoSuchFile);
  // An existing target is never replaced.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
  if (errno == ENOENT) Fail(kNoSuchFile);
  if (errno == EEXIST || errno == ENOTEMPTY) Fail(kFileExists);
  Fail(kCannotRename);
}

void TFileSystemHandlers::FTPServer1RetrieveFile(TFTPServerThread& ASender, const std::string& AFileName,
                                                 engine::TStreamPtr& VStream) {
  RequireRight(ASender, TAccountRight::Download);
  const std::string disk = MapPath(ASender, AFileName);
  if (disk.empty()) return;
  net::TFileHandle fd = OpenLockedFile(disk, O_RDONLY, LOCK_SH);
  if (!fd) return;
  VStream = std::make_unique<engine::THandleStream>(std::move(fd));
}

void TFileSystemHandlers::FTPServer1StoreFile(TFTPServerThread& ASender, const std::string& AFileName, bool AAppend,
                                              engine::TStreamPtr& VStream) {
  RequireRight(ASender, TAccountRight::Upload);
  const std::string disk = MapPath(ASender, AFileName);
  if (disk.empty()) return;
  if (AAppend) {
    // APPE never creates the file.
    net::TFileHandle fd = OpenLockedFile(disk, O_WRONLY, LOCK_EX);
    if (fd) VStream = std::make_unique<engine::THandleStream>(std::move(fd));
    return;
  }
  // STOU asks for a new file only: never reuse an existing one.
  const int flags = O_RDWR | O_CREAT | (ASender.CreateNewOnly ? O_EXCL : 0);
  net::TFileHandle fd = OpenLockedFile(disk, flags, LOCK_EX);
  if (!fd) return;
  // Emptied only once the lock is held, so a running download never loses its
  // file; a pending restart offset keeps the bytes already stored.
  // A file that is already empty is left alone: on ext4 a truncate marks the file to be
  // flushed to disk when it is closed, which would hold the 226 back until a large upload
  // has been written out.
  if (ASender.RestartOffset <= 0) {
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0) return;
    if (st.st_size > 0 && ::ftruncate(fd.Get(), 0) != 0) return;
  }
  VStream = std::make_unique<engine::THandleStream>(std::move(fd));
}

void TFileSystemHandlers::FTPServer1GetFileSize(TFTPServerThread& ASender, const std::string& AFilename,
                                                std::int64_t& VFileSize) {
  const std::string disk = MapPath(ASender, AFilename);
  struct stat st {};
  if (disk.empty() || ::stat(disk.c_str(), &st) != 0) Fail(kNoSuchFile);
  if (!S_ISREG(st.st_mode)) Fail(kNotAPlainFile);
  VFileSize = GetFileSize64(disk);
  if (VFileSize < 0) Fail(kNoSuchFile);
}

void TFileSystemHandlers::FTPServer1Disconnect(engine::TPeerThread& AThread) { AThread.Terminate(); }

}  // namespace orvanti::bridge
