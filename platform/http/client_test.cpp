/*
 * Drives http::Client end to end against peers in the same process: an httptest::Server running
 * Handle or a lambda of the test's own, and bare listeners where the peer must refuse, stay silent
 * or show who connected. Handle picks its reply by path, so a test chooses the peer's behaviour
 * through its URL. A failure can show in two places: as the error of Get or Do when no head came,
 * or as the error of reading the body after a good head. The tests share no objects, but Proxies
 * changes the process's environment for a moment.
 */
#include <atomic>

#include "platform/http/testutil_test.h"

using http_testutil::Body;

namespace {

// A path not listed here writes nothing, so a test that needs a known body must use one of these.
void Handle(http::ResponseWriter& w, http::Request& r) {
  const auto& p = r.url.path;
  if (p == "/redirect") {
    http::Redirect(w, r, "/target", 302);
  } else if (p == "/loop") {
    // Points back at itself, so only the client's own redirect limit ends the chain.
    http::Redirect(w, r, "/loop", 302);
  } else if (p == "/target") {
    (void)w.Write("arrived " + r.method);
  } else if (p == "/missing") {
    w.WriteHeader(404);
    (void)w.Write("nothing here");
  } else if (p == "/slow") {
    // Sends the head before the sleep, so that a time limit or a cancel strikes while the body is
    // being read. The two seconds must stay above the 300 ms limit in Failures and the one second
    // bound of the cancel test.
    w.Flush();
    core::SleepFor(2 * core::Second);
    (void)w.Write("late");
  } else if (p == "/echo") {
    auto b = io::ReadAll(*r.body);
    // Request fields come back under names of their own, so the test can tell what the client
    // really sent from what the reply itself carries.
    w.Header().Set("X-Method", r.method);
    w.Header().Set("X-Content-Type", r.header.Get("Content-Type"));
    w.Header().Set("X-Custom", r.header.Get("X-Custom"));
    w.Header().Set("X-Accept", r.header.Get("Accept"));
    (void)w.Write(b.ok() ? *b : b.error().Message());
  } else if (p == "/stream") {
    // Each part is flushed with no length declared, so the head is gone before the body's size is
    // known.
    for (int i = 0; i < 3; i++) {
      (void)w.Write("part" + std::to_string(i) + ";");
      w.Flush();
    }
  }
}

}  // namespace

TEST(Client, StatusHeadersAndBodies) {
  httptest::Server s(Handle);
  http::Client c;
  auto miss = c.Get(s.URL() + "/missing");
  ASSERT_TRUE(miss.ok());
  EXPECT_EQ((*miss)->status_code, 404);
  EXPECT_EQ((*miss)->status, "404 Not Found");
  // "nothing here" is 7 + 1 + 4 = 12 bytes; the handler declared no length itself.
  EXPECT_EQ((*miss)->content_length, 12);
  EXPECT_EQ(Body(**miss), "nothing here");

  auto req = http::Request::New("PATCH", s.URL() + "/echo", "payload");
  ASSERT_TRUE(req.ok());
  req->header.Set("X-Custom", "v");
  auto echo = c.Do(*req);
  ASSERT_TRUE(echo.ok()) << echo.error().Message();
  EXPECT_EQ((*echo)->header.Get("X-Method"), "PATCH");
  EXPECT_EQ((*echo)->header.Get("X-Custom"), "v");
  // Only the caller's headers go out.
  EXPECT_EQ((*echo)->header.Get("X-Content-Type"), "");
  // libcurl adds an Accept field by default, so an empty value shows that the default was held
  // back.
  EXPECT_EQ((*echo)->header.Get("X-Accept"), "");
  EXPECT_EQ(Body(**echo), "payload");

  auto stream = c.Get(s.URL() + "/stream");
  ASSERT_TRUE(stream.ok());
  EXPECT_EQ((*stream)->content_length, -1);
  EXPECT_EQ(Body(**stream), "part0;part1;part2;");
}

