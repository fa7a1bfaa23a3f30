// fuzz_line_reader.cpp -- fuzzes a whole FTP session: arbitrary bytes through the bounded line reader into dispatch.
//
// Each input is one control connection's bytes. The session runs on the
// fuzzer's own thread through the server's own session steps (GreetSession,
// ServeLine) over a loopback TCP pair, with in-memory
// event handlers; a client thread reads the replies and opens the passive
// data connections that the replies offer, so transfers really run. The input
// reaches the socket in pieces cut at points taken from the input itself, each
// piece only once the reader has used up the previous one, so the reader's
// partial-line and buffer-compaction paths run and every run is repeatable.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "accounts/UserAccounts.h"
#include "engine/FTPList.h"
#include "engine/FTPServer.h"
#include "engine/Stream.h"
#include "net/Errors.h"
#include "net/Socket.h"
#include "net/TCPConnection.h"
#include "net/Text.h"

namespace {

using namespace orvanti;
using Clock = std::chrono::steady_clock;

// Every wait of one run ends by then, so no input can hang the fuzzer.
constexpr auto kRunBudget = std::chrono::milliseconds(2000);
// Bounds of the in-memory file system: a run can never grow it without limit.
constexpr std::size_t kMaxEntries = 64;
constexpr std::size_t kMaxFileBytes = 64 * 1024;

[[noreturn]] void Fatal(const char* what) {
  std::fprintf(stderr, "fuzz_line_reader: %s: %s\n", what, std::strerror(errno));
  std::abort();
}

// ---- the in-memory file system behind the event handlers ----

// Written by the session (the fuzzer's thread) and by upload streams that the
// transfer worker frees: every access locks.
class TMemoryDisk {
 public:
  void Reset() {
    std::lock_guard lock(mutex_);
    files_ = {{"/a.txt", "hello\r\n"}, {"/pub/readme", std::string(1000, 'r')}};
    dirs_ = {"/", "/pub"};
  }
  bool HasDir(const std::string& d) {
    std::lock_guard lock(mutex_);
    return dirs_.count(d) > 0;
  }
  bool MakeDir(const std::string& d) {
    std::lock_guard lock(mutex_);
    if (dirs_.count(d) || dirs_.size() + files_.size() >= kMaxEntries) return false;
    dirs_.insert(d);
    return true;
  }
  bool RemoveDir(const std::string& d) {
    std::lock_guard lock(mutex_);
    return d != "/" && dirs_.erase(d) > 0;
  }
  bool Get(const std::string& name, std::string* data) {
    std::lock_guard lock(mutex_);
    auto it = files_.find(name);
    if (it == files_.end()) return false;
    if (data) *data = it->second;
    return true;
  }
  bool CanAdd(const std::string& name) {
    std::lock_guard lock(mutex_);
    return files_.count(name) || dirs_.size() + files_.size() < kMaxEntries;
  }
  void Put(const std::string& name, std::string data) {
    std::lock_guard lock(mutex_);
    if (files_.count(name) || dirs_.size() + files_.size() < kMaxEntries) files_[name] = std::move(data);
  }
  bool Delete(const std::string& name) {
    std::lock_guard lock(mutex_);
    return files_.erase(name) > 0;
  }
  bool Rename(const std::string& from, const std::string& to) {
    std::lock_guard lock(mutex_);
    auto it = files_.find(from);
    if (it == files_.end() || from == to) return false;
    std::string data = std::move(it->second);
    files_.erase(it);
    files_[to] = std::move(data);
    return true;
  }
  // Files and folders directly below dir, which ends with the separator.
  void List(const std::string& dir, engine::TFTPListItems& items) {
    std::lock_guard lock(mutex_);
    auto add = [&](const std::string& path, engine::TDirItemKind kind, std::size_t size) {
      if (path.size() <= dir.size() || path.compare(0, dir.size(), dir) != 0) return;
      const std::string name = path.substr(dir.size());
      if (name.find('/') != std::string::npos) return;
      engine::TFTPListItem& item = items.Add();
      item.Name = name;
      item.Kind = kind;
      item.Size = static_cast<std::int64_t>(size);
      // Dates spread over the years, this year's among them, by the size.
      item.ModifiedAt = engine::EncodeDateTime(1995 + static_cast<int>(size % 40), 1 + size % 12, 1 + size % 28,
                                               static_cast<int>(size % 24), 30, 0);
      if (size % 3 == 0) item.Owner = item.Group = "ftp";
      if (kind == engine::ekSymLink) item.LinkTarget = "/a.txt";
    };
    for (const auto& [path, data] : files_) add(path, data.size() % 5 == 4 ? engine::ekSymLink : engine::ekFile, data.size());
    for (const auto& d : dirs_) add(d, engine::ekDirectory, 0);
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> files_;
  std::set<std::string> dirs_;
};

TMemoryDisk& Disk() {
  static TMemoryDisk* disk = new TMemoryDisk;
  return *disk;
}

// An upload: keeps at most kMaxFileBytes, whatever size the client reserves
// (ALLO) or sends, and puts the bytes back when the engine frees it.
class TUploadStream final : public engine::TStream {
 public:
  TUploadStream(std::string name, std::string initial) : name_(std::move(name)), data_(std::move(initial)) {
    size_ = static_cast<std::int64_t>(data_.size());
  }
  ~TUploadStream() override { Disk().Put(name_, std::move(data_)); }
  std::int64_t Size() override { return size_; }
  void SetSize(std::int64_t size) override {
    size_ = size < 0 ? 0 : size;
    if (data_.size() > static_cast<std::size_t>(size_)) data_.resize(static_cast<std::size_t>(size_));
  }
  std::int64_t Position() override { return pos_; }
  void SetPosition(std::int64_t pos) override { pos_ = pos < 0 ? 0 : pos; }
  std::size_t Read(char*, std::size_t) override { return 0; }
  void Write(const char* buf, std::size_t n) override {
    if (pos_ < static_cast<std::int64_t>(kMaxFileBytes)) {
      const std::size_t at = static_cast<std::size_t>(pos_);
      const std::size_t keep = std::min(n, kMaxFileBytes - at);
      if (data_.size() < at + keep) data_.resize(at + keep);
      std::memcpy(data_.data() + at, buf, keep);
    }
    pos_ += static_cast<std::int64_t>(n);
    size_ = std::max(size_, pos_);
  }

