// The agent's streams as the tunnel opens them: raw HTTP/1.1 on multiplexer streams of
// one session, the installation a local server whose connections are counted.
#include "local-tarvocloud/tarvorp/agent/serving.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <latch>
#include <mutex>
#include <set>
#include <thread>

#include "local-tarvocloud/lib/mux/conn.h"
#include "local-tarvocloud/lib/mux/mux.h"
#include "local-tarvocloud/lib/mux/testing/io_threads.h"
#include "local-tarvocloud/model/tunnel_fields.h"
#include "local-tarvocloud/tarvorp/agent/agent.h"
#include "platform/core/strings.h"
#include "platform/http/httptest/httptest.h"
#include "platform/http/parser.h"
#include "platform/http/server.h"
#include "platform/http/shares.h"
#include "platform/io/io.h"
#include "platform/json/json.h"
#include "testing/netns/netns.h"

namespace local_tarvocloud::tarvorp::agent {
namespace {

namespace mux = lib::mux;

size_t Threads() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) n++;
  return n;
}

constexpr std::string_view kSiteNote = "a value far longer than any string kept in place";
std::string UntypedBody() {
  std::string b(600, 'x');
  for (size_t i = 0; i < b.size(); i++) b[i] = static_cast<char>('a' + i % 26);
  return b;
}

struct Reply {
  int status = 0;
  http::Header header;
  std::string body;
  bool complete = false;  // the reply's own framing ended it
};

// One reply from the stream; bytes past it stay in carry.
Reply ReadReply(mux::Stream& st, std::string& carry, bool head = false) {
  auto parser = std::make_unique<http::detail::ResponseParser>(1 << 20);
  if (head) parser->SkipBody();
  Reply r;
  std::string buf = std::move(carry);
  carry.clear();
  st.SetReadDeadline(core::Now().Add(10 * core::Second));
  for (;;) {
    if (!buf.empty()) {
      size_t used = 0;
      std::string why;
      auto s = parser->Put(buf, &used, &why);
      if (s == http::detail::ResponseParser::Status::kError) return r;
      for (auto v : parser->Body()) r.body.append(v);
      buf.erase(0, used);
      if (parser->HeaderDone()) {
        r.status = parser->Head().status;
        r.header = parser->Head().header;
      }
      if (parser->Done()) {
        r.complete = true;
        carry = std::move(buf);
        return r;
      }
      if (used > 0 && !buf.empty()) continue;
    }
    char tmp[65536];
    auto n = st.Read(tmp, sizeof tmp);
    if (!n.ok() || *n == 0) {
      if (parser->HeaderDone()) r.complete = parser->PutEOF();
      return r;
    }
    buf.append(tmp, *n);
  }
}

// Whether the agent has closed its side of the stream.
bool Ended(mux::Stream& st) {
  st.SetReadDeadline(core::Now().Add(10 * core::Second));
  char c;
  auto n = st.Read(&c, 1);
  return !n.ok() ? !core::errors::Is(n.error(), net::ErrTimeout) : *n == 0;
}

struct Site {
  // The site stands for an installation's own server, not one of this system's: every user's
  // exchanges come to it from the agent, with no share of its handlers per client.
  struct NoHandlerShare {
    NoHandlerShare() { http::ClientShares::Process().SetHandlers(0); }
    ~NoHandlerShare() { http::ClientShares::Process().SetHandlers(http::HandlerThreadsMax() / 8); }
  } no_handler_share;
  std::atomic<int> conns{0};
  // Requests to /app/gather so far; one is answered once ?until= of them have come.
  std::atomic<int> gathered{0};
  std::unique_ptr<httptest::Server> srv;
  Site() {
    http::ServerOptions o;
    o.conn_state = [this](const net::Conn&, http::ConnState s) {
      if (s == http::ConnState::kNew) conns++;
    };
    srv = std::make_unique<httptest::Server>(http::MakeHandler([this](http::ResponseWriter& w, http::Request& r) {
                                               if (r.url.path == "/app/gather") {
                                                 int until = std::stoi(r.url.Query().Get("until"));
                                                 gathered++;
                                                 for (int i = 0; i < 5000 && gathered.load() < until; i++)
                                                   std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                                 (void)w.Write("gathered");
                                                 return;
                                               }
                                               Serve(w, r);
                                             }),
                                             o);
  }
  static void Serve(http::ResponseWriter& w, http::Request& r) {
    const std::string& p = r.url.path;
    if (p == "/app/len") {
      size_t n = std::stoul(r.url.Query().Get("n"));
      w.Header().Set("Content-Type", "application/octet-stream");
      w.Header().Set("Content-Length", std::to_string(n));
      std::string chunk(n, 'x');
      for (size_t i = 0; i < n; i++) chunk[i] = static_cast<char>('a' + i % 26);
      (void)w.Write(chunk);
      return;
    }
    if (p == "/app/chunks") {
      w.Header().Set("Content-Type", "text/plain");
      for (int i = 0; i < 3; i++) {
        (void)w.Write("piece" + std::to_string(i) + ";");
        w.Flush();
      }
      return;
    }
    if (p == "/app/echo") {
      auto body = io::ReadAll(*r.body);
      (void)w.Write(core::Sprintf("%s te=%s cl=%d host=%s auth=%s body=%s", r.method,
                                  core::strings::Join(r.transfer_encoding, ","), r.content_length, r.host,
                                  r.header.Get("Authorization"), body.ok() ? *body : std::string("<error>")));
      return;
    }
    if (p == "/app/trickle") {
      // Never silent for long, but longer in all than any one limit of the tests.
      for (int i = 0; i < 10; i++) {
        (void)w.Write("t" + std::to_string(i) + ";");
        w.Flush();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      return;
    }
    if (p == "/app/sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      (void)w.Write("late");
      return;
    }
    if (p == "/app/untyped") {
      // No type, and too few bytes at first to tell it: the rest comes in a later read.
      auto h = w.Hijack();
      if (!h.ok()) return;
      std::string body = UntypedBody();
      (void)h->conn->Write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\nX-Site-Note: " + std::string(kSiteNote) + "\r\n\r\n" + body.substr(0, 10));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      (void)h->conn->Write(body.substr(10));
      (void)h->conn->Close();
      return;
    }
    if (p == "/app/cut" || p == "/app/cutchunk") {
      auto h = w.Hijack();
      if (!h.ok()) return;
      (void)h->conn->Write(p == "/app/cut" ? "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"
                                           : "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab");
      (void)h->conn->Close();
      return;
    }
    (void)w.Write("private " + r.url.RequestURI());
  }
};

struct Harness {
  Site site;
  std::unique_ptr<Agent> agent;
  std::shared_ptr<mux::Session> session;
  std::future<core::Error> serving;