TEST(Client, Redirects) {
  httptest::Server s(Handle);
  http::Client follow;
  auto r = follow.Get(s.URL() + "/redirect");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->status_code, 200);
  EXPECT_EQ(Body(**r), "arrived GET");
  // The response names where the chain ended, not the URL that was asked for.
  EXPECT_EQ((*r)->url, s.URL() + "/target");

  auto loop = follow.Get(s.URL() + "/loop");
  ASSERT_FALSE(loop.ok());
  // The 10 is the default of max_redirects: this client was made without options.
  EXPECT_EQ(loop.error().Message(), "Get \"" + s.URL() + "/loop\": stopped after 10 redirects");

  // With following off, a 302 is an ordinary successful result, its Location and body left for the
  // caller.
  http::Client no_follow({.follow_redirects = false});
  auto raw = no_follow.Get(s.URL() + "/redirect");
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ((*raw)->status_code, 302);
  EXPECT_EQ((*raw)->header.Get("Location"), "/target");
  EXPECT_EQ(Body(**raw), "<a href=\"/target\">Found</a>.\n\n");
}

TEST(Client, Failures) {
  // A port that was just free refuses the connection.
  std::string addr;
  {
    // Port 0 lets the system choose. The address is copied out because the listener closes at the
    // end of the block, and from then on nobody accepts there.
    auto l = net::Listen("127.0.0.1:0");
    ASSERT_TRUE(l.ok());
    addr = (*l)->Addr();
  }
  http::Client c;
  auto refused = c.Get("http://" + addr + "/x");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(),
            "Get \"http://" + addr + "/x\": dial tcp " + addr + ": connect: connection refused");

  auto scheme = c.Get("ftp://example/x");
  ASSERT_FALSE(scheme.ok());
  EXPECT_EQ(scheme.error().Message(), "Get \"ftp://example/x\": unsupported protocol scheme \"ftp\"");

  // The time limit covers reading the body.
  httptest::Server s(Handle);
  // Long enough for the head, which is flushed at once, and far short of the two second sleep: Get
  // succeeds and the read of the body fails.
  http::Client quick({.timeout = 300 * core::Millisecond});
  auto slow = quick.Get(s.URL() + "/slow");
  ASSERT_TRUE(slow.ok()) << slow.error().Message();
  auto body = io::ReadAll(*(*slow)->body);
  ASSERT_FALSE(body.ok());
  // Callers tell a timeout by its kind, not its text, so the body's error has to match the
  // sentinel.
  EXPECT_TRUE(core::errors::Is(body.error(), ctx::DeadlineExceeded)) << body.error().Message();
}

// Error texts reach replies, audit records and logs: the URL's query and user information,
// where tokens and secrets ride, stay out of them.
TEST(Client, ErrorTextsNameNeitherQueryNorUser) {
  std::string addr;
  {
    auto l = net::Listen("127.0.0.1:0");
    ASSERT_TRUE(l.ok());
    addr = (*l)->Addr();
  }
  http::Client c({.timeout = 10 * core::Second});
  // Carries user information, query and fragment at once; the expected text keeps only scheme,
  // host, port and path.
  auto r = c.Get("http://name:pass-word@" + addr + "/x?client_secret=s3cr3t&code=c0de#frag");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "Get \"http://" + addr + "/x\": dial tcp " + addr + ": connect: connection refused");
  auto post = http::Request::New("POST", "http://" + addr + "/token?secret=s3cr3t", "a=1");
  ASSERT_TRUE(post.ok());
  auto p = c.Do(*post);
  ASSERT_FALSE(p.ok());
  for (const char* hidden : {"s3cr3t", "c0de", "pass-word", "name", "frag"})
    EXPECT_EQ(p.error().Message().find(hidden), std::string::npos) << p.error().Message();
}