 private:
  std::string name_;
  std::string data_;
  std::int64_t size_ = 0;
  std::int64_t pos_ = 0;
};

// ---- the engine ----

// Builds the command table without binding a port: the session is driven directly.
class TFuzzServer final : public engine::TFTPServer {
 public:
  void BuildCommandTable() { InitializeCommandHandlers(); }
};

// The parent folder that a CDUP marker stands for.
std::string ParentOf(const std::string& dir) {
  std::string d = dir;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  const std::size_t slash = d.rfind('/');
  return slash == std::string::npos || slash == 0 ? "/" : d.substr(0, slash);
}

void InstallHandlers(engine::TFTPServer& server) {
  using engine::TFTPServerThread;
  server.OnAfterUserLogin = [](TFTPServerThread& s) { s.CurrentDir = "/"; };
  server.OnChangeDirectory = [](TFTPServerThread& s, std::string& dir) {
    if (dir == "../" || dir == "..\\") dir = ParentOf(s.CurrentDir);
    std::string d = dir;
    while (d.size() > 1 && d.back() == '/') d.pop_back();
    if (!Disk().HasDir(d)) throw std::runtime_error(d + ": No such directory.");
    dir = d;
  };
  server.OnMakeDirectory = [](TFTPServerThread&, std::string& dir) {
    if (!Disk().MakeDir(dir)) throw std::runtime_error("Cannot create directory.");
  };
  server.OnRemoveDirectory = [](TFTPServerThread&, std::string& dir) {
    if (!Disk().RemoveDir(dir)) throw std::runtime_error("Cannot remove directory.");
  };
  server.OnDeleteFile = [](TFTPServerThread& s, const std::string& name) {
    const std::string path = name.starts_with('/') ? name : (s.CurrentDir == "/" ? "/" : s.CurrentDir + "/") + name;
    if (!Disk().Delete(path)) throw std::runtime_error("Cannot delete file.");
  };
  server.OnRenameFile = [](TFTPServerThread& s, const std::string& from, const std::string& to) {
    const std::string base = s.CurrentDir == "/" ? "/" : s.CurrentDir + "/";
    if (!Disk().Rename(from.starts_with('/') ? from : base + from, to.starts_with('/') ? to : base + to))
      throw std::runtime_error("Cannot rename file.");
  };
  server.OnGetFileSize = [](TFTPServerThread&, const std::string& name, std::int64_t& size) {
    std::string data;
    if (Disk().Get(name, &data)) size = static_cast<std::int64_t>(data.size());
  };
  server.OnRetrieveFile = [](TFTPServerThread&, const std::string& name, engine::TStreamPtr& stream) {
    std::string data;
    if (Disk().Get(name, &data)) stream = std::make_unique<engine::TMemoryStream>(std::move(data));
  };
  server.OnStoreFile = [](TFTPServerThread& s, const std::string& name, bool append, engine::TStreamPtr& stream) {
    std::string present;
    const bool exists = Disk().Get(name, &present);
    if (s.CreateNewOnly && exists) return;  // STOU never replaces a file
    if (!Disk().CanAdd(name)) return;
    stream = std::make_unique<TUploadStream>(name, append || s.RestartOffset > 0 ? present : std::string());
  };
  server.OnListDirectory = [](TFTPServerThread&, const std::string& path, engine::TFTPListItems& items) {
    if (path.find("/err") != std::string::npos) throw std::runtime_error("Cannot list.");
    Disk().List(path.ends_with('/') ? path : path + "/", items);
  };
  server.OnGetCustomListFormat = [](engine::TFTPServer&, engine::TFTPListItem& item, std::string& text) {
    text = item.Name + " " + std::to_string(item.Size);
  };
  server.OnDataChannelException = [](const std::string&) {};
}

struct TFixture {
  accounts::TUserManager users;
  TFuzzServer server;
  net::TFileHandle listener;  // where each run's control connection comes from
  std::uint16_t listenPort = 0;
  net::TFileHandle closedPort;  // bound, never listening: active data connections are refused here
  std::uint16_t closedPortNumber = 0;

