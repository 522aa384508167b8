/*
 * Runs the functions of util.h against live peers on the loopback interface. DialHTTPProxy meets a
 * real tinyproxy in front of an echo server, then a scripted proxy whose recorded request head and
 * canned refusal allow exact comparison. InitCloudURL goes through a table of inputs, and the stop
 * errors are checked for wrapping. The metrics wrapper is put around a fake connection that fails
 * halfway and around one end of a pipe, with the totals read back from a shared counter object.
 */
#include "local-tarvocloud/tarvorp/util/util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include "platform/crypto/hash.h"
#include "testing/require/require.h"
#include "testing/subprocess/subprocess.h"

namespace local_tarvocloud::tarvorp::util {
namespace {

namespace mux = lib::mux;

// An echo server on a free port.
struct Echo {
  // Declared before t, whose thread uses it from the start and is joined before the listener is
  // destroyed.
  std::unique_ptr<net::Listener> l = std::move(*net::Listen("127.0.0.1:0"));
  std::jthread t{[this] {
    for (;;) {
      auto c = l->Accept();
      if (!c.ok()) return;
      core::Go("echo", [c = std::shared_ptr<net::Conn>(std::move(*c))] {
        char b[1024];
        for (;;) {
          auto r = c->Read(b, sizeof b);
          if (!r.ok() || *r == 0 || c->Write(std::string_view(b, *r))) return;
        }
      });
    }
  }};
  // Closing makes Accept fail, which ends the loop. The thread ignores stop requests, so without
  // this the join in the jthread's destructor would never return.
  ~Echo() { (void)l->Close(); }
};

// tinyproxy with BasicAuth on a port of its own.
struct Proxy {
  std::unique_ptr<tctest::subprocess::Child> child;
  std::string addr;
  std::string dir;