// A field with a line break would end the head early and let the caller's text pass as
// fields of its own (or a second request): refused, and nothing is sent.
TEST(Client, RefusesLineBreaksInHeaders) {
  // Atomic because the handler counts on a server thread while the test reads here.
  std::atomic<int> reached{0};
  httptest::Server s([&](http::ResponseWriter& w, http::Request&) {
    reached++;
    (void)w.Write("ok");
  });
  http::Client c({.timeout = 10 * core::Second});
  struct Case {
    const char* what;
    // Changes a fresh, valid request, so each case breaks exactly one thing. The NUL case gives
    // its length of 3, since a plain C string would end after the "1".
    std::function<void(http::Request&)> edit;
    std::string error_has;
  } cases[] = {
      {"CR LF in a value", [](http::Request& r) { r.header.Set("X-A", "1\r\nX-Injected: 2"); },
       "invalid header field value for \"X-A\""},
      {"bare LF", [](http::Request& r) { r.header.Set("X-A", "1\nX-Injected: 2"); }, "invalid header field value"},
      {"bare CR", [](http::Request& r) { r.header.Set("X-A", "1\rX"); }, "invalid header field value"},
      {"NUL", [](http::Request& r) { r.header.Set("X-A", std::string("1\0x", 3)); }, "invalid header field value"},
      {"a name with a space", [](http::Request& r) { r.header.SetRaw("X A", {"1"}); }, "invalid header field name"},
      {"a name with a colon", [](http::Request& r) { r.header.SetRaw("X:A", {"1"}); }, "invalid header field name"},
      {"the Host", [](http::Request& r) { r.host = "h\r\nX-Injected: 2"; }, "invalid request host"},
  };
  for (const auto& cs : cases) {
    auto req = http::Request::New("GET", s.URL() + "/x");
    ASSERT_TRUE(req.ok());
    cs.edit(*req);
    auto r = c.Do(*req);
    ASSERT_FALSE(r.ok()) << cs.what;
    EXPECT_NE(r.error().Message().find(cs.error_has), std::string::npos) << cs.what << ": " << r.error().Message();
  }
  // Checked after all the cases: a refusal must come before anything is sent, not after the server
  // has answered.
  EXPECT_EQ(reached, 0);
  // A tab is a value's own character.
  auto ok = http::Request::New("GET", s.URL() + "/x");
  // The counter going from 0 to 1 also proves that the server was reachable, so the zero above
  // means something.
  ok->header.Set("X-A", "1\t2");
  EXPECT_TRUE(c.Do(*ok).ok());
  EXPECT_EQ(reached, 1);
}

TEST(Client, ReusesConnections) {
  std::set<std::string> peers;
  std::mutex mu;
  httptest::Server s([&](http::ResponseWriter& w, http::Request& r) {
    std::lock_guard lk(mu);
    // The remote address includes the peer's port, so a second connection would add a second
    // entry.
    peers.insert(r.remote_addr);
    (void)w.Write("x");
  });
  http::Client c;
  for (int i = 0; i < 5; i++) {
    auto r = c.Get(s.URL() + "/");
    ASSERT_TRUE(r.ok());
    // Reading to the end matters: a connection whose body was left early is not reused, and the
    // count below would grow.
    EXPECT_EQ(Body(**r), "x");
  }
  EXPECT_EQ(peers.size(), 1u);
}

TEST(Client, Proxies) {
  // Our server stands in for a proxy: it sees absolute targets.
  httptest::Server proxy([](http::ResponseWriter& w, http::Request& r) {
    (void)w.Write("via proxy " + r.request_uri + " host=" + r.host);
  });
  http::Client explicit_proxy({.proxy = proxy.URL()});
  // Names under .invalid never resolve, so a reply can only have come through the proxy.
  auto r = explicit_proxy.Get("http://backend.invalid/x?y=1");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(Body(**r), "via proxy http://backend.invalid/x?y=1 host=backend.invalid");

  setenv("http_proxy", proxy.URL().c_str(), 1);
  http::Client from_env;
  auto e = from_env.Get("http://other.invalid/z");
  // Removed before the assertions, because a failing ASSERT returns at once and would leave the
  // variable set for later tests.
  unsetenv("http_proxy");
  ASSERT_TRUE(e.ok()) << e.error().Message();
  EXPECT_EQ(Body(**e), "via proxy http://other.invalid/z host=other.invalid");
}

TEST(Client, SharedByThreadsAndCancelledByContext) {
  httptest::Server s(Handle);
  http::Client c;
  std::atomic<int> ok{0};
  {
    // The jthreads join at the end of this block, so the count is final when it is compared: 8
    // threads of 20 requests make 160.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; t++)
      threads.push_back(core::Spawn("client", [&](std::stop_token) {
        for (int i = 0; i < 20; i++) {
          auto r = c.Get(s.URL() + "/target");
          if (r.ok() && io::ReadAll(*(*r)->body).value_or("") == "arrived GET") ok++;
        }
      }));
  }
  EXPECT_EQ(ok.load(), 160);

  auto [cx, cancel] = ctx::Context().WithCancel();
  auto req = http::Request::New(cx, "GET", s.URL() + "/slow", nullptr, 0);
  ASSERT_TRUE(req.ok());
  auto t = core::Spawn("cancel", [&](std::stop_token) {
    core::SleepFor(100 * core::Millisecond);
    cancel();
  });
  auto start = core::Now();
  auto r = c.Do(*req);
  // The cancel may land before the head arrived or during the body; either way the error must be
  // the context's.
  core::Error err = r.ok() ? io::ReadAll(*(*r)->body).error() : r.error();
  EXPECT_TRUE(core::errors::Is(err, ctx::Canceled)) << err.Message();
  // Less than the handler's two second sleep, so it was the cancel that ended the exchange.
  EXPECT_LT(core::Now().Sub(start), core::Second);
}