  TFixture() {
    accounts::TUserAccount& a = users.Accounts().Add();
    a.UserName = "alice";
    a.Password = "secret";
    a.Attributes = {"0", "/srv/ftp/alice", "1", "1", "1", "1", "1", "1"};
    accounts::TUserAccount& d = users.Accounts().Add();
    d.UserName = "dora";
    d.Password = "secret";
    d.Attributes = {"1", "/srv/ftp/dora"};
    server.SetUserAccounts(&users);
    // Ports of the system's choice, on loopback only.
    server.DefaultDataPort = 0;
    server.HelpReply = {"Commands:", " USER PASS LIST RETR STOR"};
    InstallHandlers(server);
    server.BuildCommandTable();

    listener = net::sock::CreateTcpSocket();
    net::sock::Bind(listener.Get(), "127.0.0.1", 0);
    net::sock::Listen(listener.Get(), 16);
    listenPort = net::sock::LocalAddress(listener.Get()).Port;
    closedPort = net::sock::CreateTcpSocket();
    net::sock::Bind(closedPort.Get(), "127.0.0.1", 0);
    closedPortNumber = net::sock::LocalAddress(closedPort.Get()).Port;
  }
};

// Built once and kept for the process: the fuzzer never ends it.
TFixture& Fixture() {
  static TFixture* f = new TFixture;
  return *f;
}

// SECURITY (of the machine running the fuzzer): an active data connection may
// only go to a port that refuses it, never to whatever else listens on loopback.
// The address fields stay the input's, so the engine's own checks still run.
std::string TamePortCommand(std::string line, std::uint16_t closedPort) {
  if (line.size() < 5 || !StartsWithText(line, "PORT") || line[4] != ' ') return line;
  std::size_t comma = 4;
  for (int i = 0; i < 4 && comma != std::string::npos; ++i) comma = line.find(',', comma + 1);
  if (comma == std::string::npos) return line;
  line.resize(comma + 1);
  line += std::to_string(closedPort / 256) + "," + std::to_string(closedPort % 256);
  return line;
}

// ---- the client side ----

// The pieces of input that the client sends for the reader, each once the
// reader has taken everything sent before it, then maybe the end of input.
struct TFeed {
  std::mutex mutex;
  std::vector<std::string_view> pieces;  // guarded by mutex
  bool shutDown = false;                 // guarded by mutex
  int watch = -1;  // a second descriptor of the session's socket, to see its queue
  int wake[2] = {-1, -1};  // a pipe: the reader wakes the client when it adds work

