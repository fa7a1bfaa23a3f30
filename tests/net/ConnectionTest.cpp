// ConnectionTest.cpp -- the bounded line reader, whole writes, the one-connection listener and the socket failure kinds.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "net/Errors.h"
#include "net/SimpleServer.h"
#include "net/Socket.h"
#include "net/TCPClient.h"
#include "net/TCPConnection.h"

namespace orvanti::net {
namespace {

using namespace std::chrono_literals;

// A connection over one end of a socket pair; the test holds the other end.
// A receive time-out turns a reader that waits when it should not into a
// failure instead of a hang.
struct ConnPair {
  // The socket pair gives two connected stream ends: fds[0] goes to the connection under test and
  // fds[1] stays with the test as the peer, each closed by its own owner.
  ConnPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    timeval tv{3, 0};
    ::setsockopt(fds[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    conn = std::make_unique<TTCPConnection>(TFileHandle(fds[0]));
    peer = TFileHandle(fds[1]);
  }
  // The whole buffer must go out in one send; a failing ASSERT here returns only from this helper,
  // and the test then goes on.
  void Send(const std::string& bytes) { ASSERT_EQ(::send(peer.Get(), bytes.data(), bytes.size(), 0), ssize_t(bytes.size())); }
  void ClosePeer() { peer.Reset(); }
  // Reads until recv returns 0 or an error, so it only returns once the connection side has shut
  // down or closed its end; the peer end has no receive time-out.
  std::string ReadAllFromPeer() {
    std::string all;
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(peer.Get(), buf, sizeof buf, 0);
      if (n <= 0) return all;
      all.append(buf, static_cast<std::size_t>(n));
    }
  }
  std::unique_ptr<TTCPConnection> conn;
  TFileHandle peer;
};

// ---------------------------------------------------------------- line reader

TEST(LineReader, TerminatorsAndTheOneCR) {
  ConnPair p;
  // Trace: a CRLF and a bare LF both end a line, "NOOP\r\r\n" loses only the CR just before the LF
  // and keeps "NOOP\r", and the last "\r\n" and "\n" give two empty lines.
  std::string in = "USER a\r\nNOOP\nNOOP\r\r\n\r\n\n";
  in += std::string("x\0y\r\n", 5);
  in += "\xFF\xF4\xFF\xF2" "ABOR\r\nlast";
  p.Send(in);
  const std::string expected[] = {"USER a", "NOOP", "NOOP\r", "", "", std::string("x\0y", 3),
                                  "\xFF\xF4\xFF\xF2" "ABOR"};
  for (const std::string& line : expected) EXPECT_EQ(p.conn->ReadLine(), line);
  p.ClosePeer();
  // A half line can never be finished once the peer has gone.
  EXPECT_THROW(p.conn->ReadLine(), EConnClosedGracefully);
  // Once the close has been seen, Connected is false, and a second read fails the same way instead
  // of blocking.
  EXPECT_FALSE(p.conn->Connected());
  EXPECT_THROW(p.conn->ReadLine(), EConnClosedGracefully);
}

// The bytes come 1ms apart, so one line needs many partial receives, and the bytes read past the
// first LF must stay for the second ReadLine.
TEST(LineReader, LineArrivingByteByByte) {
  ConnPair p;
  const std::string line = "RETR some/long name.txt";
  std::thread writer([&] {
    for (char c : line + "\r\nNEXT\r\n") {
      ::send(p.peer.Get(), &c, 1, 0);
      std::this_thread::sleep_for(1ms);
    }
  });
  EXPECT_EQ(p.conn->ReadLine(), line);
  EXPECT_EQ(p.conn->ReadLine(), "NEXT");
  writer.join();
}

// Line lengths vary with i % 97, so line ends fall at many different offsets from where the buffer
// refills; the send runs on its own thread because it blocks until the reader drains it.
TEST(LineReader, ManyLinesInOneReceiveAndAcrossBufferRefills) {
  ConnPair p;
  std::string all;
  std::vector<std::string> lines;
  for (int i = 0; i < 3000; ++i) {
    lines.push_back("line " + std::to_string(i) + std::string(static_cast<std::size_t>(i % 97), 'z'));
    all += lines.back() + "\r\n";
  }
  std::thread writer([&] { ::send(p.peer.Get(), all.data(), all.size(), 0); });
  // ASSERT stops at the first mismatch, so a lost byte does not report thousands of failures.
  for (const std::string& l : lines) ASSERT_EQ(p.conn->ReadLine(), l);
  writer.join();
}

TEST(LineReader, MaxLineLengthBoundary) {
  struct Case {
    std::size_t bytes;
    const char* terminator;
    bool accepted;
  };
  const Case cases[] = {
      {16383, "\r\n", true},   // the CR makes 16384 before the LF
      {16384, "\r\n", false},
      {16384, "\n", true},
      {16385, "\n", false},
      {16384, "", true},  // exactly the limit and still no LF: keep waiting
      {16385, "", false},  // past the limit without a LF: fail without waiting
  };
  // Each case gets a fresh pair, so bytes left by a rejected line cannot leak into the next case.
  for (const Case& k : cases) {
    ConnPair p;
    const std::string data(k.bytes, 'X');
    p.Send(data + k.terminator);
    std::thread lateLF;
    // Only the case of 16384 bytes with no terminator gets here; the LF arrives 100ms later, well
    // inside the 3-second receive time-out.
    if (*k.terminator == '\0' && k.accepted) {
      // The reader has to keep waiting for this LF rather than give up.
      lateLF = std::thread([&] {
        std::this_thread::sleep_for(100ms);
        ::send(p.peer.Get(), "\n", 1, 0);
      });
    }
    if (k.accepted)
      EXPECT_EQ(p.conn->ReadLine(), data) << k.bytes << " + " << std::strlen(k.terminator);
    else
      EXPECT_THROW(p.conn->ReadLine(), EReadLnMaxLineLengthExceeded) << k.bytes << " + " << std::strlen(k.terminator);
    // Joined before p is destroyed, because the lambda holds p by reference.
    if (lateLF.joinable()) lateLF.join();
  }
}

// The limit is per connection and is checked against each line alone: "abcd" and "abc\r" are 4
// bytes before the LF and pass, while "abcd\r" is 5 and throws.
TEST(LineReader, SmallLimitAfterEarlierLines) {
  ConnPair p;
  p.conn->MaxLineLength = 4;
  p.Send("abcd\nabc\r\nab\r\nabcd\r\n");
  EXPECT_EQ(p.conn->ReadLine(), "abcd");
  EXPECT_EQ(p.conn->ReadLine(), "abc");
  EXPECT_EQ(p.conn->ReadLine(), "ab");
  EXPECT_THROW(p.conn->ReadLine(), EReadLnMaxLineLengthExceeded);
}

// The future reports which way the blocked ReadLine ended, so a wrong exception or a returned line
// shows up as text in the failure.
TEST(LineReader, DisconnectWakesABlockedReader) {
  ConnPair p;
  auto reader = std::async(std::launch::async, [&] {
    try {
      p.conn->ReadLine();
      return std::string("returned a line");
    } catch (const EConnClosedGracefully&) {
      return std::string("closed");
    } catch (const ESocketError& e) {
      return std::string("socket error ") + std::to_string(e.LastError());
    }
  });
  // The 50ms give the reader time to be blocked inside the read before Disconnect runs.
  std::this_thread::sleep_for(50ms);
  p.conn->Disconnect();
  // 2s is below the 3-second receive time-out, so a reader woken only by that time-out fails here.
  ASSERT_EQ(reader.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(reader.get(), "closed");
  EXPECT_FALSE(p.conn->Connected());
}

// ---------------------------------------------------------------- writes

TEST(ConnectionWrites, WireForms) {
  // Trace: the empty text and the empty list send nothing, "raw" goes out bare, and each line,
  // empty or not, gets CRLF.
  ConnPair p;
  p.conn->WriteText("");
  p.conn->WriteText("raw");
  p.conn->WriteLine("line");
  p.conn->WriteLines({"a", "", "b"});
  p.conn->WriteLines({});
  p.conn->WriteLine("");
  p.conn.reset();  // shuts down and closes: the peer sees the end
  EXPECT_EQ(p.ReadAllFromPeer(), "rawline\r\na\r\n\r\nb\r\n\r\n");
}

TEST(ConnectionWrites, ConcurrentWritersNeverInterleave) {
  ConnPair p;
  // Each line is 99998 letters plus CRLF, 100000 bytes, so the total is 4 * 15 * 100000 =
  // 6,000,000 bytes.
  constexpr int kWriters = 4, kEach = 15;
  constexpr std::size_t kSize = 100000;  // far more than one socket write takes at once
  std::string received;
  // The reader drains at the same time, because once the socket buffer is full the writers block.
  std::thread reader([&] { received = p.ReadAllFromPeer(); });
  {
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
      writers.emplace_back([&, w] {
        const std::string block(kSize - 2, static_cast<char>('A' + w));
        for (int i = 0; i < kEach; ++i) p.conn->WriteLine(block);
      });
    for (auto& t : writers) t.join();
  }
  p.conn.reset();
  reader.join();
  ASSERT_EQ(received.size(), kSize * kWriters * kEach);
  int mixed = 0;
  // All lines are the same size, so each 100000-byte slot holds one whole line only when no write
  // was split by another writer.
  for (std::size_t off = 0; off < received.size(); off += kSize) {
    const char c = received[off];
    if (received.compare(off, kSize, std::string(kSize - 2, c) + "\r\n") != 0) ++mixed;
  }
  EXPECT_EQ(mixed, 0);
}

TEST(ConnectionWrites, WriteToAVanishedPeer) {
  ConnPair p;
  // The peer is closed before the first write, so the write meets a connection with no reader.
  p.ClosePeer();
  try {
    p.conn->WriteText("hello");
    FAIL() << "a write to a closed peer succeeded";
  } catch (const ESocketError& e) {
    // ConnectionLost holds for reset, abort and broken pipe, as TextsAndKinds checks.
    EXPECT_TRUE(e.ConnectionLost()) << e.LastError();
  }
  EXPECT_FALSE(p.conn->Connected());
}

// ---------------------------------------------------------------- one-connection listener and client

TEST(SimpleServer, AcceptsExactlyOneConnection) {
  TSimpleServer s;
  s.BoundIP = "127.0.0.1";
  // No BoundPort is set here; ActualPort reports the port the socket really got.
  s.BeginListening(false);
  ASSERT_NE(s.ActualPort(), 0);
  TTCPClient client;
  client.Host = "127.0.0.1";
  client.Port = s.ActualPort();
  // Connecting before Listen works because the connection waits in the backlog after
  // BeginListening.
  auto out = client.Connect(2000, {});
  TSockAddr peer;
  auto in = s.Listen(2000, {}, &peer);
  ASSERT_TRUE(in);
  EXPECT_EQ(peer.IP, "127.0.0.1");
  EXPECT_FALSE(s.Listening());
  out->WriteLine("hi");
  EXPECT_EQ(in->ReadLine(), "hi");
  // The listening socket is gone: a second client is refused.
  TTCPClient late = client;
  try {
    late.Connect(2000, {});
    FAIL() << "second connection accepted";
  } catch (const ESocketError& e) {
    EXPECT_EQ(e.LastError(), ECONNREFUSED);
    EXPECT_FALSE(e.ConnectionLost());
  }
  // After its one connection the server cannot wait again, and says so with the closed-gracefully
  // kind.
  EXPECT_THROW(s.Listen(100, {}, nullptr), EConnClosedGracefully);
}

TEST(SimpleServer, WaitsAreBoundedAndCancellable) {
  TSimpleServer s;
  s.BoundIP = "127.0.0.1";
  s.BeginListening(false);
  auto t0 = std::chrono::steady_clock::now();
  // No client ever comes, so the 200ms wait ends in ETimedOut well under 2s.
  EXPECT_THROW(s.Listen(200, {}, nullptr), ETimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);

  TSimpleServer c;
  c.BoundIP = "127.0.0.1";
  c.BeginListening(false);
  std::atomic<bool> stop{false};
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop = true;
  });
  t0 = std::chrono::steady_clock::now();
  // A time-out of -1 sets no time limit here; the stop flag set after 50ms ends the wait, and that
  // ending is still reported as ETimedOut.
  EXPECT_THROW(c.Listen(-1, TCancel{&stop, -1}, nullptr), ETimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  stopper.join();

  // A watched socket that hangs up ends the wait too.
  ConnPair watched;
  TSimpleServer w;
  w.BoundIP = "127.0.0.1";
  w.BeginListening(false);
  watched.ClosePeer();
  // The watched socket's peer is closed before the wait, so the hang-up ends the wait at once.
  EXPECT_THROW(w.Listen(-1, TCancel{nullptr, watched.conn->Handle()}, nullptr), ETimedOut);
}

TEST(SimpleServer, HeldPortCannotBeBound) {
  TSimpleServer a;
  a.BoundIP = "127.0.0.1";
  a.BeginListening(false);
  TSimpleServer b;
  b.BoundIP = "127.0.0.1";
  // The second server asks for the port the first one holds, which fails with EADDRINUSE.
  b.BoundPort = a.ActualPort();
  EXPECT_THROW(b.BeginListening(true), ECouldNotBindSocket);
  TSimpleServer bad;
  bad.BoundIP = "not an address";
  EXPECT_THROW(bad.BeginListening(false), ESocketError);
}

// ---------------------------------------------------------------- failure kinds

TEST(NetErrors, TextsAndKinds) {
  // The text is "Socket Error # ", the number, CRLF, then the system's message for the code.
  EXPECT_EQ(SocketErrorText(ECONNREFUSED), std::string("Socket Error # ") + std::to_string(ECONNREFUSED) + "\r\n" +
                                               std::strerror(ECONNREFUSED));
  try {
    // EADDRINUSE is the one code raised as its own kind, with a fixed message instead of the
    // system text.
    RaiseSocketError(EADDRINUSE);
    FAIL();
  } catch (const ECouldNotBindSocket& e) {
    EXPECT_STREQ(e.what(), "Could not bind socket. Address and port are already in use.");
  }
  try {
    RaiseSocketError(ETIMEDOUT);
    FAIL();
  } catch (const ESocketError& e) {
    EXPECT_EQ(e.LastError(), ETIMEDOUT);
    EXPECT_EQ(e.what(), SocketErrorText(ETIMEDOUT));
  }
  struct Lost {
    int error;
    bool lost;
  };
  // Only reset, abort and broken pipe count as a lost connection; refusal, time-out and a missing
  // address do not.
  for (Lost k : {Lost{ECONNRESET, true}, Lost{ECONNABORTED, true}, Lost{EPIPE, true}, Lost{ECONNREFUSED, false},
                 Lost{ETIMEDOUT, false}, Lost{EADDRNOTAVAIL, false}})
    EXPECT_EQ(ESocketError(k.error, "").ConnectionLost(), k.lost) << k.error;

  struct Fixed {
    std::function<void()> raise;
    const char* text;
  };
  // Each of these kinds carries a fixed message that does not depend on any error code.
  const Fixed fixed[] = {
      {[] { throw EConnClosedGracefully(); }, "Connection Closed Gracefully."},
      {[] { throw EReadLnMaxLineLengthExceeded(); }, "Max line length exceeded."},
      {[] { throw ENoDataToRead(); }, "No data to read."},
      {[] { throw ETerminateThreadTimeout(); }, "Terminate Thread Timeout"},
      {[] { throw ECouldNotBindSocket(); }, "Could not bind socket. Address and port are already in use."},
  };
  for (const Fixed& f : fixed) {
    try {
      f.raise();
      FAIL();
    } catch (const ENetException& e) {  // every kind shares the one base
      EXPECT_STREQ(e.what(), f.text);
    }
  }
}

}  // namespace
}  // namespace orvanti::net
