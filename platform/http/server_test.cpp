#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <latch>

#include "platform/http/testutil_test.h"
#include "platform/net/reactor.h"
#include "testing/edge/edge.h"
#include "testing/edge/threads.h"

using http_testutil::Body;
using http_testutil::Raw;

TEST(Server, ServesAndFramesReplies) {
  httptest::Server s([](http::ResponseWriter& w, http::Request& r) {
    if (r.url.path == "/big") {
      (void)w.Write(std::string(5000, 'x'));
      return;
    }
    w.Header().Set("X-Path", r.url.path);
    w.Header().Set("X-Query", r.url.raw_query);
    w.Header().Set("X-Host", r.host);
    (void)w.Write("hello");
  });
  auto resp = Raw(s.Addr(), "GET /a%20b?x=1 HTTP/1.1\r\nHost: example\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(resp.substr(0, 17), "HTTP/1.1 200 OK\r\n");
  EXPECT_NE(resp.find("Content-Length: 5\r\n"), std::string::npos);
  EXPECT_NE(resp.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
  EXPECT_NE(resp.find("Date: "), std::string::npos);
  EXPECT_NE(resp.find("X-Path: /a b\r\n"), std::string::npos);
  EXPECT_NE(resp.find("X-Query: x=1\r\n"), std::string::npos);
  EXPECT_NE(resp.find("X-Host: example\r\n"), std::string::npos);
  EXPECT_EQ(resp.substr(resp.size() - 5), "hello");

  // Past the buffer the reply is chunked.
  auto big = Raw(s.Addr(), "GET /big HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_NE(big.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  EXPECT_EQ(big.substr(big.size() - 5), "0\r\n\r\n");

  // HEAD gets the length but no body.
  auto head = Raw(s.Addr(), "HEAD /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_NE(head.find("Content-Length: 5\r\n"), std::string::npos);
  EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n");
}

TEST(Server, KeepAliveAndPipelining) {
  std::atomic<int> n{0};
  httptest::Server s([&](http::ResponseWriter& w, http::Request& r) { (void)w.Write(std::to_string(++n)); });
  auto out = Raw(s.Addr(),
                 "GET /1 HTTP/1.1\r\nHost: h\r\n\r\nGET /2 HTTP/1.1\r\nHost: h\r\n\r\n"
                 "GET /3 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  size_t count = 0;
  for (size_t p = out.find("HTTP/1.1 200 OK"); p != std::string::npos; p = out.find("HTTP/1.1 200 OK", p + 1)) count++;
  EXPECT_EQ(count, 3u);
  EXPECT_NE(out.find("Connection: close"), std::string::npos);
  EXPECT_EQ(out.substr(out.size() - 1), "3");
}

// Each request on a kept-alive connection sees its own head only: its Host (as the request's
// host, never among the header's fields), and none of the fields of the requests before it.
TEST(Server, PipelinedRequestsSeeTheirOwnHeads) {
  httptest::Server s([](http::ResponseWriter& w, http::Request& r) {
    (void)w.Write(fmt::format("[{}|{}|{}|{}]", r.host, r.header.Has("Host") ? "has-host" : "-", r.header.Get("X-A"),
                              r.header.size()));
  });
  auto out = Raw(s.Addr(),
                 "GET /1 HTTP/1.1\r\nhost: first\r\nX-A: 1\r\nX-B: 2\r\n\r\n"
                 "GET /2 HTTP/1.1\r\nHOST: second\r\n\r\n"
                 "GET /3 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"
                 "GET http://absolute:81/4 HTTP/1.1\r\nHost: ignored\r\nConnection: close\r\n\r\n");
  size_t at = 0;
  for (const char* want : {"[first|-|1|2]", "[second|-||0]", "[|-||1]", "[absolute:81|-||1]"}) {
    size_t p = out.find(want, at);
    EXPECT_NE(p, std::string::npos) << want << " in " << out;
    if (p != std::string::npos) at = p;
  }
}

TEST(Server, RefusesBrokenRequests) {
  httptest::Server s([](http::ResponseWriter& w, http::Request&) { (void)w.Write("x"); });
  struct Case {
    std::string req, want;
  } cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(2 << 20, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"GET / HTTP/1.1\r\nHost: h\r\nExpect: something\r\n\r\n", "HTTP/1.1 417 Expectation Failed"},
      {"GET / HTTP/1.1\r\nHost: a\r\nhOST: b\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET / HTTP/1.1\r\nhost: a\r\nX-A: 1\r\nHost: a\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Raw(s.Addr(), c.req).substr(0, c.want.size()), c.want) << c.req.substr(0, 40);
}

TEST(Server, StreamsRequestBodies) {
  httptest::Server s([](http::ResponseWriter& w, http::Request& r) {
    // Small reads prove the body is streamed piecewise, not handed over whole.
    std::string got;
    char buf[7];
    size_t reads = 0;
    for (;;) {
      auto n = r.body->Read(buf, sizeof buf);
      if (!n.ok()) {
        w.WriteHeader(500);
        (void)w.Write(n.error().Message());
        return;
      }
      if (*n == 0) break;
      reads++;
      got.append(buf, *n);
    }
    w.Header().Set("X-Reads", std::to_string(reads));
    w.Header().Set("X-Length", std::to_string(r.content_length));
    (void)w.Write(got);
  });
  auto chunked = Raw(s.Addr(),
                     "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                     "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
  EXPECT_NE(chunked.find("X-Length: -1"), std::string::npos);
  EXPECT_EQ(chunked.substr(chunked.size() - 11), "hello world");

  // Through the client: a large body of unknown length.
  http::Client c;
  std::string payload(300000, 'p');
  for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<char>('a' + i % 26);
  auto req =
      http::Request::New(ctx::Context(), "PUT", s.URL() + "/up", std::make_unique<io::StringReader>(payload), -1);
  ASSERT_TRUE(req.ok());
  auto resp = c.Do(*req);
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ((*resp)->status_code, 200);
  EXPECT_EQ(Body(**resp), payload);
  EXPECT_GT(std::stoi((*resp)->header.Get("X-Reads")), 1000);

  // Expect: 100-continue gets its interim reply once the handler reads.
  auto cont =
      Raw(s.Addr(),
          "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nExpect: 100-continue\r\nConnection: close\r\n\r\nabc");
  EXPECT_EQ(cont.substr(0, 25), "HTTP/1.1 100 Continue\r\n\r\n");
  EXPECT_EQ(cont.substr(cont.size() - 3), "abc");
}

TEST(Server, UnreadBodyIsDrainedForTheNextRequest) {
  httptest::Server s([](http::ResponseWriter& w, http::Request& r) { (void)w.Write(r.url.path); });
  auto out = Raw(s.Addr(),
                 "POST /one HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n0123456789"
                 "GET /two HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_NE(out.find("/one"), std::string::npos);
  EXPECT_EQ(out.substr(out.size() - 4), "/two");
}

// A handler may replace the request's reader (as a binding that keeps what it read does)
// and drop the one it was given; the server still drains the real body afterwards.
TEST(Server, AReplacedBodyIsStillDrainedByTheServer) {
  httptest::Server s([](http::ResponseWriter& w, http::Request& r) {
    char first[3] = {};
    auto n = r.body ? r.body->Read(first, sizeof first) : core::Result<size_t>(size_t{0});
    r.body = std::make_unique<io::StringReader>("replaced");
    (void)w.Write(r.url.path + ":" + std::string(first, n.ok() ? *n : 0));
  });
  auto out = Raw(s.Addr(),
                 "POST /one HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n0123456789"
                 "GET /two HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_NE(out.find("/one:012"), std::string::npos) << out;
  EXPECT_EQ(out.substr(out.size() - 5), "/two:") << out;
}

TEST(Server, StatusRulesOfWriters) {
  httptest::Server s([](http::ResponseWriter& w, http::Request& r) {
    if (r.url.path == "/204") {
      w.WriteHeader(204);
      auto n = w.Write("nope");
      w.Header().Set("X-Late", "1");  // after the head: not sent
      EXPECT_FALSE(n.ok());
      EXPECT_TRUE(core::errors::Is(n.error(), http::ErrBodyNotAllowed));
      return;
    }
    w.WriteHeader(201);
    w.WriteHeader(500);  // ignored
    (void)w.Write("<html><body>x</body></html>");
  });
  auto r204 = Raw(s.Addr(), "GET /204 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(r204.substr(0, 24), "HTTP/1.1 204 No Content\r");
  EXPECT_EQ(r204.find("Content-Length"), std::string::npos);
  EXPECT_EQ(r204.find("X-Late"), std::string::npos);
  auto r201 = Raw(s.Addr(), "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(r201.substr(0, 21), "HTTP/1.1 201 Created\r");
  EXPECT_NE(r201.find("Content-Type: text/html; charset=utf-8"), std::string::npos);
}

// The fields the server frames a reply with go in name order among the handler's, each in
// place of the handler's own of that name; a Content-Length that is no length is not sent.
TEST(Server, FramingFieldsTakeTheirPlaceAmongTheHandlers) {
  httptest::Server s([](http::ResponseWriter& w, http::Request& r) {
    w.Header().Set("Date", "D");
    w.Header().Set("Accept-Ranges", "bytes");
    w.Header().Set("Zeta", "z");
    w.Header().Set("Connection", "keep-alive");
    w.Header().Set("Content-Length", "abc");
    if (r.url.path == "/chunked") {
      w.Header().Set("Transfer-Encoding", "gzip");
      (void)w.Write("a");
      w.Flush();
      (void)w.Write("b");
      return;
    }
    (void)w.Write("hello");
  });
  const struct {
    std::string target, keep, reply;
  } cases[] = {
      {"/whole", "close",
       "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nConnection: close\r\nContent-Length: 5\r\n"
       "Content-Type: text/plain; charset=utf-8\r\nDate: D\r\nZeta: z\r\n\r\nhello"},
      {"/chunked", "close",
       "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nConnection: close\r\n"
       "Content-Type: text/plain; charset=utf-8\r\nDate: D\r\nTransfer-Encoding: chunked\r\nZeta: z\r\n\r\n"
       "1\r\na\r\n1\r\nb\r\n0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    auto out = Raw(s.Addr(), "GET " + c.target + " HTTP/1.1\r\nHost: h\r\nConnection: " + c.keep + "\r\n\r\n");
    EXPECT_EQ(out, c.reply) << c.target;
  }
  // HTTP/1.0 kept alive is told so, in place of the handler's own field.
  auto out = Raw(s.Addr(), "GET /whole HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /whole HTTP/1.0\r\n\r\n");
  EXPECT_EQ(out.substr(0, out.find("\r\n\r\n")),
            "HTTP/1.0 200 OK\r\nAccept-Ranges: bytes\r\nConnection: keep-alive\r\nContent-Length: 5\r\n"
            "Content-Type: text/plain; charset=utf-8\r\nDate: D\r\nZeta: z")
      << out;
}

TEST(Server, HandlerThatThrowsLosesOnlyItsConnection) {
  httptest::Server s([](http::ResponseWriter& w, http::Request& r) {
    if (r.url.path == "/boom") core::Panic("boom");
    (void)w.Write("fine");
  });
  std::vector<std::string> logs;
  auto out = Raw(s.Addr(), "GET /boom HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(out, "");
  http::Client c;
  auto resp = c.Get(s.URL() + "/ok");
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(Body(**resp), "fine");
}

TEST(Server, HijackHandsOverTheConnection) {
  httptest::Server s([](http::ResponseWriter& w, http::Request& r) {
    auto h = w.Hijack();
    ASSERT_TRUE(h.ok());
    (void)h->conn->Write("RAW " + h->buffered);
    EXPECT_FALSE(h->conn->Close());
  });
  auto out = Raw(s.Addr(), "GET / HTTP/1.1\r\nHost: h\r\n\r\nextra");
  EXPECT_EQ(out.substr(0, 4), "RAW ");
}

TEST(Server, ServesAnyConnection) {
  http::Server srv(
      http::MakeHandler([](http::ResponseWriter& w, http::Request& r) { (void)w.Write("over " + r.remote_addr); }));
  auto [a, b] = net::Pipe();
  srv.ServeConn(std::move(b));
  ASSERT_FALSE(a->Write("GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  auto out = io::ReadAll(*a);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->substr(out->size() - 11), "over pipe:1");
}

TEST(Server, GracefulShutdown) {
  std::latch entered(1);
  std::latch release(1);
  httptest::Server s([&](http::ResponseWriter& w, http::Request& r) {
    if (r.url.path == "/slow") {
      entered.count_down();
      release.wait();
    }
    (void)w.Write("done");
  });
  // An idle kept-alive connection.
  auto idle = net::Dial(s.Addr());
  ASSERT_TRUE(idle.ok());
  ASSERT_FALSE((*idle)->Write("GET /fast HTTP/1.1\r\nHost: h\r\n\r\n"));
  char buf[1024];
  ASSERT_TRUE((*idle)->Read(buf, sizeof buf).ok());

  std::string slow_reply;
  auto slow = core::Spawn("slow", [&](std::stop_token) {
    http::Client c;
    auto resp = c.Get(s.URL() + "/slow");
    if (resp.ok()) slow_reply = Body(**resp);
  });
  entered.wait();
  for (int i = 0; i < 100 && s.server().CountConns(http::ConnState::kIdle) == 0; i++)
    core::SleepFor(core::Millisecond * 10);
  EXPECT_EQ(s.server().CountConns(http::ConnState::kActive), 1u);

  // The active exchange outlives a short limit.
  auto err = s.server().Shutdown(100 * core::Millisecond);
  EXPECT_TRUE(core::errors::Is(err, ctx::DeadlineExceeded)) << err.Message();
  // The idle connection was closed, no new ones are taken.
  auto n = (*idle)->Read(buf, sizeof buf);
  EXPECT_TRUE(!n.ok() || *n == 0);
  EXPECT_FALSE(net::Dial(s.Addr(), core::Second).ok());
  EXPECT_EQ(s.ServeResult(), http::ErrServerClosed);

  release.count_down();
  EXPECT_FALSE(s.server().Shutdown(5 * core::Second));
  slow.join();
  EXPECT_EQ(slow_reply, "done");
}

TEST(Server, TimeoutsCloseStalledConnections) {
  http::ServerOptions o;
  o.read_header_timeout = 100 * core::Millisecond;
  o.idle_timeout = 100 * core::Millisecond;
  httptest::Server s(http::MakeHandler([](http::ResponseWriter& w, http::Request&) { (void)w.Write("x"); }), o);
  auto start = core::Now();
  // A head that never ends, and a kept-alive connection that never asks again.
  auto stalled = Raw(s.Addr(), "GET / HTTP/1.1\r\nHost: h\r\n");
  EXPECT_EQ(stalled, "");
  auto idle = Raw(s.Addr(), "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(idle.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_LT(core::Now().Sub(start), 2 * core::Second);
}

namespace {

// A server that refuses every body on its declared length, reading none of it.
http::ServerOptions Lingering(size_t bytes, core::Duration limit) {
  http::ServerOptions o;
  o.linger_bytes = bytes;
  o.linger_timeout = limit;
  return o;
}

void RefuseUnread(http::ResponseWriter& w, http::Request&) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(413);
  (void)w.Write(R"({"key":"too.large"})");
}

// Reads until the end of the stream; the error, if the stream broke instead.
core::Error ReadToEnd(net::Conn& c, std::string& out) {
  char buf[65536];
  for (;;) {
    auto n = c.Read(buf, sizeof buf);
    if (!n.ok()) return n.error();
    if (*n == 0) return nullptr;
    out.append(buf, *n);
  }
}

}  // namespace

// A client (a proxy forwarding a body it already holds) sends the whole body before it
// reads: the refusal must reach it rather than a reset.
TEST(Server, ARefusalReachesAClientStillSendingItsBody) {
  httptest::Server s(http::MakeHandler(RefuseUnread), Lingering(128 << 20, 20 * core::Second));
  const std::string body(16 << 20, 'b');
  std::string chunked = fmt::format("{:x}\r\n", body.size()) + body + "\r\n0\r\n\r\n";
  struct Case {
    std::string name, head, body;
  } cases[] = {
      {"declared length", fmt::format("POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: {}\r\n\r\n", body.size()), body},
      {"declared length, closing",
       fmt::format("POST /up HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Length: {}\r\n\r\n", body.size()),
       body},
      {"chunks", "POST /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n", chunked},
  };
  for (const auto& c : cases) {
    auto conn = net::Dial(s.Addr(), core::Second);
    ASSERT_TRUE(conn.ok()) << conn.error().Message();
    ASSERT_FALSE((*conn)->SetReadTimeout(10 * core::Second));
    ASSERT_FALSE((*conn)->SetWriteTimeout(10 * core::Second));
    auto werr = (*conn)->Write(c.head + c.body);
    EXPECT_FALSE(werr) << c.name << ": " << werr.Message();
    std::string reply;
    auto rerr = ReadToEnd(**conn, reply);
    EXPECT_FALSE(rerr) << c.name << ": " << rerr.Message();
    EXPECT_EQ(reply.substr(0, 13), "HTTP/1.1 413 ") << c.name;
    EXPECT_TRUE(reply.ends_with(R"({"key":"too.large"})")) << c.name << ": " << reply;
  }
}

// The drain is bounded: a client that keeps sending loses the connection once the byte
// bound is passed, and one that stops sending once the time bound is.
TEST(Server, ARefusedBodyIsDrainedOnlyWithinBounds) {
  {
    httptest::Server s(http::MakeHandler(RefuseUnread), Lingering(1 << 20, 60 * core::Second));
    auto conn = net::Dial(s.Addr(), core::Second);
    ASSERT_TRUE(conn.ok());
    ASSERT_FALSE((*conn)->SetWriteTimeout(20 * core::Second));
    ASSERT_FALSE((*conn)->Write("POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: 1099511627776\r\n\r\n"));
    const std::string piece(1 << 20, 'h');
    core::Error werr;
    for (int i = 0; i < 1024 && !werr; i++) werr = (*conn)->Write(piece);
    ASSERT_TRUE(werr) << "a terabyte went into a refused request";
    EXPECT_FALSE(core::errors::Is(werr, net::ErrTimeout)) << werr.Message();
  }
  {
    httptest::Server s(http::MakeHandler(RefuseUnread), Lingering(128 << 20, 200 * core::Millisecond));
    auto conn = net::Dial(s.Addr(), core::Second);
    ASSERT_TRUE(conn.ok());
    ASSERT_FALSE((*conn)->SetReadTimeout(20 * core::Second));
    // Past what the server reads whole (spilled) before the handler starts: the handler has its
    // head.
    ASSERT_FALSE((*conn)->Write("POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: 100000000\r\n\r\npart"));
    std::string reply;
    auto rerr = ReadToEnd(**conn, reply);
    EXPECT_FALSE(core::errors::Is(rerr, net::ErrTimeout)) << "the server held a silent client";
    EXPECT_EQ(reply.substr(0, 13), "HTTP/1.1 413 ") << reply;
  }
}

// A reply that ends its connection must reach a client that sends more before it reads: a
// request pipelined behind it, or one sent before it saw the end. A server that closes with
// those bytes unread, or still coming, has the kernel reset the connection, and the part of the
// reply still queued in the kernel is lost.
TEST(Server, AReplyThatEndsItsConnectionReachesAClientStillSending) {
  const std::string big(2 << 20, 'r');
  httptest::Server s(http::MakeHandler([&](http::ResponseWriter& w, http::Request&) {
    w.Header().Set("Content-Length", std::to_string(big.size()));
    (void)w.Write(big);
  }));
  const std::string closing = "GET /big HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  const std::string next = "GET /next HTTP/1.1\r\nHost: h\r\n\r\n";
  struct Case {
    std::string name, first;
    bool later;  // the next request comes after the first's reply has begun
  } cases[] = {
      {"pipelined", closing + next, false},
      {"sent later", closing, true},
  };
  for (const auto& c : cases) {
    auto conn = net::Dial(s.Addr(), core::Second);
    ASSERT_TRUE(conn.ok()) << conn.error().Message();
    ASSERT_FALSE((*conn)->SetReadTimeout(10 * core::Second));
    ASSERT_FALSE((*conn)->Write(c.first)) << c.name;
    if (c.later) {
      core::SleepFor(50 * core::Millisecond);
      ASSERT_FALSE((*conn)->Write(next)) << c.name;
    }
    // The client is slow to read: by now the server has put the whole reply in the kernel.
    core::SleepFor(300 * core::Millisecond);
    std::string reply;
    auto rerr = ReadToEnd(**conn, reply);
    EXPECT_FALSE(rerr) << c.name << ": " << rerr.Message() << " after " << reply.size() << " bytes";
    EXPECT_EQ(reply.substr(0, 15), "HTTP/1.1 200 OK") << c.name;
    EXPECT_TRUE(reply.ends_with(big)) << c.name << ": " << reply.size() << " bytes";
  }
}

TEST(Server, EveryListenerGetsSafeDefaults) {
  http::ServerOptions o;
  EXPECT_EQ(o.read_header_timeout, 10 * core::Second);
  EXPECT_EQ(o.idle_timeout, 120 * core::Second);
  EXPECT_EQ(o.body_read_timeout, 60 * core::Second);
  EXPECT_EQ(o.write_timeout, 60 * core::Second);
  EXPECT_EQ(o.max_conns, size_t{4096});
}

// One deadline for the whole head: a peer that sends a byte now and then, each well within
// the limit, is still cut off once the head as a whole has taken too long.
TEST(Server, TheHeadHasOneDeadlineForAllItsReads) {
  http::ServerOptions o;
  o.read_header_timeout = 300 * core::Millisecond;
  httptest::Server s(http::MakeHandler([](http::ResponseWriter& w, http::Request&) { (void)w.Write("x"); }), o);
  auto c = net::Dial(s.Addr(), core::Second);
  ASSERT_TRUE(c.ok());
  const std::string head = "GET / HTTP/1.1\r\nHost: h\r\nX-Slow: abcdefgh\r\n\r\n";
  bool cut = false;
  for (char ch : head) {
    if ((*c)->Write(std::string(1, ch))) {
      cut = true;
      break;
    }
    core::SleepFor(50 * core::Millisecond);
  }
  ASSERT_FALSE((*c)->SetReadTimeout(3 * core::Second));
  char buf[256];
  auto n = (*c)->Read(buf, sizeof buf);
  // Closed (end of stream, or a reset when writes followed the close), never answered.
  EXPECT_TRUE(cut || !n.ok() || *n == 0) << std::string(buf, n.ok() ? *n : 0);
}

TEST(Server, ABodyThatStopsComingEndsTheRequest) {
  http::ServerOptions o;
  o.body_read_timeout = 200 * core::Millisecond;
  std::atomic<bool> failed{false};
  httptest::Server s(http::MakeHandler([&](http::ResponseWriter& w, http::Request& r) {
                       auto b = io::ReadAll(*r.body);
                       failed = !b.ok() && core::errors::Is(b.error(), net::ErrTimeout);
                       (void)w.Write("done");
                     }),
                     o);
  auto start = core::Now();
  auto out = Raw(s.Addr(), "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nab");
  EXPECT_TRUE(failed);
  EXPECT_LT(core::Now().Sub(start), 3 * core::Second);
}

// At the cap the next connection waits in the backlog and is served once a place frees up.
TEST(Server, ConnectionsPastTheCapWaitForAPlace) {
  http::ServerOptions o;
  o.max_conns = 2;
  std::latch release(1);
  std::atomic<int> served{0};
  httptest::Server s(http::MakeHandler([&](http::ResponseWriter& w, http::Request& r) {
                       if (r.url.path == "/hold") release.wait();
                       served++;
                       (void)w.Write("ok");
                     }),
                     o);
  std::vector<std::unique_ptr<net::Conn>> held;
  for (int i = 0; i < 2; i++) {
    auto c = net::Dial(s.Addr(), core::Second);
    ASSERT_TRUE(c.ok());
    ASSERT_FALSE((*c)->Write("GET /hold HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
    held.push_back(std::move(*c));
  }
  for (int i = 0; i < 200 && s.server().CountConns(http::ConnState::kActive) < 2; i++)
    core::SleepFor(5 * core::Millisecond);
  ASSERT_EQ(s.server().CountConns(http::ConnState::kActive), size_t{2});
  auto third = net::Dial(s.Addr(), core::Second);  // the kernel completes it; nobody accepts it
  ASSERT_TRUE(third.ok());
  ASSERT_FALSE((*third)->Write("GET /next HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  // Nobody takes it while both places are held.
  core::SleepFor(300 * core::Millisecond);
  EXPECT_EQ(served.load(), 0);
  EXPECT_EQ(s.server().CountConns(http::ConnState::kActive) + s.server().CountConns(http::ConnState::kNew), size_t{2});
  release.count_down();
  ASSERT_FALSE((*third)->SetReadTimeout(3 * core::Second));
  char buf[256];
  std::string out;
  for (;;) {
    auto n = (*third)->Read(buf, sizeof buf);
    if (!n.ok() || *n == 0) break;
    out.append(buf, *n);
  }
  EXPECT_EQ(out.substr(0, 15), "HTTP/1.1 200 OK");
  // The other held request may finish after the third one did.
  for (int i = 0; i < 600 && served.load() < 3; i++) core::SleepFor(5 * core::Millisecond);
  EXPECT_EQ(served.load(), 3);
}

namespace {

// In a child of its own: no thread can start once the address space is full, as when a
// process has run out of threads. Exits 0 when every step went as it should.
void ServeWithoutThreads() {
  ::alarm(20);  // a server left counting a lost connection would wait for it forever
  {
    httptest::Server s([](http::ResponseWriter& w, http::Request&) { (void)w.Write("served"); });
    // The threads that read heads have read some before the limit, as a running process's
    // have (a thread's first head without memory is OutOfMemory's case, not this one's). The
    // heads are broken, so no handler's thread starts: one that
    // ended leaves its stack for the next one, which then needs no new memory. Held at once,
    // the connections are spread over every reactor thread, and each read its head's end
    // there.
    {
      std::vector<std::unique_ptr<net::Conn>> warm;
      for (int i = 0; i < 8; i++) {
        auto c = net::Dial(s.Addr(), core::Second);
        if (!c.ok() || (*c)->Write("GET / HTTP/1.1\r\nX-Warm: 1\r\n")) std::_Exit(17);
        warm.push_back(std::move(*c));
      }
      core::SleepFor(50 * core::Millisecond);
      for (auto& c : warm) {
        char buf[64];
        if (c->Write("Host: h\r\nno colon\r\n\r\n") || c->SetReadTimeout(5 * core::Second)) std::_Exit(17);
        auto n = c->Read(buf, sizeof buf);
        if (!n.ok() || std::string_view(buf, *n).substr(0, 12) != "HTTP/1.1 400") std::_Exit(18);
      }
    }
    tctest::edge::NoThreads full;
    if (!full.ok()) std::_Exit(16);
    for (int i = 0; i < 3; i++) {
      auto out = Raw(s.Addr(), "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
      if (out.substr(0, 12) != "HTTP/1.1 503") {
        std::fprintf(stderr, "got %s\n", out.c_str());
        std::_Exit(12);
      }
    }
    // Nothing is left of the refused connections.
    for (auto st : {http::ConnState::kNew, http::ConnState::kActive, http::ConnState::kIdle})
      if (s.server().CountConns(st) != 0) std::_Exit(13);
    if (!full.Release()) std::_Exit(14);
    if (Raw(s.Addr(), "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n").find("served") == std::string::npos)
      std::_Exit(15);
  }  // the server's destructor waits for every thread it counted
  std::_Exit(0);
}

}  // namespace

TEST(Server, NoThreadForAConnectionIsAnswered503AndForgotten) {
  tctest::edge::ExpectCleanExitWithoutThreads(ServeWithoutThreads);
}

namespace {

// Reads one reply whose body is body (the server's Content-Length), within limit.
bool ReadReply(net::Conn& c, std::string_view body) {
  (void)c.SetReadTimeout(10 * core::Second);
  std::string got;
  char buf[512];
  while (got.find(std::string("\r\n\r\n") + std::string(body)) == std::string::npos) {
    auto n = c.Read(buf, sizeof buf);
    if (!n.ok() || *n == 0) return false;
    got.append(buf, *n);
  }
  return got.starts_with("HTTP/1.1 200 OK");
}

}  // namespace

// A connection that waits for its peer (for a first byte, the rest of a head, a small body, or
// its next request) waits on the reactor: thousands of them hold no thread, and each is served
// once what it waited for has come.
TEST(Server, WaitingConnectionsHoldNoThread) {
  tctest::edge::RaiseDescriptorLimit();
  http::ServerOptions o;
  o.max_conns_per_client = 0;  // every peer here is one address
  httptest::Server s(http::MakeHandler([](http::ResponseWriter& w, http::Request& r) {
                       auto b = io::ReadAll(*r.body);
                       (void)w.Write(b.ok() && b->size() == (r.method == "POST" ? 100u : 0u) ? "ok" : "no");
                     }),
                     o);
  const int before = tctest::edge::Threads(::getpid());
  constexpr int kEach = 400;
  const std::string post = "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n";
  // Silent, half a head, a head and half its body, one request answered and then idle.
  std::vector<std::unique_ptr<net::Conn>> conns;
  for (int i = 0; i < 4 * kEach; i++) {
    auto c = net::Dial(s.Addr(), 5 * core::Second);
    ASSERT_TRUE(c.ok()) << c.error().Message();
    switch (i % 4) {
      case 1:
        ASSERT_FALSE((*c)->Write("GET / HTTP/1.1\r\nHost: h\r\n"));
        break;
      case 2:
        ASSERT_FALSE((*c)->Write(post + std::string(50, 'x')));
        break;
      case 3:
        ASSERT_FALSE((*c)->Write("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
        ASSERT_TRUE(ReadReply(**c, "ok"));
        break;
    }
    conns.push_back(std::move(*c));
  }
  // The idle ones leave their threads once they have waited a while.
  for (int i = 0; i < 100 && net::Reactor::Process().Watching() < static_cast<size_t>(4 * kEach); i++)
    core::SleepFor(100 * core::Millisecond);
  EXPECT_EQ(net::Reactor::Process().Watching(), static_cast<size_t>(4 * kEach));
  // Threads of the tests before may still be ending on a loaded machine.
  for (int i = 0; i < 100 && tctest::edge::Threads(::getpid()) >= before + 16; i++)
    core::SleepFor(100 * core::Millisecond);
  EXPECT_LT(tctest::edge::Threads(::getpid()), before + 16) << 4 * kEach << " waiting connections";
  // Each is served once its request is whole.
  int answered = 0;
  for (int i = 0; i < 4 * kEach; i++) {
    auto& c = *conns[i];
    core::Error e;
    switch (i % 4) {
      case 0:
      case 3:
        e = c.Write("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
        break;
      case 1:
        e = c.Write("\r\n");
        break;
      case 2:
        e = c.Write(std::string(50, 'x'));
        break;
    }
    if (!e && ReadReply(c, "ok")) answered++;
  }
  EXPECT_EQ(answered, 4 * kEach);
}

// A small body that comes slower than the rate window, yet above the floor on its rate, is
// waited for on the reactor to its end: hundreds of them hold no thread, and each is served whole.
TEST(Server, SmallBodiesKeepingTheFloorHoldNoThread) {
  tctest::edge::RaiseDescriptorLimit();
  http::ServerOptions o;
  o.max_conns_per_client = 0;  // every peer here is one address
  o.rate_window = core::Second;
  o.min_rate = 100;  // 100 bytes over any second
  httptest::Server s(http::MakeHandler([](http::ResponseWriter& w, http::Request& r) {
                       auto b = io::ReadAll(*r.body);
                       (void)w.Write(b.ok() ? "read " + std::to_string(b->size()) : std::string("broken"));
                     }),
                     o);
  const int before = tctest::edge::Threads(::getpid());
  constexpr int kConns = 300;
  constexpr size_t kPiece = 100, kPieces = 20;  // 2,000 bytes over 5 s: five windows
  std::vector<std::unique_ptr<net::Conn>> conns;
  for (int i = 0; i < kConns; i++) {
    auto c = net::Dial(s.Addr(), 5 * core::Second);
    ASSERT_TRUE(c.ok()) << c.error().Message();
    ASSERT_FALSE(
        (*c)->Write("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(kPiece * kPieces) + "\r\n\r\n"));
    conns.push_back(std::move(*c));
  }
  // Counted while the bodies come, before the last piece makes them whole.
  int most = 0;
  for (size_t piece = 0; piece < kPieces; piece++) {
    if (piece > 0) most = std::max(most, tctest::edge::Threads(::getpid()));
    for (auto& c : conns) ASSERT_FALSE(c->Write(std::string(kPiece, 'x')));
    if (piece + 1 < kPieces) core::SleepFor(250 * core::Millisecond);
  }
  EXPECT_LT(most, before + 32) << kConns << " bodies coming slowly";
  int answered = 0;
  for (auto& c : conns) answered += ReadReply(*c, "read " + std::to_string(kPiece * kPieces));
  EXPECT_EQ(answered, kConns);
}

// A tunnel's leg declares a length it never sends and carries commands as they come: on a server
// that says so of it, its handler has it at once, not when a small body would be whole or past
// its rate floor. Elsewhere the same head earns nothing: its small body is read whole first, so a
// client cannot get a thread to wait on its bytes by naming a tunnel.
TEST(Server, OnlyAServerThatRelaysTunnelsLetsTheirBodiesStream) {
  std::atomic<int> calls{0};
  auto h = http::MakeHandler([&calls](http::ResponseWriter& w, http::Request& r) {
    calls++;
    // The first command, "OPTIONS *", as it comes.
    std::string first;
    char buf[16];
    while (first.size() < 9) {
      auto n = r.body->Read(buf, 9 - first.size());
      if (!n.ok() || *n == 0) break;
      first.append(buf, *n);
    }
    w.WriteHeader(200);
    (void)w.Write(first);
    w.Flush();
  });
  auto read_until = [](net::Conn& c, std::string_view want) {
    std::string got;
    char buf[512];
    while (got.find(want) == std::string::npos) {
      auto n = c.Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) break;
      got.append(buf, *n);
    }
    return got;
  };
  http::ServerOptions relays;
  relays.rate_window = 30 * core::Second;  // far past the waits below
  relays.streamed_body = [](const http::Header& hd) { return !hd.Get("x-sessioncookie").empty(); };
  http::ServerOptions plain = relays;
  plain.streamed_body = nullptr;
  httptest::Server tunnel(h, relays), other(h, plain);

  auto conn = net::Dial(tunnel.Addr(), 5 * core::Second);
  ASSERT_TRUE(conn.ok());
  ASSERT_FALSE(
      (*conn)->Write("POST /stream HTTP/1.1\r\nHost: h\r\nx-sessioncookie: abc\r\n"
                     "Content-Length: 32767\r\n\r\nOPTIONS "));
  ASSERT_FALSE((*conn)->Write("*"));
  ASSERT_FALSE((*conn)->SetReadTimeout(10 * core::Second));
  std::string got = read_until(**conn, "OPTIONS *");
  EXPECT_NE(got.find("OPTIONS *"), std::string::npos) << got;

  calls = 0;
  auto slow = net::Dial(other.Addr(), 5 * core::Second);
  ASSERT_TRUE(slow.ok());
  ASSERT_FALSE(
      (*slow)->Write("POST /stream HTTP/1.1\r\nHost: h\r\nx-sessioncookie: abc\r\n"
                     "Content-Length: 9\r\n\r\nOPTIONS "));
  core::SleepFor(500 * core::Millisecond);
  EXPECT_EQ(calls.load(), 0) << "a handler had the body before it was whole";
  ASSERT_FALSE((*slow)->Write("*"));
  ASSERT_FALSE((*slow)->SetReadTimeout(10 * core::Second));
  got = read_until(**slow, "OPTIONS *");
  EXPECT_NE(got.find("OPTIONS *"), std::string::npos) << got;
  EXPECT_EQ(calls.load(), 1);
}

// A peer that pipelines requests and never reads their replies holds no thread while its
// replies wait for it: they wait on the reactor, and other clients are served meanwhile.
TEST(Server, SlowReadersHoldNoThread) {
  tctest::edge::RaiseDescriptorLimit();
  http::ServerOptions o;
  o.max_conns_per_client = 0;  // every peer here is one address
  httptest::Server s(
      http::MakeHandler([](http::ResponseWriter& w, http::Request&) { (void)w.Write(std::string(1000, 'r')); }), o);
  const int before = tctest::edge::Threads(::getpid());
  auto held =
      tctest::edge::Held::Open({{s.Addr(), ::getpid()}}, 200,
                               {tctest::edge::SlowReader("GET / HTTP/1.1\r\nHost: h\r\n\r\n", 3000)}, core::Second);
  ASSERT_EQ(held->Now().failed, 0);
  core::SleepFor(3 * core::Second);
  // Threads of the tests before may still be ending on a loaded machine.
  for (int i = 0; i < 50 && tctest::edge::Threads(::getpid()) >= before + 32; i++)
    core::SleepFor(100 * core::Millisecond);
  EXPECT_LT(tctest::edge::Threads(::getpid()), before + 32) << held->Now().String();
  auto probe = tctest::edge::Ask(s.Addr(), "/", core::Second);
  EXPECT_EQ(probe.status, 200);
}

// A kept-alive peer that takes a large reply and asks again at once (a proxy's kept connection
// to a site) is answered at once: its next request ends the reactor's wait for the reply's end
// the kernel still queues for it, rather than waiting for the next look at the queue.
TEST(Server, ANextRequestEndsTheWaitForQueuedReplies) {
  constexpr size_t kReply = 8 << 20;  // far more than the socket buffers take at once
  httptest::Server s([](http::ResponseWriter& w, http::Request&) {
    w.Header().Set("Content-Length", std::to_string(kReply));
    std::string piece(256 << 10, 'x');
    for (size_t sent = 0; sent < kReply; sent += piece.size())
      if (!w.Write(piece).ok()) return;
  });
  auto c = net::Dial(s.Addr(), core::Second);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  (void)(*c)->SetReadTimeout(10 * core::Second);
  // A small receive buffer and a pause before each reply's last MiB: the server is done while
  // much of the reply still waits in its socket for this peer, as it does for a busy proxy.
  const int rcvbuf = 64 << 10;
  ASSERT_EQ(::setsockopt((*c)->PollFd(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf), 0);
  constexpr size_t kPauseAt = kReply - (1 << 20);
  std::string buf(256 << 10, '\0');
  constexpr int kRounds = 8;
  core::Duration answer_wait{};
  for (int round = 0; round < kRounds; round++) {
    ASSERT_FALSE((*c)->Write("GET / HTTP/1.1\r\nHost: h\r\n\r\n")) << round;
    const core::Time asked = core::Now();
    std::string head;
    size_t body = 0, head_end = std::string::npos;
    bool paused = false;
    while (head_end == std::string::npos || body < kReply) {
      if (!paused && head_end != std::string::npos && body >= kPauseAt) {
        paused = true;
        core::SleepFor(50 * core::Millisecond);
      }
      auto n = (*c)->Read(buf.data(), std::min(buf.size(), head_end == std::string::npos ? buf.size() : kReply - body));
      ASSERT_TRUE(n.ok() && *n > 0) << round;
      if (head.empty()) answer_wait = answer_wait + core::Now().Sub(asked);
      if (head_end != std::string::npos) {
        body += *n;
        continue;
      }
      head.append(buf.data(), *n);
      if ((head_end = head.find("\r\n\r\n")) != std::string::npos) body = head.size() - head_end - 4;
    }
    ASSERT_EQ(body, kReply) << round;
  }
  // Each answer comes within milliseconds; the queue is looked at again only once a second.
  EXPECT_LT(answer_wait.Nanoseconds(), (500 * core::Millisecond).Nanoseconds())
      << "waited " << answer_wait.Nanoseconds() / 1000000 << " ms for " << kRounds << " answers";
}