  explicit Harness(std::shared_ptr<http::Handler> cc = nullptr, std::map<std::string, std::string> prefixes = {}) {
    Config c;
    c.DomainID = "42";
    c.AuthToken = "domain-token";
    c.DefaultPrivateURL = "http://" + site.srv->Addr() + "/app";
    c.PrefixesToPrivateURLs = std::move(prefixes);
    c.CloudURL = *url::Parse("http://127.0.0.1:1");
    auto a = Agent::New(c, logging::Logger(), std::move(cc));
    EXPECT_TRUE(a.ok());
    agent = std::move(*a);
    auto [mine, theirs] = mux::Pipe();
    serving = std::async(std::launch::async, [this, conn = std::move(mine)]() mutable {
      return agent->ServeInConnection(ctx::Context::Background(), std::move(conn));
    });
    char hello[17];
    EXPECT_FALSE(mux::ReadFull(*theirs, hello, sizeof hello, 10 * core::Second));
    session = std::move(*mux::Client(std::move(theirs)));
  }
  ~Harness() {
    agent->Disconnect("bye");
    EXPECT_EQ(serving.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
  std::unique_ptr<mux::Stream> Open() {
    auto st = session->OpenStream();
    EXPECT_TRUE(st.ok());
    return std::move(*st);
  }
  // One exchange on a stream of its own.
  Reply Do(const std::string& request, bool head = false) {
    auto st = Open();
    EXPECT_FALSE(st->Write(request));
    std::string carry;
    return ReadReply(*st, carry, head);
  }
};

std::string Get(const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: site.example\r\n" + extra + "\r\n";
}

// Streams waiting for a head and kept-alive streams between exchanges hold no thread of
// the agent, however many there are.
TEST(AgentLoop, IdleAndKeptAliveStreamsHoldNoThread) {
  Harness h;
  auto warm = h.Do(Get("/warm"));
  ASSERT_EQ(warm.status, 200);
  size_t before = Threads();
  std::vector<std::unique_ptr<mux::Stream>> kept, waiting;
  for (int i = 0; i < 48; i++) {
    auto st = h.Open();
    ASSERT_FALSE(st->Write(Get("/n/" + std::to_string(i))));
    std::string carry;
    auto r = ReadReply(*st, carry);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "private /app/n/" + std::to_string(i));
    kept.push_back(std::move(st));
    auto w = h.Open();
    ASSERT_FALSE(w->Write("GET /half HTTP/1.1\r\nHost: x\r\n"));
    waiting.push_back(std::move(w));
  }
  // Let any thread the agent would start for them start.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  size_t after = Threads();
  EXPECT_LE(after, before + 4) << before << " -> " << after;
  // One connection to the site served them all, one after another.
  EXPECT_EQ(h.site.conns.load(), 1);
  // The kept-alive streams still serve.
  std::string carry;
  ASSERT_FALSE(kept[7]->Write(Get("/again")));
  EXPECT_EQ(ReadReply(*kept[7], carry).body, "private /app/again");
}

// Streams the loop hands to the server (a head it does not relay itself, HTTP/2 in clear) and
// that then go quiet hold no thread of the agent either: the server waits for them on its
// reactor.
TEST(AgentLoop, StreamsTheServerTakesHoldNoThreadWhileQuiet) {
  Harness h;
  // The server's pools start with the first.
  auto warm = h.Do("GET /w/../warm HTTP/1.1\r\nHost: site.example\r\n\r\n");
  ASSERT_EQ(warm.status, 301);
  auto settled = [](size_t most) {
    size_t n = Threads();
    // Pool threads end a few seconds after their last job.
    for (int i = 0; i < 150 && n > most; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      n = Threads();
    }
    return n;
  };
  const size_t before = settled(64);
  std::vector<std::unique_ptr<mux::Stream>> held;
  for (int i = 0; i < 200; i++) {
    // An unclean path is the server's to answer (a redirect); the stream stays open after it.
    auto st = h.Open();
    ASSERT_FALSE(st->Write("GET /n/../" + std::to_string(i) + " HTTP/1.1\r\nHost: site.example\r\n\r\n"));
    std::string carry;
    auto r = ReadReply(*st, carry);
    ASSERT_EQ(r.status, 301) << i;
    held.push_back(std::move(st));
  }
  for (int i = 0; i < 100; i++) {
    // The preface and empty SETTINGS; the server's SETTINGS come back, then both are quiet.
    auto st = h.Open();
    ASSERT_FALSE(st->Write(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\x04\0\0\0\0\0", 9)));
    st->SetReadDeadline(core::Now().Add(10 * core::Second));
    char frame[9];
    size_t got = 0;
    while (got < sizeof frame) {
      auto n = st->Read(frame + got, sizeof frame - got);
      ASSERT_TRUE(n.ok() && *n > 0) << "HTTP/2 stream " << i;
      got += *n;
    }
    EXPECT_EQ(frame[3], 0x04) << "a SETTINGS frame first";
    held.push_back(std::move(st));
  }
  const size_t after = settled(before + 8);
  EXPECT_LT(after, before + 16) << held.size() << " quiet streams; " << before << " threads before";
  // The kept-alive ones still serve.
  std::string carry;
  ASSERT_FALSE(held[5]->Write("GET /again/. HTTP/1.1\r\nHost: site.example\r\n\r\n"));
  EXPECT_EQ(ReadReply(*held[5], carry).status, 301);
}

// Many exchanges in flight at once on one session all arrive whole.
TEST(AgentLoop, ConcurrentExchangesOnOneSession) {
  Harness h;
  std::vector<std::future<Reply>> all;
  for (int i = 0; i < 32; i++)
    all.push_back(
        std::async(std::launch::async, [&h, i] { return h.Do(Get("/len?n=" + std::to_string(100000 + i))); }));
  for (int i = 0; i < 32; i++) {
    auto r = all[i].get();
    ASSERT_EQ(r.status, 200) << i;
    ASSERT_EQ(r.body.size(), 100000u + i) << i;
    EXPECT_EQ(r.body[26], 'a');
    EXPECT_TRUE(r.complete);
  }
  EXPECT_LE(h.site.conns.load(), 32);
}

// A load with more exchanges in flight than a small idle set holds keeps its connections
// to the site from one round to the next instead of dialling afresh.
TEST(AgentLoop, ASteadyLoadKeepsItsSiteConnections) {
  Harness h;
  constexpr int kInFlight = 40;
  for (int round = 1; round <= 3; round++) {
    SCOPED_TRACE(round);
    std::vector<std::future<Reply>> all;
    // Each is answered once all of the round are at the site, so all are in flight at once.
    for (int i = 0; i < kInFlight; i++)
      all.push_back(std::async(
          std::launch::async, [&h, round] { return h.Do(Get("/gather?until=" + std::to_string(round * kInFlight))); }));
    for (auto& f : all) EXPECT_EQ(f.get().body, "gathered");
  }
  EXPECT_EQ(h.site.conns.load(), kInFlight);
}

TEST(AgentLoop, KeepsTheSiteConnectionAndTheStreamAlive) {
  Harness h;
  auto st = h.Open();
  std::string carry;
  for (int i = 0; i < 5; i++) {
    ASSERT_FALSE(st->Write(Get("/k" + std::to_string(i))));
    auto r = ReadReply(*st, carry);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "private /app/k" + std::to_string(i));
  }
  // Two at once in one write: the second waits in the buffer for the first to end.
  ASSERT_FALSE(st->Write(Get("/p1") + Get("/p2")));
  EXPECT_EQ(ReadReply(*st, carry).body, "private /app/p1");
  EXPECT_EQ(ReadReply(*st, carry).body, "private /app/p2");
  for (int i = 0; i < 3; i++) EXPECT_EQ(h.Do(Get("/other")).body, "private /app/other");
  EXPECT_EQ(h.site.conns.load(), 1);
  // "Connection: close" ends the stream after the reply.
  ASSERT_FALSE(st->Write(Get("/last", "Connection: close\r\n")));
  auto r = ReadReply(*st, carry);
  EXPECT_EQ(r.body, "private /app/last");
  EXPECT_EQ(r.header.Get("Connection"), "close");
  EXPECT_TRUE(Ended(*st));
}

TEST(AgentLoop, BodiesByLengthAndInChunksBothWays) {
  Harness h;
  // Request bodies: by length, in chunks, none.
  auto len = h.Do("POST /echo HTTP/1.1\r\nHost: s\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_EQ(len.body, "POST te= cl=5 host=s auth= body=hello");
  auto chunked =
      h.Do("PUT /echo HTTP/1.1\r\nHost: s\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.body, "PUT te=chunked cl=-1 host=s auth= body=abcdefg");
  auto none = h.Do("POST /echo HTTP/1.1\r\nHost: s\r\nAuthorization: Basic eDp5\r\n\r\n");
  EXPECT_EQ(none.body, "POST te= cl=0 host=s auth=Basic eDp5 body=");
  // A body larger than any buffer, sent in pieces.
  {
    auto st = h.Open();
    std::string big(3 << 20, 'q');
    ASSERT_FALSE(st->Write(core::Sprintf("POST /echo HTTP/1.1\r\nHost: s\r\nContent-Length: %d\r\n\r\n", big.size())));
    for (size_t off = 0; off < big.size(); off += 100000)
      ASSERT_FALSE(st->Write(std::string_view(big).substr(off, 100000)));
    std::string carry;
    auto r = ReadReply(*st, carry);
    EXPECT_EQ(r.body.size(), std::string("POST te= cl=3145728 host=s auth= body=").size() + big.size());
  }
  // Replies: by length (large), chunked, and the head of one.
  auto big = h.Do(Get("/len?n=5000000"));
  ASSERT_EQ(big.status, 200);
  EXPECT_EQ(big.header.Get("Content-Length"), "5000000");
  EXPECT_EQ(big.body.size(), 5000000u);
  EXPECT_EQ(big.body.substr(0, 3), "abc");
  EXPECT_TRUE(big.complete);
  auto pieces = h.Do(Get("/chunks"));
  EXPECT_EQ(pieces.header.Get("Transfer-Encoding"), "chunked");
  EXPECT_EQ(pieces.body, "piece0;piece1;piece2;");
  EXPECT_TRUE(pieces.complete);
  auto head = h.Do("HEAD /len?n=77 HTTP/1.1\r\nHost: s\r\n\r\n", true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header.Get("Content-Length"), "77");
  EXPECT_EQ(head.body, "");
  // Untyped replies are typed from their first bytes; every reply carries a date.
  auto plain = h.Do(Get("/x"));
  EXPECT_EQ(plain.header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(plain.header.Get("Date").empty());
}

// A body that comes in several frames, apart from its head, by length or in chunks, is
// relayed whole on a kept-alive stream, and the stream takes the next request after it.
TEST(AgentLoop, BodiesInSeveralFramesOnAKeptAliveStream) {
  Harness h;
  auto st = h.Open();
  std::string carry;
  auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(3)); };
  std::string big(70000, 'x');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>('a' + i % 26);
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    ASSERT_FALSE(st->Write(core::Sprintf("POST /echo HTTP/1.1\r\nHost: s\r\nContent-Length: %d\r\n\r\n", big.size())));
    for (size_t off = 0; off < big.size(); off += 20000) {
      pause();
      ASSERT_FALSE(st->Write(std::string_view(big).substr(off, 20000)));
    }
    auto len = ReadReply(*st, carry);
    EXPECT_TRUE(len.complete);
    EXPECT_EQ(len.body, "POST te= cl=70000 host=s auth= body=" + big);
    ASSERT_FALSE(st->Write("PUT /echo HTTP/1.1\r\nHost: s\r\nTransfer-Encoding: chunked\r\n\r\n"));
    for (std::string_view piece : {"3\r\nabc\r\n", "4\r", "\ndefg\r\n", "0\r\n", "\r\n"}) {
      pause();
      ASSERT_FALSE(st->Write(piece));
    }
    auto chunked = ReadReply(*st, carry);
    EXPECT_TRUE(chunked.complete);
    EXPECT_EQ(chunked.body, "PUT te=chunked cl=-1 host=s auth= body=abcdefg");
    ASSERT_FALSE(st->Write(Get("/after")));
    EXPECT_EQ(ReadReply(*st, carry).body, "private /app/after");
  }
}

// A site that stops mid-reply leaves the stream ended without the reply's end, so the
// relay cannot hand its client a part for the whole.
TEST(AgentLoop, ASiteThatDropsMidReplyEndsTheStream) {
  Harness h;
  for (const char* target : {"/cut", "/cutchunk"}) {
    SCOPED_TRACE(target);
    auto st = h.Open();
    ASSERT_FALSE(st->Write(Get(target)));
    std::string carry;
    auto r = ReadReply(*st, carry);
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(r.complete);
    EXPECT_TRUE(Ended(*st));
  }
  // And the agent goes on serving.
  EXPECT_EQ(h.Do(Get("/after")).body, "private /app/after");
}

// A site of raw sockets: each connection's requests are answered by reply (the request's
// method, target and how many requests the connection had), which returns what to send,
// whether to keep the connection and how to end it.
struct RawSite {
  struct Answer {
    std::string bytes;
    bool keep = true;
    bool reset = false;  // end the connection with a reset, not a close
  };
  std::function<Answer(const std::string& method, int nth)> reply;
  int fd = -1;
  std::string addr;
  std::mutex mu;
  std::map<std::string, int> methods;  // requests seen, by method
  std::vector<std::thread> conns;
  std::thread acceptor;
  std::atomic<bool> done{false};

  explicit RawSite(std::function<Answer(const std::string&, int)> r) : reply(std::move(r)) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 64), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    acceptor = std::thread([this] {
      for (;;) {
        int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) return;
        std::lock_guard l(mu);
        conns.emplace_back([this, c] { Serve(c); });
      }
    });
  }
  ~RawSite() {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    acceptor.join();
    std::lock_guard l(mu);
    for (auto& t : conns) t.join();
  }
  int Seen(const std::string& m) {
    std::lock_guard l(mu);
    return methods[m];
  }
  void Serve(int c) {
    std::string in;
    char buf[4096];
    timeval tv{5, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    for (int nth = 1;; nth++) {
      size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) return (void)::close(c);
        in.append(buf, static_cast<size_t>(n));
      }
      std::string method = in.substr(0, in.find(' '));
      in.erase(0, end + 4);
      {
        std::lock_guard l(mu);
        methods[method]++;
      }
      Answer a = reply(method, nth);
      if (!a.bytes.empty()) (void)::send(c, a.bytes.data(), a.bytes.size(), MSG_NOSIGNAL);
      if (a.keep) continue;
      if (a.reset) {
        linger lg{1, 0};
        ::setsockopt(c, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
      }
      ::close(c);
      return;
    }
  }
};