  TFeed() {
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) Fatal("pipe2");
  }
  ~TFeed() {
    ::close(wake[0]);
    ::close(wake[1]);
  }
  TFeed(const TFeed&) = delete;
  TFeed& operator=(const TFeed&) = delete;

  void Add(const std::vector<std::string_view>& batch, bool end) {
    {
      std::lock_guard lock(mutex);
      pieces.insert(pieces.end(), batch.begin(), batch.end());
      shutDown = end;
    }
    (void)!::write(wake[1], "w", 1);
  }
};

// Bytes waiting in a socket's receive queue.
int Pending(int fd) {
  int n = 0;
  if (::ioctl(fd, FIONREAD, &n) != 0) return 0;
  return n;
}

// Sends the next piece when the reader has drained the socket, so that each
// piece arrives in a receive of its own; false once nothing is left to do.
bool FeedReader(int control, TFeed& feed) {
  std::lock_guard lock(feed.mutex);
  if (!feed.pieces.empty()) {
    if (Pending(feed.watch) != 0) return true;
    const std::string_view piece = feed.pieces.front();
    feed.pieces.erase(feed.pieces.begin());
    try {
      net::sock::SendAll(control, piece.data(), piece.size());
    } catch (const net::ESocketError&) {
      feed.pieces.clear();  // the session is gone; its end is seen on the control socket
    }
    return true;
  }
  if (feed.shutDown) {
    ::shutdown(control, SHUT_WR);
    feed.shutDown = false;
  }
  return false;
}

// Reads replies, opens every offered passive data connection, uploads a few
// bytes on each and reads whatever the server sends there. Ends when the
// server closes the control connection or the run's time is up.
void RunClient(int control, TFeed& feed, Clock::time_point deadline) {
  std::string replies;
  std::vector<int> data;
  char buf[16384];
  for (;;) {
    const bool feeding = FeedReader(control, feed);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    std::vector<pollfd> fds{{control, POLLIN, 0}, {feed.wake[0], POLLIN, 0}};
    for (int d : data) fds.push_back({d, POLLIN, 0});
    // While feeding, the reader's draining of the socket is polled for; it makes no event here.
    const int wait = feeding ? 1 : static_cast<int>(std::min<long long>(left, 50));
    if (::poll(fds.data(), fds.size(), wait) < 0 && errno != EINTR) Fatal("poll");
    if (fds[1].revents) {
      char drain[64];
      while (::read(feed.wake[0], drain, sizeof drain) > 0) {
      }
    }
    bool closed = false;
    if (fds[0].revents) {
      ssize_t n = ::recv(control, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        replies.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        closed = true;
      }
    }
    // Whole reply lines only; a passive reply names loopback and a port.
    for (std::size_t eol; (eol = replies.find("\r\n")) != std::string::npos; replies.erase(0, eol + 2)) {
      unsigned h1, h2, h3, h4, p1, p2;
      const std::string line = replies.substr(0, eol);
      const std::size_t open = line.find('(');
      if (!line.starts_with("227 ") || open == std::string::npos ||
          std::sscanf(line.c_str() + open, "(%u,%u,%u,%u,%u,%u)", &h1, &h2, &h3, &h4, &p1, &p2) != 6)
        continue;
      if (h1 != 127 || h2 != 0 || h3 != 0 || h4 != 1 || p1 > 255 || p2 > 255) continue;
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) Fatal("socket");
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(static_cast<std::uint16_t>(p1 * 256 + p2));
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        continue;
      }
      pollfd w{fd, POLLOUT, 0};
      if (::poll(&w, 1, 200) == 1 && !(w.revents & (POLLERR | POLLHUP))) {
        static const char kUpload[] = "uploaded by the fuzzer\r\n\0\xff";
        (void)!::send(fd, kUpload, sizeof kUpload - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        ::shutdown(fd, SHUT_WR);
        data.push_back(fd);
      } else {
        ::close(fd);
      }
    }
    for (std::size_t i = 2; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        ::close(fds[i].fd);
        data.erase(std::find(data.begin(), data.end(), fds[i].fd));
      }
    }
    if (closed) break;
  }
  for (int d : data) ::close(d);
  // Time is up or the server is gone: whatever the session still waits for
  // (a line, a data connection) sees the hang-up now.
  ::shutdown(control, SHUT_RDWR);
}

