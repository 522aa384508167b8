// The apps' server record over loopback: the Unix-domain, plain and TLS listeners together,
// the settings TLS takes from the plain ones, the fatal texts of a missing certificate, the
// limit of open connections and the bracketed IPv6 host.
#include "tarvodata/internal/pkg/restapi/server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

#include "platform/http/client.h"
#include "platform/io/io.h"
#include "testing/tlscert/tlscert.h"

namespace tarvodata::internal::pkg::restapi {
namespace {

// The reply body the tests look for; the result of Write is dropped, since a failed write shows up
// as a missing body on the client's side.
std::shared_ptr<http::Handler> Hello() {
  return http::MakeHandler([](http::ResponseWriter& w, http::Request&) { (void)w.Write("hello"); });
}

// One request over the Unix-domain socket, the whole reply as it came.
std::string UnixGet(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The copy is bounded by sun_path and always ends in a null byte; a longer path would be cut and
  // name another socket, so sockets go in the short directories that Dir makes.
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return "connect failed";
  // The request does not ask for the connection to be closed, yet the read loop below ends only at
  // the end of the stream: it relies on the server closing after its reply.
  std::string req = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  (void)::write(fd, req.data(), req.size());
  std::string out;
  char buf[4096];
  // Zero (the peer closed) and -1 (an error) both end the loop, so whatever had arrived by then is
  // returned.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

class Dir {
 public:
  Dir() {
    // mkdtemp writes the unique name over the X's in place, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/apiserver-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  // Takes the certificates and any socket file left inside along with the directory.
  ~Dir() { std::filesystem::remove_all(path); }
  std::string path;
};

TEST(APIServer, MissingCertificateTexts) {
  // Only emptiness counts: the named files do not exist, and the pair of names still gives the
  // empty text, which stands for nothing missing.
  struct Case {
    std::string cert, key, want;
  } cases[] = {
      {"", "", "the required flags `--tls-certificate` and `--tls-key` were not specified"},
      {"", "k.pem", "the required flag `--tls-certificate` was not specified"},
      {"c.pem", "", "the required flag `--tls-key` was not specified"},
      {"c.pem", "k.pem", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(APIServer::MissingCertificateText(c.cert, c.key), c.want);
}

TEST(APIServer, HTTPSWithoutCertificateEndsTheProcess) {
  APIServer s("query", nullptr);
  s.EnabledListeners = {"https"};
  s.TLSHost = "127.0.0.1";
  s.SetHandler(Hello());
  // The statement runs in a child process, so its exit leaves the test program running; the text
  // is matched against what the child wrote to stderr.
  EXPECT_EXIT((void)s.Serve(), ::testing::ExitedWithCode(1),
              "the required flags `--tls-certificate` and `--tls-key` were not specified");
}

TEST(APIServer, UnixPlainAndTLSTogether) {
  Dir dir;
  std::string cert = dir.path + "/cert.pem", key = dir.path + "/key.pem";
  // An Error is true when it holds a failure, hence ASSERT_FALSE. The address is also an
  // alternative name because the client below connects by IP and checks it.
  ASSERT_FALSE(tctest::tlscert::Write({.common_name = "127.0.0.1", .alt_names = "IP:127.0.0.1", .days = 1}, cert, key));

  APIServer s("query", nullptr);
  s.EnabledListeners = {"unix", "http", "https"};
  s.SocketPath = dir.path + "/query.sock";
  // Host and ReadTimeout are set on the plain side only, so the TLS values checked after Listen
  // can only have been derived by the server.
  s.Host = "127.0.0.1";
  s.ReadTimeout = 7 * core::Second;
  s.TLSCertificate = cert;
  s.TLSCertificateKey = key;
  s.GracefulTimeout = 5 * core::Second;
  s.SetHandler(Hello());
  // Listening apart from Serve makes the chosen ports known, and lets clients connect, before the
  // serving thread has started.
  ASSERT_FALSE(s.Listen());
  EXPECT_NE(s.Port, 0);
  EXPECT_NE(s.TLSPort, 0);
  EXPECT_EQ(s.TLSHost, "127.0.0.1") << "the TLS host is the plain one";
  EXPECT_EQ(s.TLSReadTimeout, 7 * core::Second);
  // Serve blocks until Shutdown, so it gets its own thread; the future carries its error back to
  // the last check.
  auto done = std::async(std::launch::async, [&] { return s.Serve(); });

  http::Client plain;
  auto r = plain.Get("http://127.0.0.1:" + std::to_string(s.Port) + "/");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*io::ReadAll(*(*r)->body), "hello");
  EXPECT_EQ((*r)->header.Get("Connection"), "close");

  http::ClientOptions o;
  // The generated certificate acts as its own authority, so the client needs no system one.
  o.ca_file = cert;
  http::Client secure(o);
  auto t = secure.Get("https://127.0.0.1:" + std::to_string(s.TLSPort) + "/");
  ASSERT_TRUE(t.ok()) << t.error().Message();
  EXPECT_EQ(*io::ReadAll(*(*t)->body), "hello");

  // UnixGet returns the status line and headers too, so the body is searched for, not compared.
  EXPECT_NE(UnixGet(s.SocketPath).find("hello"), std::string::npos);

  EXPECT_FALSE(s.Shutdown());
  // A second Shutdown must succeed as well, and Serve must then report an orderly stop as no
  // error.
  EXPECT_FALSE(s.Shutdown());
  EXPECT_FALSE(done.get());
}

TEST(APIServer, AuthoritiesFileWithoutCertificates) {
  Dir dir;
  std::string cert = dir.path + "/cert.pem", key = dir.path + "/key.pem", ca = dir.path + "/ca.pem";
  ASSERT_FALSE(tctest::tlscert::Write({.common_name = "x", .days = 1}, cert, key));
  // The temporary stream is destroyed at the end of this statement, so the text is on disk before
  // Serve reads it. The certificate and key are valid, which leaves this file as the only cause of
  // failure.
  std::ofstream(ca) << "nothing\n";
  APIServer s("query", nullptr);
  s.EnabledListeners = {"https"};
  s.TLSHost = "127.0.0.1";
  s.TLSCertificate = cert;
  s.TLSCertificateKey = key;
  s.TLSCACertificate = ca;
  s.SetHandler(Hello());
  auto err = s.Serve();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "cannot parse CA certificate");
}

TEST(APIServer, ListenLimitHoldsTheNextConnection) {
  APIServer s("query", nullptr);
  s.Host = "127.0.0.1";
  s.ListenLimit = 1;
  s.GracefulTimeout = 2 * core::Second;
  s.SetHandler(Hello());
  ASSERT_FALSE(s.Listen());
  auto done = std::async(std::launch::async, [&] { return s.Serve(); });
  std::string addr = "127.0.0.1:" + std::to_string(s.Port);
  // The one slot is held by a connection that sends nothing.
  auto idle = net::Dial(addr);
  ASSERT_TRUE(idle.ok());
  http::ClientOptions o;
  // Bounds the wait for an answer that must not come; without it the test would hang on the
  // occupied slot.
  o.timeout = 500 * core::Millisecond;
  http::Client c(o);
  EXPECT_FALSE(c.Get("http://" + addr + "/").ok()) << "no answer while the slot is taken";
  (void)(*idle)->Close();
  idle->reset();
  // Longer than before, as the server must first notice the idle connection's close and free its
  // slot.
  o.timeout = 10 * core::Second;
  http::Client later(o);
  auto r = later.Get("http://" + addr + "/");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*io::ReadAll(*(*r)->body), "hello");
  EXPECT_FALSE(s.Shutdown());
  EXPECT_FALSE(done.get());
}

TEST(APIServer, ListenerKindsAndHosts) {
  APIServer bad("query", nullptr);
  bad.EnabledListeners = {"quic"};
  EXPECT_TRUE(bad.Listen());
  APIServer v6("query", nullptr);
  v6.Host = "::1";
  // The host goes in brackets: "::1:0" would not parse as an address at all.
  if (auto err = v6.Listen()) {
    // A machine without IPv6 may fail to bind, which is accepted; only an address that could not
    // be split into host and port fails the test.
    EXPECT_EQ(err.Message().find("missing port"), std::string::npos) << err.Message();
  } else {
    EXPECT_EQ(v6.Host, "::1");
    EXPECT_NE(v6.Port, 0);
  }
  // Neither an api nor a handler is given, so Serve returns at once and can run on the test's own
  // thread.
  APIServer none("query", nullptr);
  none.Host = "127.0.0.1";
  auto err = none.Serve();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "can't create the default handler, as no api is set");
}

}  // namespace
}  // namespace tarvodata::internal::pkg::restapi