// A client with no time limit at all would let a silent peer hold its caller for ever: it
// refuses every request before connecting. One limit of any kind is enough.
TEST(Client, RefusesToRunWithoutAnyTimeLimit) {
  // A client made without options relies on these two limits; with both at zero it would refuse
  // every request.
  const http::ClientOptions defaults;
  EXPECT_GT(defaults.connect_timeout, core::Duration{});
  EXPECT_GT(defaults.idle_timeout, core::Duration{});

  // The first connection this listener takes tells who made it.
  auto l = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  std::string first;
  std::thread acceptor([&] {
    auto c = (*l)->Accept();
    if (!c.ok()) return;
    char buf[4];
    size_t got = 0;
    // A read may return fewer bytes than asked, so this goes on until four are in or the peer
    // ends.
    while (got < sizeof buf) {
      auto n = (*c)->Read(buf + got, sizeof buf - got);
      if (!n.ok() || *n == 0) break;
      got += *n;
    }
    first.assign(buf, got);
  });
  httptest::Server s(Handle);

  // Negative durations count as no limit, just like zero.
  const core::Duration none{}, negative = -1 * core::Second;
  struct Case {
    const char* what;
    http::ClientOptions options;
    bool refused;
  } cases[] = {
      {"all three zero", {.timeout = none, .connect_timeout = none, .idle_timeout = none}, true},
      {"all three negative", {.timeout = negative, .connect_timeout = negative, .idle_timeout = negative}, true},
      {"zero and negative mixed", {.timeout = none, .connect_timeout = negative, .idle_timeout = none}, true},
      {"the defaults", {}, false},
      {"a total limit alone", {.timeout = 10 * core::Second, .connect_timeout = none, .idle_timeout = none}, false},
      {"a connect limit alone", {.timeout = none, .connect_timeout = 10 * core::Second, .idle_timeout = none}, false},
      {"an idle limit alone", {.timeout = none, .connect_timeout = none, .idle_timeout = 10 * core::Second}, false},
  };
  for (const auto& cs : cases) {
    http::Client c(cs.options);
    if (cs.refused) {
      // Refused cases aim at the bare listener, where even an attempt to connect would be noticed;
      // the others need the real server's answer.
      auto get = c.Get("http://" + (*l)->Addr() + "/x");
      ASSERT_FALSE(get.ok()) << cs.what;
      EXPECT_EQ(get.error().Message(), "Get \"http://" + (*l)->Addr() + "/x\": http: client without a time limit")
          << cs.what;
      auto post = http::Request::New("POST", "http://" + (*l)->Addr() + "/y", "body");
      ASSERT_TRUE(post.ok());
      EXPECT_FALSE(c.Do(*post).ok()) << cs.what;
    } else {
      auto get = c.Get(s.URL() + "/target");
      ASSERT_TRUE(get.ok()) << cs.what << ": " << get.error().Message();
      auto body = io::ReadAll(*(*get)->body);
      EXPECT_EQ(body.ok() ? *body : body.error().Message(), "arrived GET") << cs.what;
    }
  }
  // Nothing reached the listener before this marker.
  auto mine = net::Dial((*l)->Addr(), 10 * core::Second);
  ASSERT_TRUE(mine.ok());
  ASSERT_FALSE((*mine)->Write("MINE"));
  // Joined before first is read, since the acceptor's thread writes it.
  acceptor.join();
  EXPECT_EQ(first, "MINE");
}

// The idle limit ends an exchange whose peer took the request and fell silent, with no
// other limit set.
TEST(Client, IdleLimitEndsASilentExchange) {
  auto l = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  std::thread silent([&] {
    auto c = (*l)->Accept();
    if (!c.ok()) return;
    char buf[512];
    // Reads the request and never answers; ends once the client hangs up.
    for (;;) {
      auto n = (*c)->Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) break;
    }
  });
  {
    // The other two limits are zero, so only the idle limit can end this; it counts in whole
    // seconds, which makes one second the shortest.
    http::Client c({.timeout = core::Duration{}, .connect_timeout = core::Duration{}, .idle_timeout = core::Second});
    auto r = c.Get("http://" + (*l)->Addr() + "/x");
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().Message().find("http://" + (*l)->Addr() + "/x"), std::string::npos) << r.error().Message();
  }  // the client hangs up
  silent.join();
}