  bool Start() {
    // The proxy takes its port from a config file, so a listener on port 0 finds a free one first
    // and is closed again to let the proxy bind it. From "host:41234" the part after the last
    // colon, "41234", goes into the file.
    auto probe = net::Listen("127.0.0.1:0");
    if (!probe.ok()) return false;
    addr = (*probe)->Addr();
    auto port = addr.substr(addr.rfind(':') + 1);
    (void)(*probe)->Close();
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
    char tmpl[] = "/tmp/tinyproxy.XXXXXX";
    dir = mkdtemp(tmpl);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the child reads it.
    std::ofstream(dir + "/tinyproxy.conf") << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\n"
                                           << "BasicAuth tunnel s3cret\nAllow 127.0.0.1\nLogLevel Critical\n"
                                           << "User nobody\nGroup nogroup\n";
    auto c = tctest::subprocess::Child::Start({"/usr/bin/tinyproxy", "-d", "-c", dir + "/tinyproxy.conf"});
    if (!c.ok()) return false;
    child = std::move(*c);
    // A started process may not be listening yet: up to 200 dials with 25 ms between them give it
    // about five seconds.
    for (int i = 0; i < 200; i++) {
      if (net::Dial(addr).ok()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }
  ~Proxy() {
    // Null when Start gave up before the launch. After a launch the child is killed even if it
    // never accepted a dial.
    if (child) {
      child->Kill(SIGKILL);
      (void)child->Wait(5 * core::Second);
    }
  }
};

TEST(HTTPProxyDial, ThroughTinyproxy) {
  TC_REQUIRE(access("/usr/bin/tinyproxy", X_OK) == 0, "tinyproxy missing: run scripts/deps");
  Proxy p;
  ASSERT_TRUE(p.Start()) << (p.child ? p.child->Stderr() : "no child");
  Echo target;
  auto good = *url::Parse("http://tunnel:s3cret@" + p.addr);
  auto c = DialHTTPProxy(good, target.l->Addr());
  ASSERT_TRUE(c.ok()) << c.error().Message();
  ASSERT_FALSE(lib::mux::WriteAll(**c, "HelloFromTvrAgent", 10 * core::Second));
  // "HelloFromTvrAgent" is 17 bytes, and ReadFull waits for exactly as many as asked.
  std::string got(17, '\0');
  ASSERT_FALSE(lib::mux::ReadFull(**c, got.data(), got.size(), 10 * core::Second));
  EXPECT_EQ(got, "HelloFromTvrAgent");

  auto bad = *url::Parse("http://tunnel:wrong@" + p.addr);
  auto refused = DialHTTPProxy(bad, target.l->Addr());
  ASSERT_FALSE(refused.ok());
  auto text = refused.error().Message();
  EXPECT_EQ(text.rfind("proxy refused connection: ", 0), 0u) << text;
  // The wording of the body is the proxy's own, so only its presence after the prefix is checked.
  EXPECT_GT(text.size(), std::string("proxy refused connection: ").size()) << "the proxy's body is quoted";
}

// A proxy that records the request head and answers as told.
struct ScriptedProxy {
  std::unique_ptr<net::Listener> l = std::move(*net::Listen("127.0.0.1:0"));
  std::string reply;
  std::string head;
  std::jthread t;
  // Set reply before calling this, and join t before reading head: the thread shares both without
  // a lock. It serves one connection.
  void Run() {
    t = std::jthread([this] {
      auto c = l->Accept();
      if (!c.ok()) return;
      std::string in;
      char b[1024];
      while (in.find("\r\n\r\n") == std::string::npos) {
        auto r = (*c)->Read(b, sizeof b);
        if (!r.ok() || *r == 0) return;
        in.append(b, *r);
      }
      head = in.substr(0, in.find("\r\n\r\n"));
      (void)(*c)->Write(reply);
      // Closed by the dialer after a refusal: the read ends.
      auto r = (*c)->Read(b, sizeof b);
      (void)r;
    });
  }
};

TEST(HTTPProxyDial, RequestShapeAndRefusal) {
  ScriptedProxy p;
  // The length matches "denied", so the dialer stops after 6 bytes. Without the header it would
  // read until the end of the stream, while this proxy waits for the dialer to close first.
  p.reply = "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 6\r\n\r\ndenied";
  p.Run();
  // A user without a password, and "https" still speaks plain TCP to the proxy.
  auto u = *url::Parse("https://agent@" + p.l->Addr());
  ProxyReply reply;
  auto r = DialHTTPProxy(u, "cloud.example:8080", &reply);
  p.t.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "proxy refused connection: denied");
  EXPECT_EQ(reply.code, 407);
  // The status line is split at its first space: "HTTP/1.1" becomes proto, the rest status, and
  // the three characters after the space the code 407.
  EXPECT_EQ(reply.String(), "&{Status:407 Proxy Authentication Required StatusCode:407 Proto:HTTP/1.1}");
  EXPECT_EQ(p.head.substr(0, p.head.find("\r\n")), "CONNECT cloud.example:8080 HTTP/1.1");
  EXPECT_NE(p.head.find("Host: cloud.example:8080"), std::string::npos);
  // With no colon in the user part the password stays empty, yet the encoded pair keeps its colon.
  EXPECT_NE(p.head.find("Proxy-Authorization: Basic " + crypto::Base64Encode("agent:")), std::string::npos) << p.head;
}

TEST(HTTPProxyDial, TargetWithLineBreakIsRefusedBeforeDialing) {
  // Nothing listens here: a refusal that dialed would fail differently.
  auto u = *url::Parse("http://127.0.0.1:1");
  // The explicit length 17 keeps the NUL after the 16 visible characters; a plain literal would
  // end before it.
  for (std::string target : {std::string("cloud.example:80\r\nX-Evil: 1"), std::string("cloud.example:80\0", 17)}) {
    auto r = DialHTTPProxy(u, target, nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message().rfind("invalid proxy target", 0), 0u) << r.error().Message();
  }
}

TEST(InitCloudURL, Table) {
  struct Case {
    const char* in;
    const char* out;  // scheme://host, or the error text
    bool ok;
  } cases[] = {
      {"cloud.example", "https://cloud.example:443", true},
      {"http://cloud.example", "http://cloud.example:443", true},
      {"https://cloud.example:8443", "https://cloud.example:8443", true},
      {"https://[::1]", "https://[::1]", true},
      {"cloud.example/",
       "cloud url not valid https://cloud.example/.Can't parse URL. Maybe is not valid. Can't connect to cloud.",
       false},
      {"cloud.example?a=1",
       "cloud url not valid https://cloud.example?a=1.Can't parse URL. Maybe is not valid. Can't connect to cloud.",
       false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = InitCloudURL(c.in);
    // A result holds either a value or an error, so the message picks the one that exists.
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? r->String() : r.error().Message());
    if (c.ok)
      EXPECT_EQ(r->scheme + "://" + r->host, c.out);
    else
      EXPECT_EQ(r.error().Message(), c.out);
  }
}

TEST(StopErrors, HangWrapsStop) {
  EXPECT_EQ(ErrHangExecution.Message(), "hang execution: stop connection");
  // Code that tests for the stop error therefore matches the hang error too.
  EXPECT_TRUE(core::errors::Is(ErrHangExecution, ErrStopConnection));
}

struct Counts : RWMetrics {
  std::atomic<int64_t> read{0}, written{0};
  void CountReadBytes(int64_t n) override { read += n; }
  void CountWrittenBytes(int64_t n) override { written += n; }
};

// Hands out ten bytes together with an error.
class TenThenFail : public mux::ByteConn {
 public:
  mux::Strand& strand() override { return *s_; }
  // n is not looked at, so the caller's buffer must hold at least ten bytes and stay valid until
  // the posted task runs.
  void ReadSome(char* p, size_t n, Done done) override {
    s_->Post([p, done = std::move(done)] {
      std::memset(p, 'x', 10);
      done(core::errors::New("broken"), 10);
    });
  }
  void Write(std::vector<std::string_view> bufs, Done done) override {
    // Summed before posting, so the task needs only the number and not the views.
    size_t n = 0;
    for (auto b : bufs) n += b.size();
    s_->Post([n, done = std::move(done)] { done(nullptr, n); });
  }
  void Close() override {}

