/*
 * Drives a ReverseProxy end to end over loopback. A backend (an httptest server, or a bare
 * listener where the reply has to break off) answers, the proxy runs behind a front server or
 * straight into a Recorder, and Raw plays the client so that the exact bytes of the reply can be
 * checked. Handlers run on server threads, so what they record is atomic, held under a mutex, or
 * read after the exchange. Objects a handler refers to are declared before its server, which is
 * therefore destroyed first.
 */
#include "platform/http/reverse_proxy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/core/strings.h"
#include "platform/http/budget.h"
#include "platform/http/conn_transport.h"
#include "platform/http/httptest/httptest.h"
#include "platform/http/middleware.h"
#include "platform/http/server.h"
#include "platform/io/io.h"

namespace http {
namespace {

// What the backend saw of the last request.
struct Seen {
  // The backend's handler fills the fields on a server thread while the test reads them on its
  // own, so both take this lock.
  std::mutex mu;
  std::string method, uri, host, body;
  Header header;
};

// The address is captured by value, so the dial function does not depend on the caller's string
// staying alive.
std::shared_ptr<ConnTransport> TransportTo(const std::string& addr) {
  return std::make_shared<ConnTransport>([addr]() { return net::Dial(addr); });
}

// The closure shares ownership of the transport, which therefore lives as long as the proxy
// holding the function.
ReverseProxy::RoundTripFn Over(std::shared_ptr<ConnTransport> t) {
  return [t](Request& r) { return t->RoundTrip(r); };
}

// One raw exchange with a server; the reply as it came, read until the peer closes.
std::string Raw(const std::string& addr, const std::string& request) {
  auto c = net::Dial(addr);
  if (!c.ok()) return "";
  (void)(*c)->SetReadTimeout(10 * core::Second);
  // Write returns an error, so a true value is a failure. A failed dial or write gives an empty
  // string, which then fails the caller's checks.
  if ((*c)->Write(request)) return "";
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = (*c)->Read(buf, sizeof buf);
    // A read error, the ten-second timeout included, ends the reply like a close does: the caller
    // gets what had come so far.
    if (!n.ok() || *n == 0) return out;
    out.append(buf, *n);
  }
}

TEST(ReverseProxy, RewritesForwardsAndCopiesTheReply) {
  Seen seen;
  httptest::Server backend([&](ResponseWriter& w, Request& r) {
    {
      std::lock_guard l(seen.mu);
      seen.method = r.method;
      seen.uri = r.url.RequestURI();
      seen.host = r.host;
      seen.header = r.header;
      seen.body = *io::ReadAll(*r.body);
    }
    w.Header().Set("X-Answer", "yes");
    // Keep-Alive is hop-by-hop by itself, while X-Private becomes so because Connection names it.
    // The proxy has to take off both kinds.
    w.Header().Set("Keep-Alive", "timeout=5");
    w.Header().Set("Connection", "X-Private");
    w.Header().Set("X-Private", "dropped");
    w.WriteHeader(201);
    (void)w.Write("made");
  });
  ReverseProxy p;
  p.Transport = Over(TransportTo(backend.Addr()));
  // Changes the path and leaves the query alone: /a?x=1 goes out as /inner/a?x=1.
  p.Director = [](Request& r) {
    r.url.path = "/inner" + r.url.path;
    r.header.Set("X-Director", "1");
  };
  // The proxy lives on the stack, so the shared pointer gets a deleter that does nothing. The
  // front server is declared after it and is gone before it.
  httptest::Server front(std::shared_ptr<Handler>(&p, [](Handler*) {}));

  // The front server sees the test's client at 127.0.0.1. That address stands alone in
  // X-Forwarded-For, or follows the value the request brought after a comma.
  struct Case {
    const char* name;
    std::string extra_headers;
    const char* want_xff;
  } cases[] = {
      {"no earlier hop", "", "127.0.0.1"},
      {"an earlier hop", "X-Forwarded-For: 10.0.0.1\r\n", "10.0.0.1, 127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // In the Connection field, close makes the front server end the connection, which lets Raw
    // return, and X-Hop marks the request's own X-Hop field for removal.
    std::string reply = Raw(front.Addr(),
                            "POST /a?x=1 HTTP/1.1\r\nHost: front.example\r\nConnection: close, X-Hop\r\nX-Hop: 1\r\n"
                            "Proxy-Authorization: secret\r\nContent-Length: 5\r\n" +
                                c.extra_headers + "\r\nhello");
    EXPECT_EQ(reply.rfind("HTTP/1.1 201 Created\r\n", 0), 0u) << reply;
    EXPECT_NE(reply.find("X-Answer: yes\r\n"), std::string::npos) << reply;
    EXPECT_EQ(reply.find("Keep-Alive"), std::string::npos) << reply;
    // Searching for the bare name also catches a relayed Connection field that still names it.
    EXPECT_EQ(reply.find("X-Private"), std::string::npos) << reply;
    // The body starts right after the blank line, so it was relayed with a length: in chunks, a
    // size line would stand between them.
    EXPECT_NE(reply.find("\r\n\r\nmade"), std::string::npos) << reply;
    std::lock_guard l(seen.mu);
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.uri, "/inner/a?x=1");
    EXPECT_EQ(seen.host, "front.example");  // the caller's Host travels on
    EXPECT_EQ(seen.body, "hello");
    EXPECT_EQ(seen.header.Get("X-Director"), "1");
    EXPECT_FALSE(seen.header.Has("X-Hop"));
    EXPECT_FALSE(seen.header.Has("Proxy-Authorization"));
    EXPECT_EQ(seen.header.Get("X-Forwarded-For"), c.want_xff);
  }
}

TEST(ReverseProxy, FailuresGoToTheErrorHook) {
  // Port 0 gets a free port. Its address is noted and the listener dropped, so that dialling it
  // finds nobody listening.
  auto closed = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(closed.ok());
  std::string dead = (*closed)->Addr();
  (*closed).reset();
  httptest::Server backend([](ResponseWriter& w, Request&) { (void)w.Write("fine"); });

  std::vector<std::string> logged;
  ReverseProxy plain;
  plain.Transport = Over(TransportTo(dead));
  plain.ErrorLog = [&](std::string_view l) { logged.emplace_back(l); };
  ReverseProxy hooked;
  hooked.Transport = Over(TransportTo(backend.Addr()));
  hooked.ModifyResponse = [](Response& r) -> core::Error {
    // A null error lets the reply pass. The backend writes without setting a status, which makes
    // it 200, so the hook refuses it.
    return r.status_code == 200 ? core::errors::New("refused by hook") : nullptr;
  };
  std::string hook_err;
  hooked.ErrorHandler = [&](ResponseWriter& w, Request&, const core::Error& e) {
    hook_err = e.Message();
    // 503 differs from both the backend's 200 and the proxy's default 502, so the code shows who
    // answered.
    w.WriteHeader(503);
  };

  httptest::Recorder rec;
  auto req = *Request::New("GET", "http://front/x");
  plain.ServeHTTP(rec, req);
  EXPECT_EQ(rec.code, 502);
  EXPECT_EQ(rec.body, "");
  // An assertion, because the next line indexes the first entry.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].rfind("http: proxy error: ", 0), 0u) << logged[0];

  httptest::Recorder rec2;
  auto req2 = *Request::New("GET", "http://front/x");
  hooked.ServeHTTP(rec2, req2);
  EXPECT_EQ(rec2.code, 503);
  // The backend's "fine" must not leak out once the hook has refused the reply.
  EXPECT_EQ(rec2.body, "");
  EXPECT_EQ(hook_err, "refused by hook");
}

// A director that copies a caller's text into a header cannot split the outgoing head: the
// request never leaves, and the error hook hears why.
TEST(ReverseProxy, ALineBreakInAnOutgoingHeaderIsRefused) {
  // Counted on the backend's threads and read on the test's.
  std::atomic<int> reached{0};
  httptest::Server backend([&](ResponseWriter& w, Request&) {
    reached++;
    (void)w.Write("fine");
  });
  // The values cover CRLF, a lone LF, a lone CR and a NUL. The last gives its length, 3, since a
  // string built from the literal alone would stop at the NUL.
  for (const std::string& value :
       {std::string("a\r\nX-Injected: 1"), std::string("a\nb"), std::string("a\rb"), std::string("a\0b", 3)}) {
    ReverseProxy p;
    p.Transport = Over(TransportTo(backend.Addr()));
    p.Director = [&](Request& out) { out.header.Set("X-From-Caller", value); };
    std::string err;
    p.ErrorHandler = [&](ResponseWriter& w, Request&, const core::Error& e) {
      err = e.Message();
      w.WriteHeader(502);
    };
    httptest::Recorder rec;
    auto req = *Request::New("GET", "http://front/x");
    p.ServeHTTP(rec, req);
    EXPECT_EQ(rec.code, 502);
    EXPECT_EQ(err, "net/http: invalid header field value for \"X-From-Caller\"");
  }
  // Checked after all four values: a 502 alone would not prove that the backend was left out.
  EXPECT_EQ(reached, 0);
}

// The backend sends its second part only once the client has the first: a proxy that held
// the first part back would never deliver either.
TEST(ReverseProxy, StreamsReachTheClientWriteByWrite) {
  struct Case {
    const char* name;
    const char* content_type;
    bool known_length;
    core::Duration flush;
  } cases[] = {
      {"event stream", "text/event-stream; charset=utf-8", true, core::Duration{}},
      {"unknown length", "application/octet-stream", false, core::Duration{}},
      {"flush after every write", "application/json", true, core::Duration(-1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::condition_variable cv;
    bool first_seen = false;
    httptest::Server backend([&](ResponseWriter& w, Request&) {
      w.Header().Set("Content-Type", c.content_type);
      // Eleven bytes of "data: one" with its two line feeds, plus the final "x", make 12.
      if (c.known_length) w.Header().Set("Content-Length", "12");
      (void)w.Write("data: one\n\n");
      // Without the flush, this small piece would stay in the backend's own reply buffer until its
      // handler returned, and the proxy would have nothing to pass on. Where no length was set, it
      // also commits the reply to chunks.
      w.Flush();
      std::unique_lock l(mu);
      // The wait outlasts the client's five-second read timeout. If the proxy holds the first part
      // back, the client gives up before the backend's second write could push it out and hide the
      // fault.
      cv.wait_for(l, std::chrono::seconds(10), [&] { return first_seen; });
      (void)w.Write("x");
    });
    ReverseProxy p;
    p.Transport = Over(TransportTo(backend.Addr()));
    p.FlushInterval = c.flush;
    httptest::Server front(std::shared_ptr<Handler>(&p, [](Handler*) {}));
    auto conn = net::Dial(front.Addr());
    ASSERT_TRUE(conn.ok());
    (void)(*conn)->SetReadTimeout(5 * core::Second);
    ASSERT_FALSE((*conn)->Write("GET /events HTTP/1.1\r\nHost: f\r\nConnection: close\r\n\r\n"));
    std::string got;
    char buf[4096];
    // The text may arrive split over several reads, so the whole of what has come is searched each
    // time.
    while (got.find("data: one") == std::string::npos) {
      auto n = (*conn)->Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) break;
      got.append(buf, *n);
    }
    EXPECT_NE(got.find("data: one"), std::string::npos) << got;
    {
      // Set under the lock, so that the backend cannot check the flag, miss the change and then
      // sleep through the notification. It is set even when the check above failed, which spares
      // the backend's handler the rest of its wait.
      std::lock_guard l(mu);
      first_seen = true;
    }
    cv.notify_all();
  }
}

// A backend whose reply ends before its body does: the proxy's client must not get a reply
// that looks whole, and a recovery middleware in between must not make it one.
TEST(ReverseProxy, ABodyCutShortAbortsTheReply) {
  auto l = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  std::string addr = (*l)->Addr();
  std::jthread backend([&] {
    // The first reply promises 100 bytes and sends 10. The second sends one whole chunk, then
    // announces 0x64 (100) bytes and sends 5.
    for (const char* reply : {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789",
                              "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\npart\r\n64\r\n01234"}) {
      auto c = (*l)->Accept();
      if (!c.ok()) return;
      char buf[4096];
      (void)(*c)->Read(buf, sizeof buf);
      (void)(*c)->Write(reply);
      (void)(*c)->Close();
    }
  });
  auto proxy = std::make_shared<ReverseProxy>();
  proxy->Transport = Over(TransportTo(addr));
  proxy->ErrorLog = [](std::string_view) {};
  bool recovered = false;
  httptest::Server front(MakeHandler([&](ResponseWriter& w, Request& r) {
    // An abort that passes through CatchAbort skips the next line and leaves recovered false. If
    // it were caught, the handler would return normally and the server would finish the reply,
    // terminating chunk included.
    auto failed = CatchAbort([&] { proxy->ServeHTTP(w, r); });
    recovered = failed.has_value();
  }));
  // The request does not ask for a close, so Raw ends early only because the front server drops
  // the connection after the cut.
  std::string got = Raw(front.Addr(), "GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(got.find("Content-Length: 100\r\n"), std::string::npos) << got;
  EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), "0123456789");
  got = Raw(front.Addr(), "GET /b HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(got.find("\r\n4\r\npart\r\n"), std::string::npos) << got;
  // The zero-size chunk is what tells a client that a chunked body is complete.
  EXPECT_EQ(got.find("0\r\n\r\n"), std::string::npos) << "finished as if whole: " << got;
  EXPECT_FALSE(recovered);
}

// Over HTTP/1.1, a body the server has whole in memory goes on with a call that waits for its
// head without a thread: copied out (a reader in memory), held under the body budget for as long
// as the call keeps it. One the handler must still read from its connection (its route streams
// it, and it waits to be told to continue) stays the handler's: nothing is done.
TEST(ReverseProxy, AnHTTP1BodyGoesOnWithAnAsyncCallOnlyWhenTheServerHasItWhole) {
  struct Case {
    const char* name;
    std::string request;
    bool async;
  } cases[] = {
      {"whole with its head", "POST /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Length: 5\r\n\r\nhello",
       true},
      {"no body", "GET /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", true},
      {"still to come",
       "POST /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<Request> sent;
    int64_t held_while_sent = -1;
    // The budget is shared by the whole process, so the test compares against what was held
    // before.
    const int64_t held_before = BodyBudget::Process().Held();
    ReverseProxy proxy;
    // Stands in for the network: it keeps the outgoing request beyond the call and answers before
    // returning. The callback below therefore runs while the handler's w and r are still alive,
    // and may capture them by reference.
    proxy.AsyncTransport = [&](std::shared_ptr<Request> out, ReverseProxy::Done done) {
      sent = out;
      held_while_sent = BodyBudget::Process().Held() - held_before;
      auto resp = std::make_unique<Response>();
      resp->status_code = 200;
      resp->body = std::make_unique<io::StringReader>("");
      done(std::move(resp));
    };
    // -1 means the handler never ran, which is different from ServeAsync returning false (0).
    std::atomic<int> async{-1};
    httptest::Server s(StreamingBodies(MakeHandler([&](ResponseWriter& w, Request& r) {
      bool answered = false;
      async = proxy.ServeAsync(r, [&](core::Result<std::unique_ptr<Response>> resp) {
        answered = true;
        proxy.ServeReply(w, r, std::move(resp));
      });
      // When ServeAsync declines, done is not called and the handler must answer itself. 299 sets
      // that answer apart from the relayed 200.
      if (!answered) w.WriteHeader(299);
    })));
    std::string got = Raw(s.Addr(), c.request);
    EXPECT_EQ(async.load(), c.async ? 1 : 0);
    EXPECT_EQ(got.substr(0, 12), c.async ? "HTTP/1.1 200" : "HTTP/1.1 299") << got;
    if (!c.async) continue;
    ASSERT_TRUE(sent);
    if (c.request.find("hello") == std::string::npos) {
      // Without a body, the copy may carry no reader at all or one with a length of zero.
      EXPECT_FALSE(sent->body && sent->content_length != 0);
      continue;
    }
    ASSERT_TRUE(sent->body);
    EXPECT_TRUE(sent->body->InMemory());
    EXPECT_EQ(held_while_sent, 5);
    // Raw has read to the end of the connection by now, so these bytes must be the call's own copy
    // rather than a view into the server's buffer.
    auto body = io::ReadAll(*sent->body);
    EXPECT_EQ(body.ok() ? *body : body.error().Message(), "hello");
    sent.reset();
    EXPECT_EQ(BodyBudget::Process().Held(), held_before) << "the copy's lease goes with it";
  }
}

// A relayed reply the server pulls (its body wakes its reader) whose body fails is told of once,
// by the proxy as a copied one is, not once more by the server that pulled it.
TEST(ReverseProxy, APulledBodyThatFailsIsToldOfOnce) {
  auto l = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  std::string addr = (*l)->Addr();
  std::jthread backend([&] {
    auto c = (*l)->Accept();
    if (!c.ok()) return;
    char buf[4096];
    (void)(*c)->Read(buf, sizeof buf);
    (void)(*c)->Write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\npart\r\n64\r\n01234");
    (void)(*c)->Close();
  });
  std::mutex mu;
  std::vector<std::string> told;
  // The proxy and the front server both report here, so a failure told by each of them shows up as
  // two lines.
  auto tell = [&](std::string_view line) {
    std::lock_guard g(mu);
    told.emplace_back(line);
  };
  auto t = TransportTo(addr);
  auto proxy = std::make_shared<ReverseProxy>();
  proxy->AsyncTransport = [t](std::shared_ptr<Request> out, ReverseProxy::Done done) {
    t->RoundTripAsync(std::move(out), std::move(done));
  };
  proxy->ErrorLog = tell;
  ServerOptions o;
  o.error_log = [&](const std::string& line) { tell(line); };
  std::atomic<bool> parked{false};
  httptest::Server front(
      MakeHandler([&](ResponseWriter& w, Request& r) {
        // Park gives null when the reply cannot wait. The 299 here and the 298 below tell the two
        // ways of missing the intended path apart.
        auto resume = w.Park();
        if (!resume) return w.WriteHeader(299);
        parked = true;
        // Taken while the handler still runs: the request itself is gone by the time the resumed
        // reply needs it.
        auto head = ReverseProxy::HeadOf(r);
        bool async = proxy->ServeAsync(r, [proxy, head, resume](core::Result<std::unique_ptr<Response>> resp) {
          // The result owns its response and can only be moved, while std::function needs a
          // copyable closure. The shared pointer bridges the two.
          auto got = std::make_shared<core::Result<std::unique_ptr<Response>>>(std::move(resp));
          resume([proxy, head, got](ResponseWriter& w) { proxy->ServeReply(w, *head, std::move(*got)); });
        });
        // No call was started, so done will never come. The parked reply has to be resumed from
        // here or it would go on waiting.
        if (!async) resume([](ResponseWriter& w) { w.WriteHeader(298); });
      }),
      o);
  std::string got = Raw(front.Addr(), "GET /b HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(parked.load());
  EXPECT_NE(got.find("\r\n4\r\npart\r\n"), std::string::npos) << got;
  EXPECT_EQ(got.find("0\r\n\r\n"), std::string::npos) << "finished as if whole: " << got;
  std::lock_guard g(mu);
  ASSERT_EQ(told.size(), 1u) << core::strings::Join(told, " | ");
  // The server's own line for a failed pull speaks of the reply's source, so this wording shows
  // that the one report came from the proxy.
  EXPECT_NE(told[0].find("read error during body copy"), std::string::npos) << told[0];
}

}  // namespace
}  // namespace http