// A reply that runs to the end of the site's connection is whole only when that end is a
// clean one; a reset cuts it off, and the tunnel's side must see it cut off too.
TEST(AgentLoop, AReplyToTheEndIsWholeOnlyAtACleanEnd) {
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "closed");
    RawSite site([reset](const std::string&, int) {
      return RawSite::Answer{"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nbytes until the end", false, reset};
    });
    Harness h(nullptr, {{"raw", site.addr}});
    auto st = h.Open();
    ASSERT_FALSE(st->Write(Get("/raw/x")));
    std::string carry;
    auto r = ReadReply(*st, carry);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.complete, !reset) << "body " << r.body;
    if (!reset) {
      EXPECT_EQ(r.body, "bytes until the end");
    }
  }
}

// The head of a reply whose type is told from bytes that come later waits for them: the
// site's fields outlive the read that brought them, whose buffer takes the rest.
TEST(AgentLoop, TheSitesFieldsOutliveTheReadThatBroughtThem) {
  Harness h;
  auto r = h.Do(Get("/untyped"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header.Get("X-Site-Note"), kSiteNote);
  EXPECT_EQ(r.header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.body, UntypedBody());
}

// The head written for the relay from the site's fields in place leaves out the hop fields
// and those the site's Connection names, and gives the rest under their canonical names.
TEST(AgentLoop, TheSitesHopFieldsStayBetweenTheAgentAndTheSite) {
  RawSite site([](const std::string&, int) {
    return RawSite::Answer{
        "HTTP/1.1 200 OK\r\nConnection: x-hop, keep-alive\r\nX-Hop: secret\r\nKeep-Alive: timeout=5\r\n"
        "content-type: text/plain\r\nx-two: 1\r\nX-Two: 2\r\nContent-Length: 2\r\n\r\nok",
        true};
  });
  Harness h(nullptr, {{"raw", site.addr}});
  auto r = h.Do(Get("/raw/x"));
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.header.Has("X-Hop"));
  EXPECT_FALSE(r.header.Has("Keep-Alive"));
  EXPECT_FALSE(r.header.Has("Connection"));
  EXPECT_EQ(r.header.Get("Content-Type"), "text/plain");
  ASSERT_TRUE(r.header.Has("X-Two"));
  EXPECT_EQ(*r.header.Values("X-Two"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(r.body, "ok");
  EXPECT_TRUE(r.complete);
}

// A kept site connection that the site closes after taking a request, before a byte of
// reply, may or may not have seen it acted on: only a request that changes nothing is sent
// again on a new connection; the others are answered 502.
TEST(AgentLoop, OnlySafeRequestsAreSentAgainWhenAKeptSiteConnectionCloses) {
  struct Case {
    const char* method;
    bool again;
  } cases[] = {{"GET", true},   {"HEAD", true},    {"OPTIONS", true}, {"TRACE", true},
               {"POST", false}, {"DELETE", false}, {"PUT", false},    {"PATCH", false}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.method);
    // A connection's first request is answered and the connection kept; its second is taken
    // and the connection closed without a word.
    RawSite site([](const std::string&, int nth) {
      if (nth == 1) return RawSite::Answer{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", true};
      return RawSite::Answer{"", false};
    });
    Harness h(nullptr, {{"raw", site.addr}});
    ASSERT_EQ(h.Do(Get("/raw/warm")).status, 200);
    auto r =
        h.Do(std::string(c.method) + " /raw/x HTTP/1.1\r\nHost: site.example\r\n\r\n", c.method == std::string("HEAD"));
    EXPECT_EQ(r.status, c.again ? 200 : 502);
    // The first GET was the one that left the connection kept.
    int warm = c.method == std::string("GET") ? 1 : 0;
    EXPECT_EQ(site.Seen(c.method) - warm, c.again ? 2 : 1);
  }
}

// A site that closes a connection just after a reply that did not say so: a request that
// would not be sent twice never goes out on that connection (the agent looks before it
// takes it), and one that may be sent twice goes again on a fresh one.
TEST(AgentLoop, AKeptSiteConnectionClosedAfterItsReplyFailsNoRequest) {
  for (const char* method : {"GET", "POST", "DELETE"}) {
    SCOPED_TRACE(method);
    RawSite site([](const std::string&, int) {
      return RawSite::Answer{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false};
    });
    Harness h(nullptr, {{"raw", site.addr}});
    ASSERT_EQ(h.Do(Get("/raw/warm")).status, 200);
    // The close has reached the agent by the next request, which comes while the
    // connection counts as just used.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto r = h.Do(std::string(method) + " /raw/x HTTP/1.1\r\nHost: site.example\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(r.status, 200);
  }
}

// Idle kept streams hold no buffer for their next request: what each holds is the
// exchange's bookkeeping, far less than a read buffer.
TEST(AgentLoop, IdleKeptStreamsHoldNoReadBuffer) {
  Harness h;
  ASSERT_EQ(h.Do(Get("/warm")).status, 200);
  std::vector<std::unique_ptr<mux::Stream>> kept;
  auto keep = [&](int n) {
    for (int i = 0; i < n; i++) {
      auto st = h.Open();
      ASSERT_FALSE(st->Write(Get("/n")));
      std::string carry;
      ASSERT_EQ(ReadReply(*st, carry).status, 200);
      kept.push_back(std::move(st));
    }
    // The replies' last steps settle.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  };
  auto allocated = [] {
    malloc_trim(0);
    auto m = mallinfo2();
    return static_cast<int64_t>(m.uordblks + m.hblkhd);
  };
  keep(32);
  int64_t before = allocated();
  keep(256);
  int64_t each = (allocated() - before) / 256;
  RecordProperty("bytes_per_idle_stream", std::to_string(each));
  // Both ends of each stream are in this process; a read buffer alone would be 16 KiB.
  EXPECT_LT(each, 8 << 10) << "bytes held per idle kept stream, both ends";
  // They still serve.
  std::string carry;
  ASSERT_FALSE(kept[100]->Write(Get("/again")));
  EXPECT_EQ(ReadReply(*kept[100], carry).body, "private /app/again");
}

// A site address that drops every connection attempt holds up only the requests for it:
// the agent dials without a thread, so any number of them leave the other sites' dials
// alone.
TEST(AgentLoop, ABlackHoledSiteHoldsUpNoOtherDial) {
  TC_OUTSIDE_PEER(peer);
  // A listener of the outside host whose backlog is full: every further SYN is dropped.
  int lfd = -1;
  std::string dead;
  std::vector<int> fill;
  ASSERT_FALSE(peer.Run([&] {
    lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, peer.Address().c_str(), &a.sin_addr);
    ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(lfd, 0), 0);
    socklen_t len = sizeof a;
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    dead = peer.Address() + ":" + std::to_string(ntohs(a.sin_port));
    for (int i = 0; i < 4; i++) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      (void)::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fill.push_back(c);
    }
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Harness h(nullptr, {{"dead", dead}});
  std::vector<std::unique_ptr<mux::Stream>> waiting;
  for (int i = 0; i < 16; i++) {
    auto st = h.Open();
    ASSERT_FALSE(st->Write(Get("/dead/x")));
    waiting.push_back(std::move(st));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto began = std::chrono::steady_clock::now();
  auto live = std::async(std::launch::async, [&] { return h.Do(Get("/live")); });
  ASSERT_EQ(live.wait_for(std::chrono::seconds(1)), std::future_status::ready)
      << "a live site waited behind the black-holed one";
  EXPECT_EQ(live.get().body, "private /app/live");
  RecordProperty(
      "live_ms",
      std::to_string(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count()));
  waiting.clear();
  for (int c : fill) ::close(c);
  ::close(lfd);
}

TEST(AgentLoop, ASiteThatIsNotThereIsABadGateway) {
  Config c;
  Harness h;
  h.site.srv.reset();
  auto r = h.Do(Get("/gone"));
  EXPECT_EQ(r.status, 502);
  EXPECT_TRUE(r.complete);
}

// The agent's own routes, the cloud-client API and broken requests are the server's, on a
// stream of their own or after a relayed exchange on the same one.
TEST(AgentLoop, ControlRoutesGoToTheServer) {
  Harness h(http::MakeHandler(
      [](http::ResponseWriter& w, http::Request& r) { (void)w.Write("cloud-client api " + r.url.path); }));
  auto info = h.Do(Get("/_tarvocloud/domainInfo"));
  ASSERT_EQ(info.status, 200);
  model::DomainInfoMsg m;
  ASSERT_FALSE(json::Unmarshal(info.body, m)) << info.body;
  EXPECT_EQ(m.DomainID, "42");
  EXPECT_EQ(h.Do(Get("/api/v1/cc/units")).body, "cloud-client api /api/v1/cc/units");
  EXPECT_EQ(h.Do(Get("/a/../b")).status, 301);
  EXPECT_EQ(h.Do("GET /x HTTP/1.1\r\n\r\n").status, 400);  // no Host
  EXPECT_EQ(h.Do("BROKEN\r\n\r\n").status, 400);
  // Unusual requests still reach the installation, the blocking way.
  EXPECT_EQ(h.Do("GET /old HTTP/1.0\r\nHost: s\r\n\r\n").body, "private /app/old");
  EXPECT_EQ(h.Do(Get("/expect", "Expect: 100-continue\r\n")).body, "private /app/expect");
  // A relayed exchange, then two for the server in the same write.
  auto st = h.Open();
  std::string carry;
  ASSERT_FALSE(st->Write(Get("/first")));
  EXPECT_EQ(ReadReply(*st, carry).body, "private /app/first");
  ASSERT_FALSE(st->Write(Get("/api/v1/cc/a") + Get("/api/v1/cc/b")));
  EXPECT_EQ(ReadReply(*st, carry).body, "cloud-client api /api/v1/cc/a");
  EXPECT_EQ(ReadReply(*st, carry).body, "cloud-client api /api/v1/cc/b");
}

class FixedExchanger : public TokenExchanger {
 public:
  void Clear() override {}
  core::Result<TokenAnswer> ExchangeLoginPass(const std::string&, const std::string&) override {
    return core::errors::New("no");
  }
  core::Result<TokenAnswer> ExchangeToken(const std::string& cloud) override {
    if (cloud == "bad") return core::errors::New("refused");
    return TokenAnswer{"X-Site-Token", "site-" + cloud};
  }
};

TEST(AgentLoop, CloudTokensAreExchangedOffTheLoop) {
  Harness h;
  h.agent->SetTokenExchanger(std::make_shared<FixedExchanger>());
  auto ok = h.Do("POST /echo HTTP/1.1\r\nHost: s\r\nAuthorization: Bearer c1\r\nContent-Length: 2\r\n\r\nhi");
  EXPECT_EQ(ok.body, "POST te= cl=2 host=s auth=Bearer site-c1 body=hi");
  auto bad = h.Do(Get("/echo", "Authorization: Bearer bad\r\n"));
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bad.body, "failed exchange cloud token to tvn token with error: refused");
}

// The stream server alone on a session of its own, with short limits.
struct Loop {
  Site site;
  std::shared_ptr<loop::Env> env = std::make_shared<loop::Env>();
  std::unique_ptr<loop::StreamServer> streams;
  std::shared_ptr<mux::Session> agent_end, tunnel_end;
  std::jthread accept;
  explicit Loop(loop::Limits limits) {
    env->cfg.DomainID = "1";
    env->cfg.DefaultPrivateURL = "http://" + site.srv->Addr() + "/app";
    EXPECT_FALSE(env->cfg.Validate());
    env->limits = limits;
    env->pool = std::make_shared<core::TaskPool>("agent-work", 2);
    env->closer = std::make_shared<core::TaskPool>("agent-close", 1);
    env->sites = std::make_shared<loop::SitePool>(env->closer);
    env->tex = std::make_shared<loop::TexSlot>();
    env->fallback = std::make_shared<http::Server>(
        http::MakeHandler([](http::ResponseWriter& w, http::Request&) { (void)w.Write("server"); }));
    streams = std::make_unique<loop::StreamServer>(env);
    auto [a, b] = mux::Pipe();
    agent_end = *mux::Server(std::move(a));
    tunnel_end = *mux::Client(std::move(b));
    accept = std::jthread([this] {
      for (;;) {
        auto st = agent_end->AcceptStream();
        if (!st.ok()) return;
        streams->Serve(std::move(*st));
      }
    });
  }
  ~Loop() {
    agent_end->Close();
    accept = {};
    streams->CloseAll();
    (void)env->fallback->Close();
  }
};

// A head that comes a few bytes at a time is relayed like one that comes whole.
TEST(AgentLoop, AHeadInPiecesIsRelayed) {
  Loop l(loop::Limits{});
  for (size_t piece : {7, 1000}) {
    SCOPED_TRACE(piece);
    auto st = *l.tunnel_end->OpenStream();
    std::string head = Get("/pieces", "X-A: 1\r\n");
    for (size_t off = 0; off < head.size();) {
      // A line at a time, or a few bytes.
      size_t n = piece < 1000 ? piece : head.find("\r\n", off) + 2 - off;
      ASSERT_FALSE(st->Write(std::string_view(head).substr(off, n)));
      off += n;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::string carry;
    EXPECT_EQ(ReadReply(*st, carry).body, "private /app/pieces");
  }
}

// Heads and replies larger than a fresh buffer, on a kept-alive stream whose buffers go
// between exchanges, arrive whole and in order.
TEST(AgentLoop, LargeHeadsAndRepliesOnAKeptAliveStream) {
  Loop l(loop::Limits{});
  auto st = *l.tunnel_end->OpenStream();
  std::string carry;
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    std::string auth = "Bearer " + std::string(40000 + round, 'k');
    ASSERT_FALSE(st->Write(Get("/echo", "Authorization: " + auth + "\r\n")));
    auto echo = ReadReply(*st, carry);
    EXPECT_TRUE(echo.complete);
    EXPECT_EQ(echo.body, "GET te= cl=0 host=site.example auth=" + auth + " body=");
    for (size_t n : {16383, 16384, 16385, 70000}) {
      ASSERT_FALSE(st->Write(Get("/len?n=" + std::to_string(n))));
      auto r = ReadReply(*st, carry);
      EXPECT_TRUE(r.complete);
      ASSERT_EQ(r.body.size(), n);
      for (size_t i = 0; i < n; i += 997) ASSERT_EQ(r.body[i], static_cast<char>('a' + i % 26)) << n << " at " << i;
    }
  }
}

// A reply larger than the stream's window goes out in part at once and the rest as the
// reader grants more: whole and in order, reply after reply on one stream.
TEST(AgentLoop, RepliesLargerThanTheWindowArriveWhole) {
  Loop l(loop::Limits{});
  auto st = *l.tunnel_end->OpenStream();
  std::string carry;
  for (size_t n : {size_t{mux::kInitialStreamWindow} - 100, size_t{600000}, size_t{5}, size_t{1} << 20}) {
    SCOPED_TRACE(n);
    ASSERT_FALSE(st->Write(Get("/len?n=" + std::to_string(n))));
    // The agent fills the window before anything is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto r = ReadReply(*st, carry);
    EXPECT_TRUE(r.complete);
    ASSERT_EQ(r.body.size(), n);
    for (size_t i = 0; i < n; i += 991) ASSERT_EQ(r.body[i], static_cast<char>('a' + i % 26)) << "at " << i;
    EXPECT_EQ(r.body.back(), static_cast<char>('a' + (n - 1) % 26));
  }
  // Unread, a first reply on a fresh stream leaves the window with less than a small second
  // one: that one goes in part at once and the rest once the reader has made room.
  auto fresh = *l.tunnel_end->OpenStream();
  carry.clear();
  size_t first = mux::kInitialStreamWindow - 2000, second = 5000;
  ASSERT_FALSE(fresh->Write(Get("/len?n=" + std::to_string(first)) + Get("/len?n=" + std::to_string(second))));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (size_t n : {first, second}) {
    SCOPED_TRACE(n);
    auto r = ReadReply(*fresh, carry);
    EXPECT_TRUE(r.complete);
    ASSERT_EQ(r.body.size(), n);
    for (size_t i = 0; i < n; i++) ASSERT_EQ(r.body[i], static_cast<char>('a' + i % 26)) << "at " << i;
  }
}

// A peer that trickles its head, goes quiet on a kept-alive stream or in the middle of a
// body, or a site that stays silent: each ends the stream, never the agent.
TEST(AgentLoop, LimitsEndTheStream) {
  loop::Limits lim;
  lim.head = 300 * core::Millisecond;
  lim.idle = 300 * core::Millisecond;
  lim.body = 300 * core::Millisecond;
  lim.site = 300 * core::Millisecond;
  Loop l(lim);
  {
    SCOPED_TRACE("head");
    auto st = *l.tunnel_end->OpenStream();
    for (const char* b : {"GET /a HTTP/1.1\r\n", "Host: x\r\n", "X-A: 1\r\n"}) {
      ASSERT_FALSE(st->Write(b));
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    EXPECT_TRUE(Ended(*st));
  }
  {
    SCOPED_TRACE("idle");
    auto st = *l.tunnel_end->OpenStream();
    ASSERT_FALSE(st->Write(Get("/k")));
    std::string carry;
    EXPECT_EQ(ReadReply(*st, carry).body, "private /app/k");
    EXPECT_TRUE(Ended(*st));
  }
  {
    SCOPED_TRACE("body");
    auto st = *l.tunnel_end->OpenStream();
    ASSERT_FALSE(st->Write("POST /echo HTTP/1.1\r\nHost: s\r\nContent-Length: 10\r\n\r\nabc"));
    std::string carry;
    auto r = ReadReply(*st, carry);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(Ended(*st));
  }
  {
    SCOPED_TRACE("site");
    auto st = *l.tunnel_end->OpenStream();
    ASSERT_FALSE(st->Write(Get("/sleep")));
    std::string carry;
    auto r = ReadReply(*st, carry);
    EXPECT_FALSE(r.complete);
    EXPECT_TRUE(Ended(*st));
  }
  // Still serving.
  auto st = *l.tunnel_end->OpenStream();
  ASSERT_FALSE(st->Write(Get("/after")));
  std::string carry;
  EXPECT_EQ(ReadReply(*st, carry).body, "private /app/after");
}

// The limits bound silence, not the whole exchange: a site or a body that keeps coming is
// relayed however long it takes, and the stream still ends once it is quiet for too long.
TEST(AgentLoop, ProgressKeepsTheExchangeAlive) {
  loop::Limits lim;
  lim.head = 300 * core::Millisecond;
  lim.idle = 300 * core::Millisecond;
  lim.body = 300 * core::Millisecond;
  lim.site = 300 * core::Millisecond;
  Loop l(lim);
  auto st = *l.tunnel_end->OpenStream();
  std::string carry;
  {
    SCOPED_TRACE("a reply that trickles");
    ASSERT_FALSE(st->Write(Get("/trickle")));
    auto r = ReadReply(*st, carry);
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(r.body, "t0;t1;t2;t3;t4;t5;t6;t7;t8;t9;");
  }
  {
    SCOPED_TRACE("a body that trickles, on the same stream");
    ASSERT_FALSE(st->Write("POST /echo HTTP/1.1\r\nHost: s\r\nContent-Length: 10\r\n\r\n"));
    for (int i = 0; i < 10; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ASSERT_FALSE(st->Write(std::string(1, static_cast<char>('0' + i))));
    }
    auto r = ReadReply(*st, carry);
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(r.body, "POST te= cl=10 host=s auth= body=0123456789");
  }
  {
    SCOPED_TRACE("a head in pieces after a long life");
    for (const char* b : {"GET /x HTTP/1.1\r\n", "Host: x\r\n", "\r\n"}) {
      ASSERT_FALSE(st->Write(b));
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    EXPECT_EQ(ReadReply(*st, carry).body, "private /app/x");
  }
  // Quiet now: the idle limit, shorter than the time the stream has lived, ends it.
  EXPECT_TRUE(Ended(*st));
}

// Idle site connections: as many as were in use come back (a steady load does not dial and
// close), up to the cap; those left unused go; one on the taker's loop is taken first.
struct PoolConns {
  std::vector<std::unique_ptr<mux::ByteConn>> peers;
  std::unique_ptr<mux::ByteConn> Make() {
    auto [a, b] = mux::Pipe();
    peers.push_back(std::move(b));
    return std::move(a);
  }
};

TEST(SitePool, KeepsWhatWasInUseUpToTheCap) {
  auto closer = std::make_shared<core::TaskPool>("agent-close", 1);
  PoolConns pc;
  for (size_t in_use : {32u, 64u, 100u}) {
    SCOPED_TRACE(in_use);
    loop::SitePool pool(closer);
    for (size_t i = 0; i < in_use; i++) pool.Put("s:80", pc.Make());
    EXPECT_EQ(pool.Idle("s:80"), std::min<size_t>(in_use, 64));
    EXPECT_EQ(pool.Idle("t:80"), 0u);
    size_t taken = 0;
    while (pool.Take("s:80")) taken++;
    EXPECT_EQ(taken, std::min<size_t>(in_use, 64));
  }
}

TEST(SitePool, LetsGoOfConnectionsLeftUnused) {
  auto closer = std::make_shared<core::TaskPool>("agent-close", 1);
  PoolConns pc;
  loop::SitePool pool(closer, 64, 30 * core::Second);
  auto t0 = loop::SitePool::Clock::now();
  pool.Put("s:80", pc.Make());
  pool.Put("s:80", pc.Make());
  pool.Put("u:80", pc.Make());
  pool.Sweep(t0 + std::chrono::seconds(10));
  EXPECT_EQ(pool.Idle("s:80"), 2u);
  pool.Sweep(t0 + std::chrono::seconds(31));
  EXPECT_EQ(pool.Idle("s:80"), 0u);
  EXPECT_EQ(pool.Idle("u:80"), 0u);
  EXPECT_EQ(pool.Take("s:80"), nullptr);
  // A connection put back since is kept.
  pool.Put("s:80", pc.Make());
  EXPECT_NE(pool.Take("s:80"), nullptr);
}

TEST(SitePool, TakesOneOnTheCallersLoopFirst) {
  auto closer = std::make_shared<core::TaskPool>("agent-close", 1);
  PoolConns pc;
  loop::SitePool pool(closer);
  std::thread::id here = std::this_thread::get_id(), other;
  std::thread([&] { other = std::this_thread::get_id(); }).join();
  auto near = pc.Make();
  auto* near_p = near.get();
  pool.Put("s:80", std::move(near), here);
  pool.Put("s:80", pc.Make(), other);
  auto last = pc.Make();
  auto* last_p = last.get();
  pool.Put("s:80", std::move(last));
  auto c = pool.Take("s:80", here);
  EXPECT_EQ(c.get(), near_p);
  // Without one near, the most recently put.
  auto d = pool.Take("s:80", here);
  EXPECT_EQ(d.get(), last_p);
  EXPECT_EQ(pool.Idle("s:80"), 1u);
  // A connection the site closed while idle is not handed out.
  pc.peers.clear();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(pool.Take("s:80", other), nullptr);
}

// Loops taking and putting back at once, each from its own shard: no connection is handed
// to two takers, none is lost, the cap holds over all the shards together, and one loop
// finds what another put back.
TEST(SitePool, LoopsShareTheCapAndTheConnections) {
  auto closer = std::make_shared<core::TaskPool>("agent-close", 1);
  constexpr size_t kCap = 16, kLoops = 8, kHeld = 4, kRounds = 300;
  loop::SitePool pool(closer, kCap);
  std::mutex mu;
  PoolConns pc;
  std::set<mux::ByteConn*> out;  // handed out and not yet back
  std::atomic<bool> twice{false}, over{false}, done{false};
  auto make = [&] {
    std::lock_guard l(mu);
    return pc.Make();
  };
  std::thread watch([&] {
    while (!done.load())
      if (pool.Idle("s:80") > kCap) over = true;
  });
  // Every loop holds its first connections at once: on a loaded machine the loops may
  // otherwise run one after another and never have more than the cap in use.
  std::latch first_held(kLoops);
  std::vector<std::thread> loops;
  for (size_t t = 0; t < kLoops; t++)
    loops.emplace_back([&] {
      auto me = std::this_thread::get_id();
      for (size_t r = 0; r < kRounds; r++) {
        std::vector<std::unique_ptr<mux::ByteConn>> held;
        for (size_t k = 0; k < kHeld; k++) {
          auto c = pool.Take("s:80", me);
          if (!c) c = make();
          {
            std::lock_guard l(mu);
            if (!out.insert(c.get()).second) twice = true;
          }
          held.push_back(std::move(c));
        }
        if (r == 0) first_held.arrive_and_wait();
        for (auto& c : held) {
          {
            std::lock_guard l(mu);
            out.erase(c.get());
          }
          pool.Put("s:80", std::move(c), me);
        }
      }
    });
  for (auto& l : loops) l.join();
  done = true;
  watch.join();
  EXPECT_FALSE(twice);
  EXPECT_FALSE(over);
  // More were in use at once than the cap: it is full now, and every one kept can be taken,
  // from a thread that put none back.
  EXPECT_EQ(pool.Idle("s:80"), kCap);
  std::set<mux::ByteConn*> left;
  std::thread([&] {
    while (auto c = pool.Take("s:80", std::this_thread::get_id())) left.insert(c.release());
  }).join();
  EXPECT_EQ(left.size(), kCap);
  for (auto* c : left) delete c;
}

}  // namespace
}  // namespace local_tarvocloud::tarvorp::agent
