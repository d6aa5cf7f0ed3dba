/*
 * Exercises TcpConn over real loopback sockets and checks how TcpClientErrSuggest sorts the
 * resulting errors into numbered classes with advice. A Listener plays the server in the same
 * thread: Dial finishes against its backlog, then Accept returns the peer descriptor, which the
 * test reads, writes or closes to provoke a condition. Errors convert to true when set, so
 * EXPECT_FALSE on a call such as Close means success. The last test changes the open-file limit of
 * the whole process and has to put it back.
 */
#include "internal/service/tcp/tcp_conn.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

namespace tcd::tcp {
namespace {

class Listener {
 public:
  // The port stays zero in the address, so bind lets the kernel pick a free one and getsockname
  // reads back which it was. This keeps tests from clashing over a fixed port.
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 4);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { close(fd_); }
  // Blocks until a connection is queued, so call it after Dial. The caller owns the returned
  // descriptor; the Listener closes only its own.
  int Accept() { return accept(fd_, nullptr, nullptr); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

 private:
  int fd_;
  int port_;
};

// The address of a loopback port that nobody listens on (it was free a moment ago).
std::string FreeAddress() {
  // Binds to port zero to learn a free port but never listens, so once the probe is closed a dial
  // to that port is refused.
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
  close(probe);
  return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

TEST(TcpConnTest, ExchangesBytesAndSeesTheServerClose) {
  Listener l;
  Error err;
  auto conn = TcpConn::Dial(l.Address(), CallContext(), &err);
  ASSERT_TRUE(conn) << err.Text();
  int peer = l.Accept();
  EXPECT_EQ(conn->RemoteAddress(), l.Address());
  // rfind with position 0 tests for a prefix; the local port is chosen by the kernel and cannot be
  // predicted.
  EXPECT_EQ(conn->LocalAddress().rfind("127.0.0.1:", 0), 0u);
  ASSERT_FALSE(conn->WriteAll("ping", 4));
  char buf[8];
  ASSERT_EQ(read(peer, buf, 4), 4);
  write(peer, "pong", 4);
  uint8_t in[8];
  auto r = conn->Read(in, sizeof in);
  EXPECT_EQ(std::string(in, in + r.n), "pong");
  close(peer);
  // An orderly close by the peer shows up as eof with no error set, which keeps it apart from a
  // reset.
  r = conn->Read(in, sizeof in);
  EXPECT_TRUE(r.eof);
  EXPECT_FALSE(r.error);
}

TEST(TcpConnTest, CloseWakesABlockedReadAndRefusedDialsAreClassified) {
  Listener l;
  Error err;
  auto conn = TcpConn::Dial(l.Address(), CallContext(), &err);
  ASSERT_TRUE(conn);
  int peer = l.Accept();
  ReadOutcome r;
  // The thread writes r and the test thread looks at it only after join, so the two never touch it
  // at the same time.
  std::thread reader([&] {
    uint8_t b[4];
    r = conn->Read(b, sizeof b);
  });
  // Gives the reader time to block inside Read, so that Close has a sleeping call to wake. Without
  // the pause Close could come first.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(conn->Close());
  reader.join();
  ASSERT_TRUE(r.error);
  EXPECT_EQ(TcpClientErrSuggest(r.error).code, 4);
  // After Close a write has to report an error too, not just the read that was interrupted.
  EXPECT_TRUE(conn->WriteAll("x", 1));
  close(peer);

  // A port nobody listens on.
  const std::string free_addr = FreeAddress();
  EXPECT_FALSE(TcpConn::Dial(free_addr, CallContext(), &err));
  EXPECT_NE(err.Text().find("connection refused"), std::string::npos) << err.Text();
  auto s = TcpClientErrSuggest(err);
  EXPECT_EQ(s.code, 3);
  EXPECT_TRUE(s.error.IsLogError());
  EXPECT_EQ(s.error.Focus(), 1);
  // Classification adds a code, advice and focus but leaves the message text as it was.
  EXPECT_EQ(s.error.Text(), err.Text());

  EXPECT_FALSE(TcpConn::Dial("no-port", CallContext(), &err));
}

TEST(TcpClientErrSuggestTest, RulesInOrder) {
  struct Case {
    Error err;
    int code;
    const char* suggest;
  };
  // These errors carry text made up here, not a failed socket call, so the matching rests on the
  // message, or on the wrapped EofError in the one case that has it. Code 1 is the class for
  // anything unrecognised.
  const Case cases[] = {
      {Error::New("read tcp: i/o timeout"), 2, "检查网络是否延时"},
      {Error::New("dial tcp 1.2.3.4:5: connect: connection refused"), 3, "检查服务端设备是否开机"},
      {Error::New("No connection could be made because the target machine actively refused it"), 3,
       "检查服务端设备是否开机"},
      {Error::New("write: broken pipe"), 4, "最大连接数"},
      {Error::New("read: connection reset by peer"), 4, "最大连接数"},
      {Error::Wrap("读取失败: EOF", EofError()), 5, "关闭了连接"},
      {Error::New("something else"), 1, ""},
  };
  for (const auto& c : cases) {
    auto s = TcpClientErrSuggest(c.err);
    EXPECT_EQ(s.code, c.code) << c.err.Text();
    EXPECT_NE(s.error.Suggest().find(c.suggest), std::string::npos) << c.err.Text();
    // Classes with advice come back as log errors; the unrecognised one does not.
    EXPECT_EQ(s.error.IsLogError(), c.code != 1);
  }
}

// The errors the connection itself makes are classified by their code, and every one gets the
// class its text always gave it.
TEST(TcpClientErrSuggestTest, TheConnectionsOwnErrorsAreClassifiedByTheirCode) {
  struct Case {
    const char* what;
    Error err;
    int code;
  };
  std::vector<Case> cases;
  Listener l;
  Error err;

  // Refused: a port nobody listens on.
  EXPECT_FALSE(TcpConn::Dial(FreeAddress(), CallContext(), &err));
  // Stored at once, because the next Dial reuses err.
  cases.push_back({"refused", err, 3});
  EXPECT_FALSE(TcpConn::Dial("no-port", CallContext(), &err));
  cases.push_back({"no port", err, 1});
  cases.push_back({"end of stream", EofError(), 5});

  // Reset by the peer, then a write into the reset connection, then one after close.
  {
    auto conn = TcpConn::Dial(l.Address(), CallContext(), &err);
    ASSERT_TRUE(conn) << err.Text();
    int peer = l.Accept();
    // Linger switched on with a zero timeout makes close send a reset instead of an orderly end.
    linger lg{1, 0};
    setsockopt(peer, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(peer);
    uint8_t b[4];
    ReadOutcome r;
    // Reads until the reset is reported; the cap of 100 keeps a failure from hanging the test.
    for (int i = 0; i < 100 && !r.error; ++i) {
      r = conn->Read(b, sizeof b);
      if (r.eof) break;
    }
    cases.push_back({"reset", r.error, 4});
    Error written;
    // A write may succeed locally before the broken connection is noticed, so it is repeated until
    // one fails.
    for (int i = 0; i < 100 && !written; ++i) written = conn->WriteAll("x", 1);
    cases.push_back({"broken pipe", written, 4});
    EXPECT_FALSE(conn->Close());
    cases.push_back({"closed", conn->WriteAll("x", 1), 4});
  }

  // A peer that does not read: the write deadline passes.
  {
    auto conn = TcpConn::Dial(l.Address(), CallContext(), &err);
    ASSERT_TRUE(conn) << err.Text();
    int peer = l.Accept();
    std::string big(1 << 20, 'x');
    Error timed_out;
    // The peer never reads, so the kernel buffers fill up and a write stalls past its 50 ms
    // deadline. Up to 64 writes of 1 MiB offer 64 MiB, meant to exceed what the buffers absorb.
    for (int i = 0; i < 64 && !timed_out; ++i)
      timed_out = conn->WriteAll(big.data(), big.size(), std::chrono::milliseconds(50));
    cases.push_back({"write deadline", timed_out, 2});
    close(peer);
  }

  for (const Case& c : cases) {
    ASSERT_TRUE(c.err) << c.what;
    auto s = TcpClientErrSuggest(c.err);
    EXPECT_EQ(s.code, c.code) << c.what << ": " << c.err.Text();
    // The same text alone (an error from elsewhere) gets the same class.
    EXPECT_EQ(TcpClientErrSuggest(Error::New(c.err.Text())).code, c.code)
        << c.what << ": " << c.err.Text();
    EXPECT_EQ(s.error.Text(), c.err.Text());
    EXPECT_EQ(s.error.IsLogError(), c.code != 1) << c.what;
  }
}

// Under the open-file limit the device sockets leave a reserve for the driver's own files; a dial
// past it fails with an error that names the limit and says how to raise it.
TEST(OpenFileLimitTest, ADialPastTheReserveFailsClearlyAndOneClosedMakesRoom) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  Listener l;
  Error err;
  rlimit low = saved;
  // Leaves room for exactly one more device socket above the reserve. Sockets already open are
  // counted in, so the sum holds whatever ran earlier. Only the soft limit moves, which lets the
  // saved value be restored without extra rights.
  low.rlim_cur = OpenDeviceSockets() + kReservedDescriptors + 1;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  auto first = TcpConn::Dial(l.Address(), CallContext(), &err);
  EXPECT_TRUE(first) << err.Text();
  auto second = TcpConn::Dial(l.Address(), CallContext(), &err);
  // Checked with EXPECT, as are the later dials, so a failure here still reaches the line that
  // restores the limit.
  EXPECT_FALSE(second);
  EXPECT_NE(err.Text().find("socket: too many open files"), std::string::npos) << err.Text();
  auto s = TcpClientErrSuggest(err);
  EXPECT_EQ(s.code, 6);
  EXPECT_EQ(s.error.Text(), err.Text());
  EXPECT_TRUE(s.error.IsLogError());
  // The advice quotes the lowered soft limit, which shows that it is read at the time of the
  // failure.
  EXPECT_NE(s.error.Suggest().find("软限制 " + std::to_string(low.rlim_cur)), std::string::npos)
      << s.error.Suggest();
  // Releasing the first connection frees the one available place, and the third dial takes it.
  first.reset();
  auto third = TcpConn::Dial(l.Address(), CallContext(), &err);
  EXPECT_TRUE(third) << err.Text();
  third.reset();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
}

}  // namespace
}  // namespace tcd::tcp
