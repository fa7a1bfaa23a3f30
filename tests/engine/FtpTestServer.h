// FtpTestServer.h -- the loopback FTP engine with in-memory event handlers that the wire tests share.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "accounts/UserAccounts.h"
#include "engine/FTPList.h"
#include "engine/FTPServer.h"
#include "engine/Stream.h"
#include "tests/engine/RawFtpClient.h"

namespace orvanti::test {

// Files the test handlers serve, keyed by the path the engine resolved.
// Written by session and transfer threads, read by the test: every access locks.
class TMemoryFiles {
 public:
  void Put(const std::string& name, std::string data) {
    std::lock_guard lock(mutex_);
    files_[name] = std::move(data);
  }
  std::optional<std::string> Get(const std::string& name) const {
    std::lock_guard lock(mutex_);
    auto it = files_.find(name);
    if (it == files_.end()) return std::nullopt;
    return it->second;
  }
  std::vector<std::string> Names() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (const auto& kv : files_) names.push_back(kv.first);
    return names;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> files_;
};

// The stream an upload writes into: it starts with the file's present bytes
// (as a file opened without truncation) and puts its final bytes back when
// the engine frees it, which happens before the transfer's final reply.
class TStoreStream final : public engine::TStream {
 public:
  TStoreStream(TMemoryFiles& files, std::string name, std::string initial, std::atomic<std::int64_t>& largestSize)
      : files_(files), name_(std::move(name)), data_(std::move(initial)), largestSize_(largestSize) {}
  ~TStoreStream() override { files_.Put(name_, data_.Data()); }
  std::int64_t Size() override { return data_.Size(); }
  void SetSize(std::int64_t size) override {
    if (size > largestSize_.load()) largestSize_.store(size);
    data_.SetSize(size);
  }
  std::int64_t Position() override { return data_.Position(); }
  void SetPosition(std::int64_t pos) override { data_.SetPosition(pos); }
  std::size_t Read(char* buf, std::size_t n) override { return data_.Read(buf, n); }
  void Write(const char* buf, std::size_t n) override { data_.Write(buf, n); }

 private:
  TMemoryFiles& files_;
  std::string name_;
  engine::TMemoryStream data_;
  std::atomic<std::int64_t>& largestSize_;
};

// A download that trickles: each read sleeps a little and hands out a small
// chunk, so a transfer stays running long enough to be aborted or cut.
class TSlowStream final : public engine::TStream {
 public:
  static constexpr std::int64_t kSize = 64 * 1024 * 1024;
  std::int64_t Size() override { return kSize; }
  void SetSize(std::int64_t) override {}
  std::int64_t Position() override { return pos_; }
  void SetPosition(std::int64_t pos) override { pos_ = pos; }
  std::size_t Read(char* buf, std::size_t n) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    n = std::min<std::size_t>(n, 4096);
    if (pos_ + static_cast<std::int64_t>(n) > kSize) n = static_cast<std::size_t>(kSize - pos_);
    std::fill(buf, buf + n, 'z');
    pos_ += static_cast<std::int64_t>(n);
    return n;
  }
  void Write(const char*, std::size_t) override {}

 private:
  std::int64_t pos_ = 0;
};

// Bytes 0..255 over and over, with CR, LF and NUL among them: any
// conversion or cut on the way shows.
inline std::string BinaryPayload(std::size_t size, unsigned seed = 7) {
  std::string s(size, '\0');
  unsigned x = seed;
  for (std::size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(i % 3 == 0 ? (x >> 16) & 0xFF : i & 0xFF);
  }
  return s;
}