 private:
  std::unique_ptr<mux::Strand> s_ = mux::NewStrand();
};

TEST(MetricsConnWrapper, CountsWhatReadsAndWritesMoved) {
  auto m = std::make_shared<Counts>();
  auto c = NewMetricsConnWrapper(std::make_unique<TenThenFail>(), m);
  char b[64];
  // Twenty bytes are wanted, but the first read brings ten and the error, so ReadFull fails. The
  // wrapper counts before passing the error on, hence 10.
  EXPECT_TRUE(mux::ReadFull(*c, b, 20));
  EXPECT_EQ(m->read.load(), 10);
  EXPECT_FALSE(mux::WriteAll(*c, "hello"));
  EXPECT_EQ(m->written.load(), 5);
}

// A socket's immediate reads and sends stay available through the wrapper, and count.
TEST(MetricsConnWrapper, KeepsTheImmediatePathsAndCountsThem) {
  auto [a, b] = mux::Pipe();
  // Checked on the bare end first, otherwise the same answers from the wrapper would prove
  // nothing.
  ASSERT_TRUE(a->CanTrySend() && a->CanTryRead());
  auto m = std::make_shared<Counts>();
  auto c = NewMetricsConnWrapper(std::move(a), m);
  ASSERT_TRUE(c->CanTrySend());
  ASSERT_TRUE(c->CanTryRead());
  // a has been moved into the wrapper, so the other end of the pipe serves for comparison.
  EXPECT_EQ(c->CanWaitWritable(), b->CanWaitWritable());
  core::Error err;
  std::vector<std::string_view> out{"hel", "lo"};
  EXPECT_EQ(c->TrySend(out, &err), 5u);
  EXPECT_FALSE(err);
  EXPECT_EQ(m->written.load(), 5);
  char got[5];
  EXPECT_FALSE(mux::ReadFull(*b, got, 5));
  EXPECT_EQ(std::string_view(got, 5), "hello");
  EXPECT_FALSE(mux::WriteAll(*b, "back!"));
  std::promise<core::Error> readable;
  // Posted so that the wait starts on the connection's strand. The callbacks hold references to
  // locals, which the wait below keeps alive until the result is set.
  c->strand().Post([&] { c->WaitReadable([&](core::Error e) { readable.set_value(e); }); });
  auto f = readable.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(f.get());
  char in[2], rest[8];
  // If "back!" arrives whole, two bytes fill in and three go to rest. A further pass starts at the
  // same buffers again, so only the count is checked.
  mux::ByteConn::ReadBuf bufs[] = {{in, sizeof in}, {rest, sizeof rest}};
  size_t n = 0;
  for (int i = 0; i < 100 && n < 5; i++) {
    n += c->TryReadV(bufs, 2, &err);
    ASSERT_FALSE(err);
  }
  EXPECT_EQ(n, 5u);
  EXPECT_EQ(m->read.load(), 5);
}

}  // namespace
}  // namespace local_tarvocloud::tarvorp::util
