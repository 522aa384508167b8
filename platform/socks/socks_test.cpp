/*
 * Tests the SOCKS5 client against a real danted process and against a scripted proxy. The first
 * test sends data through danted to a local echo server, then asks for a port that the
 * configuration blocks. The second plays the proxy in a thread, records what the client sends, and
 * compares the bytes after joining that thread. Both use loopback listeners whose ports the system
 * picks.
 */
#include "platform/socks/socks.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "testing/require/require.h"
#include "testing/subprocess/subprocess.h"

namespace socks {
namespace {

// Listening on port 0 makes the system choose an unused port. The listener goes away on return,
// leaving the port for danted to bind.
std::string FreeAddr() {
  auto l = net::Listen("127.0.0.1:0");
  std::string a = (*l)->Addr();
  return a;
}

// Echoes one connection's bytes back.
struct Echo {
  std::unique_ptr<net::Listener> l = std::move(*net::Listen("127.0.0.1:0"));
  // Declared after l, so the thread starts once the listener exists and is joined before the
  // listener is destroyed. Connections are served one after another; end of data or an error on
  // one leads back to Accept.
  std::jthread t{[this] {
    for (;;) {
      auto c = l->Accept();
      if (!c.ok()) return;
      char buf[4096];
      for (;;) {
        auto n = (*c)->Read(buf, sizeof buf);
        if (!n.ok() || *n == 0 || (*c)->Write(std::string_view(buf, *n))) break;
      }
    }
  }};
  // Closing first makes Accept fail, which ends the thread; otherwise the join in the jthread's
  // destructor would wait forever.
  ~Echo() { (void)l->Close(); }
};

// dante on a port of its own, no authentication, loopback only.
struct Dante {
  std::unique_ptr<tctest::subprocess::Child> child;
  std::string addr, dir;
  // Returns true only once danted accepts connections. On false, child may still be set, and its
  // stderr then tells why.
  bool Start() {
    addr = FreeAddr();
    auto port = addr.substr(addr.rfind(':') + 1);
    // mkdtemp writes the final name into its argument, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/danted.XXXXXX";
    dir = mkdtemp(tmpl);
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // danted reads it. Dante applies the first rule that matches, hence the block for port 1
    // stands before the general pass.
    std::ofstream(dir + "/danted.conf") << "logoutput: stderr\ninternal: 127.0.0.1 port = " << port
                                        << "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: none\n"
                                        << "user.unprivileged: nobody\n"
                                        << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                                        << "socks block { from: 0.0.0.0/0 to: 127.0.0.1/32 port = 1 }\n"
                                        << "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n";
    auto c = tctest::subprocess::Child::Start({"/usr/sbin/danted", "-f", dir + "/danted.conf", "-N", "1"});
    if (!c.ok()) return false;
    child = std::move(*c);
    // The process needs time to open its port; up to 200 tries with 25 ms between them give it
    // about 5 seconds.
    for (int i = 0; i < 200; i++) {
      if (net::Dial(addr).ok()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }
  ~Dante() {
    if (child) {
      // Kill and reap the process before its directory is removed.
      child->Kill(SIGKILL);
      (void)child->Wait(5 * core::Second);
    }
    std::filesystem::remove_all(dir);
  }
};

TEST(Socks5, ThroughDante) {
  TC_REQUIRE(access("/usr/sbin/danted", X_OK) == 0, "dante-server missing: run scripts/deps");
  Dante d;
  ASSERT_TRUE(d.Start()) << (d.child ? d.child->Stderr() : "no child");
  Echo target;
  auto port = target.l->Addr().substr(target.l->Addr().rfind(':') + 1);
  for (std::string scheme : {"socks5", "socks5h"}) {
    // The literal address travels as an IPv4 request and localhost as a name that danted resolves,
    // so both encodings are covered under each scheme.
    for (std::string host : {"127.0.0.1", "localhost"}) {
      SCOPED_TRACE(scheme + " " + host);
      auto c = Dial(*url::Parse(scheme + "://" + d.addr), host + ":" + port);
      ASSERT_TRUE(c.ok()) << c.error().Message();
      ASSERT_FALSE((*c)->Write("HelloFromTvrAgent"));
      char buf[17];
      size_t got = 0;
      // The 17 echoed bytes may arrive in several pieces.
      while (got < sizeof buf) {
        auto n = (*c)->Read(buf + got, sizeof buf - got);
        ASSERT_TRUE(n.ok() && *n > 0);
        got += *n;
      }
      EXPECT_EQ(std::string(buf, 17), "HelloFromTvrAgent");
    }
  }
  // Hits the block rule for port 1. The expected prefix comes from Handshake, so the failure has
  // to arise there and not in connecting to danted.
  auto refused = Dial(*url::Parse("socks5://" + d.addr), "127.0.0.1:1");
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().Message().find("socks connect 127.0.0.1:1: "), std::string::npos)
      << refused.error().Message();
}

// The credentials' exchange, byte by byte, with a scripted proxy.
TEST(Socks5, UserAndPassword) {
  struct Case {
    const char* name;
    std::string url;
    char auth_status;
    std::string error;  // "" : success
  } cases[] = {
      {"accepted", "socks5://tunnel:s3cret@", 0, ""},
      {"refused", "socks5://tunnel:wrong@", 1, "username/password authentication failed"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = net::Listen("127.0.0.1:0");
    std::string seen_greeting, seen_auth, seen_request;
    std::jthread peer([&] {
      auto s = (*l)->Accept();
      if (!s.ok()) return;
      // Collects exactly n bytes, or fewer if the client hangs up, in which case the comparisons
      // below fail.
      auto read = [&](size_t n) {
        std::string out(n, '\0');
        size_t got = 0;
        while (got < n) {
          auto r = (*s)->Read(out.data() + got, n - got);
          if (!r.ok() || *r == 0) break;
          got += *r;
        }
        return out.substr(0, got);
      };
      seen_greeting = read(4);
      (void)(*s)->Write(std::string("\x05\x02", 2));
      // Version and user length come first, then the user name, then the password with its own
      // length byte.
      std::string a = read(2);
      a += read(static_cast<uint8_t>(a[1]));
      std::string plen = read(1);
      a += plen + read(static_cast<uint8_t>(plen[0]));
      seen_auth = a;
      (void)(*s)->Write(std::string("\x01", 1) + c.auth_status);
      // After a refused login the client must stop, so no request is awaited.
      if (c.auth_status != 0) return;
      // Four fixed bytes, one length byte, the ten characters of camera.lan and two port bytes.
      seen_request = read(4 + 1 + 10 + 2);
      (void)(*s)->Write(std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x50", 10));
    });
    auto conn = Dial(*url::Parse(c.url + (*l)->Addr()), "camera.lan:80");
    // The recorded strings are written by the peer thread, so they may be read only after this
    // join.
    peer.join();
    EXPECT_EQ(seen_greeting, std::string("\x05\x02\x00\x02", 4));
    std::string user = c.url.substr(9, c.url.find(':', 9) - 9);
    std::string pass = c.url.substr(c.url.find(':', 9) + 1, c.url.find('@') - c.url.find(':', 9) - 1);
    EXPECT_EQ(seen_auth, std::string("\x01", 1) + char(user.size()) + user + char(pass.size()) + pass);
    if (c.error.empty()) {
      ASSERT_TRUE(conn.ok()) << conn.error().Message();
      // The name arrives unresolved as type 3 with length 0x0a, and port 80 as 00 50.
      EXPECT_EQ(seen_request, std::string("\x05\x01\x00\x03\x0a", 5) + "camera.lan" + std::string("\x00\x50", 2));
    } else {
      ASSERT_FALSE(conn.ok());
      EXPECT_NE(conn.error().Message().find(c.error), std::string::npos) << conn.error().Message();
    }
  }
  EXPECT_EQ(FromURL(*url::Parse("socks5://h")).value().first, "h:1080");
  EXPECT_EQ(FromURL(*url::Parse("ftp://h")).error().Message(), "proxy: unknown scheme: ftp");
}

}  // namespace
}  // namespace socks
