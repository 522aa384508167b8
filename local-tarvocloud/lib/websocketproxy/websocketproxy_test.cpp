#include "local-tarvocloud/lib/websocketproxy/websocketproxy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "platform/core/strings.h"
#include "platform/http/httptest/httptest.h"

namespace local_tarvocloud::lib::websocketproxy {
namespace {

// An echo backend that keeps the handshake headers it saw and picks the last subprotocol.
struct Backend {
  std::mutex mu;
  http::Header seen;
  std::string target;
  std::atomic<int> ended{0};
  bool refuse = false;
  std::unique_ptr<httptest::Server> srv =
      std::make_unique<httptest::Server>([this](http::ResponseWriter& w, http::Request& r) {
        {
          std::lock_guard l(mu);
          seen = r.header;
          target = r.url.RequestURI();
        }
        if (refuse) {
          w.WriteHeader(403);
          return;
        }
        http::Header reply;
        if (const auto* p = r.header.Values("Sec-Websocket-Protocol"))
          reply.Set("Sec-Websocket-Protocol",
                    std::string(core::strings::TrimSpace(core::strings::Split(p->back(), ",").back())));
        reply.Set("Set-Cookie", "s=1");
        // The origin is the proxy's to check.
        auto c = ws::Upgrade(ws::Upgrader{.CheckOrigin = [](const http::Request&) { return true; }}, w, r, reply);
        if (!c.ok()) return;
        for (;;) {
          auto m = (*c)->ReadMessage();
          if (!m.ok() || (*c)->WriteMessage(m->first, m->second)) break;
        }
        ended++;
      });
};

struct Fixture {
  Backend backend;
  std::shared_ptr<logging::MemorySink> sink = std::make_shared<logging::MemorySink>();
  std::shared_ptr<WebsocketProxy> proxy = std::make_shared<WebsocketProxy>();
  std::unique_ptr<httptest::Server> front;
  Fixture() {
    logging::Options o;
    o.level = logging::Level::kDebug;
    o.outputs = {{sink, logging::NewJSONFormatter()}};
    proxy->Logger = logging::Logger(o);
    proxy->Backend = [this](const http::Request& r) -> std::optional<std::string> {
      return "ws://" + backend.srv->Addr() + r.url.RequestURI();
    };
    proxy->Director = [](const http::Request&, http::Header& h) { h.Set("Authorization", "Bearer onsite"); };
    front = std::make_unique<httptest::Server>(proxy);
  }
};

TEST(WebsocketProxy, RelaysMessagesAndTheNegotiation) {
  Fixture f;
  http::Header h;
  h.Add("Sec-WebSocket-Protocol", "v1.proto");
  h.Add("Sec-WebSocket-Protocol", "v2.proto");
  h.Set("Cookie", "c=1");
  h.Set("Authorization", "Bearer cloud");
  h.Set("X-Private", "no");
  ws::HandshakeReply reply;
  auto c = ws::Dial("ws://" + f.front->Addr() + "/live?x=1", h, &reply);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ((*c)->Subprotocol(), "v2.proto");
  EXPECT_EQ(reply.header.Get("Set-Cookie"), "s=1");
  {
    std::lock_guard l(f.backend.mu);
    EXPECT_EQ(f.backend.target, "/live?x=1");
    EXPECT_EQ(f.backend.seen.Get("Sec-WebSocket-Protocol"), "v1.proto, v2.proto");
    EXPECT_EQ(f.backend.seen.Get("Cookie"), "c=1");
    EXPECT_EQ(f.backend.seen.Get("X-Forwarded-For"), "127.0.0.1");
    EXPECT_EQ(f.backend.seen.Get("X-Forwarded-Proto"), "http");
    EXPECT_EQ(f.backend.seen.Get("Authorization"), "Bearer onsite");  // the director's, not the caller's
    EXPECT_FALSE(f.backend.seen.Has("X-Private"));
  }
  std::string big(4 << 20, 'z');
  big[12345] = 'a';
  for (auto& [type, data] : std::vector<std::pair<ws::MessageType, std::string>>{{ws::MessageType::kText, "hi"},
                                                                                 {ws::MessageType::kBinary, big}}) {
    ASSERT_FALSE((*c)->WriteMessage(type, data));
    auto m = (*c)->ReadMessage();
    ASSERT_TRUE(m.ok()) << m.error().Message();
    EXPECT_EQ(m->first, type);
    EXPECT_TRUE(m->second == data);
  }
  // The client leaves: the backend's connection ends too.
  (void)(*c)->Close();
  for (int i = 0; i < 500 && f.backend.ended == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(f.backend.ended.load(), 1);
  for (int i = 0; i < 500 && f.sink->Text().find("\"src\":\"client\"") == std::string::npos; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_NE(f.sink->Text().find("websocketproxy: error when copying using ReadMessage"), std::string::npos);
  EXPECT_NE(f.sink->Text().find("\"src\":\"client\""), std::string::npos) << f.sink->Text();
}

TEST(WebsocketProxy, ForwardedForTable) {
  Fixture f;
  f.backend.refuse = true;  // only the handshake headers matter here
  struct Case {
    const char* remote;
    const char* prior;  // null: none
    const char* want;   // null: no header at all
  } cases[] = {{"10.0.0.9:5000", nullptr, "10.0.0.9"},
               {"10.0.0.9:5000", "1.2.3.4", "1.2.3.4, 10.0.0.9"},
               {"10.0.0.9", "1.2.3.4", nullptr}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.remote);
    auto r = *http::Request::New("GET", "http://front/x");
    r.remote_addr = c.remote;
    if (c.prior) r.header.Set("X-Forwarded-For", c.prior);
    http::ResponseRecorder rec;
    f.proxy->ServeHTTP(rec, r);
    EXPECT_EQ(rec.code, 502);  // the refused backend
    EXPECT_EQ(rec.body, "");
    std::lock_guard l(f.backend.mu);
    if (c.want)
      EXPECT_EQ(f.backend.seen.Get("X-Forwarded-For"), c.want);
    else
      EXPECT_FALSE(f.backend.seen.Has("X-Forwarded-For"));
  }
}

TEST(WebsocketProxy, ForeignOriginRefusedAndTheBackendLetGo) {
  Fixture f;
  http::Header h;
  h.Set("Origin", "http://elsewhere.example");
  ws::HandshakeReply reply;
  auto c = ws::Dial("ws://" + f.front->Addr() + "/live", h, &reply);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(reply.status, 403);
  for (int i = 0; i < 500 && f.backend.ended == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(f.backend.ended.load(), 1);
  EXPECT_NE(f.sink->Text().find("websocketproxy: couldn't upgrade"), std::string::npos);
}

TEST(WebsocketProxy, MissingBackend) {
  WebsocketProxy p;
  p.Logger = logging::Logger();
  auto r = *http::Request::New("GET", "http://front/x");
  http::ResponseRecorder none;
  p.ServeHTTP(none, r);
  EXPECT_EQ(none.code, 500);
  EXPECT_EQ(none.body, "internal server error (code: 1)");
  p.Backend = [](const http::Request&) { return std::optional<std::string>(); };
  http::ResponseRecorder nil;
  p.ServeHTTP(nil, r);
  EXPECT_EQ(nil.body, "internal server error (code: 2)");
}

}  // namespace
}  // namespace local_tarvocloud::lib::websocketproxy