// Polls a condition every 10 ms for at most timeoutMs.
template <typename F>
bool Eventually(F condition, int timeoutMs = kWaitMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

inline constexpr const char* kNoopReply = "200 NOOP Command successful.\r\n";
inline constexpr const char* kNotLoggedIn = "530 Not logged in.\r\n";
inline constexpr const char* kUnknown = "500 Syntax error, command unrecognized.\r\n";
inline constexpr const char* kOpening150 = "150 File status okay; about to open data connection.\r\n";
inline constexpr const char* kOpening125 = "125 File status okay; about to open data connection.\r\n";
inline constexpr const char* kClosing226 = "226 Closing data connection.\r\n";
inline constexpr const char* kAborted426 = "426 Data connection closed abnormally.\r\n";
inline constexpr const char* kNoChannel425 = "425 Can't open data connection.\r\n";

// A server on 127.0.0.1 with a system-chosen port, one account
// ("alice"/"secret") and handlers over TMemoryFiles that log every event.
// Tests change settings or handlers before the first Port() or Login(),
// which activate the server.
class FtpServerTest : public ::testing::Test {
 protected:
  FtpServerTest() {
    accounts::TUserAccount& a = users.Accounts().Add();
    a.UserName = "alice";
    a.Password = "secret";
    a.Attributes = {"0", "/home/alice"};
    accounts::TUserAccount& d = users.Accounts().Add();
    d.UserName = "dora";
    d.Password = "secret";
    d.Attributes = {"1", "/home/dora"};  // disabled

    server.Bindings = {{"127.0.0.1", 0}};
    // Ports of the system's choice: parallel test runs never fight over port 20.
    server.DefaultDataPort = 0;
    server.SetEmulateSystem(engine::ftpsUNIX);
    server.SetUserAccounts(&users);
    server.OnDisconnect = [this](engine::TPeerThread&) { ++disconnects; };
    InstallHandlers();
  }

  ~FtpServerTest() override {
    try {
      server.SetActive(false);
    } catch (const std::exception&) {
      // The server's destructor makes the last attempt.
    }
  }

  void InstallHandlers() {
    using engine::TFTPServerThread;
    server.OnAfterUserLogin = [this](TFTPServerThread& s) {
      Log("after " + s.LoginName);
      s.CurrentDir = "/";
    };
    server.OnChangeDirectory = [this](TFTPServerThread&, std::string& dir) {
      Log("cd " + dir);
      MaybeFail();
      if (dir == "../") dir = "/up";  // the handler decides where a CDUP lands
    };
    server.OnMakeDirectory = [this](TFTPServerThread&, std::string& dir) {
      Log("mkd " + dir);
      MaybeFail();
      dir = "/ignored";
    };
    server.OnRemoveDirectory = [this](TFTPServerThread&, std::string& dir) {
      Log("rmd " + dir);
      MaybeFail();
    };
    server.OnDeleteFile = [this](TFTPServerThread&, const std::string& name) {
      Log("dele " + name);
      MaybeFail();
    };
    server.OnRenameFile = [this](TFTPServerThread&, const std::string& from, const std::string& to) {
      Log("ren " + from + ">" + to);
      MaybeFail();
    };
    server.OnGetFileSize = [this](TFTPServerThread& s, const std::string& name, std::int64_t& size) {
      // The session's transfer settings ride along, so REST and ALLO show.
      Log("size " + name + " rest=" + std::to_string(s.RestartOffset) + " allo=" + std::to_string(s.ReservedSize));
      MaybeFail();
      if (auto f = files.Get(name)) size = static_cast<std::int64_t>(f->size());
    };
    server.OnRetrieveFile = [this](TFTPServerThread&, const std::string& name, engine::TStreamPtr& stream) {
      Log("retr " + name);
      MaybeFail();
      if (name == "/slow")
        stream = std::make_unique<TSlowStream>();
      else if (auto f = files.Get(name))
        stream = std::make_unique<engine::TMemoryStream>(*f);
    };
    server.OnStoreFile = [this](TFTPServerThread& s, const std::string& name, bool append, engine::TStreamPtr& stream) {
      Log("stor " + name + (append ? " append" : "") + (s.CreateNewOnly ? " new" : ""));
      MaybeFail();
      auto present = files.Get(name);
      if (s.CreateNewOnly && present) return;  // never replace a file for STOU
      stream = std::make_unique<TStoreStream>(files, name, present.value_or(""), largestStoreSize);
    };
    server.OnListDirectory = [this](TFTPServerThread&, const std::string& path, engine::TFTPListItems& list) {
      Log("list " + path);
      MaybeFail();
      if (path == "/") {
        AddEntry(list, "a.txt", engine::ekFile, 1234);
        AddEntry(list, "pub", engine::ekDirectory, 99);
      } else if (path == "/sub") {
        AddEntry(list, "inner.bin", engine::ekFile, 7);
      }
    };
  }

  // 5 January 2003, 14:30: a year other than the current one, so the line
  // shows the year and never depends on the clock.
  static void AddEntry(engine::TFTPListItems& list, const char* name, engine::TDirItemKind kind, std::int64_t size) {
    engine::TFTPListItem& item = list.Add();
    item.Name = name;
    item.Kind = kind;
    item.Size = size;
    item.Owner = "user";
    item.Group = "group";
    item.OwnerRights = "rwx";
    item.GroupRights = "---";
    item.OtherRights = "---";
    item.ModifiedAt = engine::EncodeDateTime(2003, 1, 5, 14, 30, 0);
  }

  void Log(std::string event) {
    std::lock_guard lock(logMutex_);
    log_.push_back(std::move(event));
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(logMutex_);
    return log_;
  }
  std::string LastEvent() {
    std::lock_guard lock(logMutex_);
    return log_.empty() ? std::string() : log_.back();
  }
  void MaybeFail() {
    if (failHandlers.load()) throw std::runtime_error(failMessage);
  }

  std::uint16_t Port() {
    if (!server.Active()) server.SetActive(true);
    return server.BoundPort();
  }

  // A connected client whose greeting has been read and checked.
  RawFtpClient Connect() {
    RawFtpClient c;
    EXPECT_TRUE(c.Connect(Port()));
    EXPECT_EQ(c.ReadReply(), "220 FTP Server ready.\r\n");
    return c;
  }

  RawFtpClient Login(const std::string& user = "alice", const std::string& password = "secret") {
    RawFtpClient c = Connect();
    EXPECT_EQ(c.Command("USER " + user), "331 User name okay, need password.\r\n");
    EXPECT_EQ(c.Command("PASS " + password), "230 User logged in, proceed.\r\n");
    return c;
  }

  // The whole download of one RETR over a fresh passive connection; the
  // control replies go to *replies.
  std::string Retrieve(RawFtpClient& c, const std::string& name, std::string* replies = nullptr) {
    RawSocket data = c.OpenPasv();
    std::string r = c.Command("RETR " + name);
    std::string bytes;
    if (r == kOpening150) {
      bytes = data.ReadUntilClose();
      r += c.ReadReply();
    }
    if (replies) *replies = r;
    return bytes;
  }

  // One upload (STOR, APPE or STOU line) over a fresh passive connection;
  // returns the control replies.
  std::string Store(RawFtpClient& c, const std::string& line, const std::string& bytes) {
    RawSocket data = c.OpenPasv();
    std::string r = c.Command(line);
    if (r == kOpening150) {
      data.SendAll(bytes);
      data.Close();
      r += c.ReadReply();
    }
    return r;
  }

  accounts::TUserManager users;
  TMemoryFiles files;
  std::atomic<int> disconnects{0};
  std::atomic<bool> failHandlers{false};
  std::string failMessage = "boom";
  std::atomic<std::int64_t> largestStoreSize{0};
  engine::TFTPServer server;  // last, so it is destroyed first: its sessions read the members above

 private:
  std::mutex logMutex_;
  std::vector<std::string> log_;
};

}  // namespace orvanti::test