// The input cut at up to three points that its last bytes choose.
std::vector<std::size_t> CutPoints(std::string_view input) {
  std::vector<std::size_t> cuts;
  if (input.size() >= 2) {
    const unsigned char last = static_cast<unsigned char>(input.back());
    const std::size_t count = last % 4;
    for (std::size_t i = 0; i < count && i + 2 <= input.size(); ++i) {
      const unsigned char b = static_cast<unsigned char>(input[input.size() - 2 - i]);
      cuts.push_back(1 + (b * input.size()) / 256 % (input.size() - 1));
    }
  }
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  cuts.push_back(input.size());
  return cuts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  TFixture& fx = Fixture();
  // Bounded so that a piece always fits the socket buffers.
  const std::string_view input(reinterpret_cast<const char*>(bytes), std::min<std::size_t>(size, 64 * 1024));
  const auto deadline = Clock::now() + kRunBudget;

  // The server's settings and the client's manners for this run, from the
  // input's first byte; nothing else runs now, so they may change between runs.
  const unsigned char first = input.empty() ? 0 : static_cast<unsigned char>(input[0]);
  static constexpr engine::TFTPSystems kSystems[] = {engine::ftpsDOS, engine::ftpsUNIX, engine::ftpsOther,
                                                     engine::ftpsVAX};
  fx.server.SetEmulateSystem(kSystems[(first >> 5) & 3]);
  fx.server.AllowAnonymousLogin = (first & 0x80) != 0;
  // A patient client waits for each transfer's end before its next command;
  // an impatient one sends on, and the login gate drops what it sends meanwhile.
  const bool patient = (first & 0x08) == 0;
  Disk().Reset();

  net::TFileHandle client = net::sock::CreateTcpSocket();
  net::sock::Connect(client.Get(), "127.0.0.1", fx.listenPort, 1000);
  net::TFileHandle accepted = net::sock::Accept(fx.listener.Get());
  if (!accepted) Fatal("accept");
  TFeed feed;
  // Kept open after the session closes its own descriptor, so the client
  // never looks at a reused descriptor number.
  net::TFileHandle watch(::dup(accepted.Get()));
  if (!watch) Fatal("dup");
  feed.watch = watch.Get();

  auto session = std::make_unique<engine::TFTPServerThread>(
      fx.server, std::make_unique<net::TTCPConnection>(std::move(accepted)));
  net::TTCPConnection& conn = session->Connection();
  std::thread clientThread(RunClient, client.Get(), std::ref(feed), deadline);

  const std::vector<std::size_t> cuts = CutPoints(input);
  std::size_t nextCut = 0;
  std::size_t handed = 0;    // input bytes given to the client to send
  std::size_t consumed = 0;  // input bytes the reader has turned into lines
  bool ended = false;

  // The server's own session steps, with the feeding of the reader between them.
  fx.server.GreetSession(*session);
  while (!session->Terminated() && conn.Connected()) {
    // ReadLine returns only with a whole line or at the end of input: hand
    // over pieces up to the next line feed, or all of them and the end.
    if (!ended && input.substr(consumed, handed - consumed).find('\n') == std::string_view::npos) {
      std::vector<std::string_view> batch;
      while (nextCut < cuts.size()) {
        const std::string_view piece = input.substr(handed, cuts[nextCut++] - handed);
        handed += piece.size();
        batch.push_back(piece);
        if (piece.find('\n') != std::string_view::npos) break;
      }
      if (input.substr(consumed, handed - consumed).find('\n') == std::string_view::npos) {
        // Let a running transfer finish before the end of input cuts it short.
        while (session->TransferRunning() && Clock::now() < deadline)
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        ended = true;
      }
      feed.Add(batch, ended);
    }
    const bool goOn = fx.server.ServeLine(*session, [&](std::string& line) {
      const std::size_t lf = input.find('\n', consumed);
      consumed = lf == std::string_view::npos ? handed : lf + 1;
      line = TamePortCommand(std::move(line), fx.closedPortNumber);
      while (patient && session->TransferRunning() && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    });
    if (!goOn) break;
  }
  session->Terminate();
  session.reset();  // the data channel first, then the socket
  clientThread.join();
  return 0;
}
