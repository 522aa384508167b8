#pragma once
// Test support: a tunnel with one registered agent whose installation is an in-test HTTP
// handler, the public relay and the internal port in front of it, the back end faked.
// Included by tests only.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <random>

#include "local-tarvocloud/model/notify.h"
#include "local-tarvocloud/tarvorp/server/conn_service.h"
#include "local-tarvocloud/tarvorp/server/events.h"
#include "local-tarvocloud/tarvorp/server/internal.h"
#include "local-tarvocloud/tarvorp/server/metrics.h"
#include "local-tarvocloud/tarvorp/server/monitoring.h"
#include "local-tarvocloud/tarvorp/server/public.h"
#include "local-tarvocloud/tarvorp/server/public_front.h"
#include "local-tarvocloud/tarvorp/server/testing/scripted_agent.h"
#include "local-tarvocloud/util/jws.h"
#include "local-tarvocloud/util/memoize/memoize.h"
#include "platform/crypto/hash.h"
#include "platform/http/client.h"
#include "platform/http/httptest/httptest.h"
#include "platform/http/shares.h"
#include "platform/io/io.h"
#include "platform/ws/ws.h"
#include "testing/clock/fake_clock.h"
#include "testing/fakehttp/fakehttp.h"

namespace local_tarvocloud::tarvorp::server::testsupport {

namespace mux = lib::mux;

inline std::string Token(std::string_view secret, std::string_view claims) {
  auto input = local_tarvocloud::util::Base64URLEncode(R"({"alg":"HS256","typ":"JWT"})") + "." +
               local_tarvocloud::util::Base64URLEncode(claims);
  return input + "." + local_tarvocloud::util::Base64URLEncode(*crypto::HMAC(crypto::Hash::kSHA256, secret, input));
}

class AuditQueue : public LoggingQueue {
 public:
  AuditQueue() : LoggingQueue(logging::Logger()) {}
  core::Error PublishAuditMessage(const model::AuditMessage& m) override {
    std::lock_guard l(mu);
    audits.push_back(m);
    return nullptr;
  }
  std::vector<model::AuditMessage> Audits() {
    std::lock_guard l(mu);
    return audits;
  }
  std::mutex mu;
  std::vector<model::AuditMessage> audits;
};

// The "UserID" of the first token found in text (a JSON body or a header value), 0 when none.
inline int64_t TokenUser(std::string_view text) {
  for (size_t at = 0; (at = text.find("eyJ", at)) != std::string_view::npos; ++at) {
    size_t dot = text.find('.', at);
    if (dot == std::string_view::npos) return 0;
    size_t end = text.find('.', dot + 1);
    if (end == std::string_view::npos) return 0;
    auto claims = local_tarvocloud::util::Base64URLDecode(text.substr(dot + 1, end - dot - 1));
    if (!claims.ok()) continue;
    json::Value v;
    if (json::Unmarshal(*claims, v) || !v.IsObject()) continue;
    const json::Value* id = v.Find("UserID");
    return id && id->IsNumber() ? id->AsInt() : 0;
  }
  return 0;
}

// What the installation saw.
struct SiteSeen {
  std::string uri;
  http::Header header;
};

struct Relay {
  tctest::fakehttp::Server cloud;
  std::shared_ptr<BackendClient> backend = *NewBackendClient(cloud.Addr(), "access", "device", false);
  std::shared_ptr<AuditQueue> queue = std::make_shared<AuditQueue>();
  std::shared_ptr<Registry> registry = *InitMetrics();
  tctest::clock::FakeClock clock{core::Now()};
  std::shared_ptr<ConnStore> store = NewInMemoryConnStore(clock);
  std::unique_ptr<ConnService> svc;
  std::unique_ptr<ConnMonitoring> monitoring;
  std::unique_ptr<mux::Listener> listener = std::move(*mux::ListenTCP("127.0.0.1:0"));
  std::unique_ptr<httptest::Server> front, internal;
  // The public port on the event loop, when a test asks for it; then it is the front.
  std::unique_ptr<PublicFront> loop;
  std::string loop_addr;
  std::jthread loop_serve;
  std::vector<std::unique_ptr<testsupport::Agent>> agents;
  std::mutex mu;
  std::vector<SiteSeen> seen;
  std::atomic<int> domain_lists{0}, tokenize_calls{0}, introspections{0};
  // The user the cloud takes as blocked (0: none): it refuses that user's tokens.
  std::atomic<int64_t> blocked_user{0};
  // What "/endless/chunk-line" wrote before it stopped.
  std::atomic<size_t> endless_written{0};
  std::atomic<bool> endless_done{false};
  // The keys the back end gives agents, in turn.
  std::vector<std::string> keys = {"17_0", "17_5"};
  std::atomic<size_t> next_key{0};
  std::atomic<int> tokenize_status{200};
  core::Duration agent_idle;

  // Released when the test is done with a site that stalls.
  std::mutex stall_mu;
  std::condition_variable stall_cv;
  bool stall_released = false;
  // The reply "/echo/held" made of the body it read, once it read it.
  std::optional<std::string> held_echo;

  // agentIdle: how long the agent's installation keeps an idle stream (zero: its default);
  // keptIdle: how long the tunnel keeps one (zero: its default).
  explicit Relay(bool check = false, core::Duration relayIdle = 5 * core::Minute,
                 logging::Logger log = logging::Logger(), core::Duration agentIdle = {}, core::Duration keptIdle = {})
      : agent_idle(agentIdle) {
    cloud.AnswerWith([this](const tctest::fakehttp::Seen& s) -> tctest::fakehttp::Reply {
      if (s.path == "/api/v1/auth/introspect") {
        introspections++;
        if (blocked_user != 0 && TokenUser(s.body) == blocked_user)
          return {.status = 403, .body = R"({"result":"Error","messageKey":"error.user.blocked"})"};
        return {.body = R"({"result":"Ok","resultObject":{"active":true}})"};
      }
      if (s.path == "/tvc/v1/tvr/domains") {
        if (blocked_user != 0 && TokenUser(s.header.Get("Authorization")) == blocked_user)
          return {.status = 403, .body = R"({"result":"Error","messageKey":"error.user.blocked"})"};
        domain_lists++;
        return {.body = R"({"domains":[{"id":16,"token":"other"},{"id":17,"token":"domtok"}],"login":"user@x",)"
                        R"("password":"pw"})"};
      }
      if (s.path == "/tvc/v1/tvr/domain/17") {
        tokenize_calls++;
        if (tokenize_status != 200) return {.status = tokenize_status.load(), .body = "no domain"};
        return {.body = R"({"domains":[{"id":17,"token":"firsttok"},{"id":17,"token":"second"}],"login":"l",)"
                        R"("password":"p"})"};
      }
      return {.body = R"({"resultObject":{"key":")" + keys[next_key++ % keys.size()] + R"(","auth_error":""}})"};
    });
    ConnServiceConfig cfg;
    cfg.publicHost = "tunnel.example";
    cfg.serverName = "tvr1";
    cfg.connCheck = check;
    cfg.relayIdle = relayIdle;
    if (keptIdle > core::Duration()) cfg.keptStreamIdle = keptIdle;
    svc = std::make_unique<ConnService>(cfg, backend, store, queue, registry, log);
    monitoring = std::make_unique<ConnMonitoring>("", "tunnel.example", logging::Logger(), registry, nullptr);
    front = std::make_unique<httptest::Server>(NewPublicHandler(*svc, logging::Logger(), registry,
                                                                NewAuthChecker(backend, logging::Logger()),
                                                                std::make_shared<AuditSender>(true, queue)));
    internal = std::make_unique<httptest::Server>(NewInternalHandler(InternalDepsOf()));
    AddAgent();
  }
  // The internal port's parts from the relay's, its store the relay's own.
  InternalDeps InternalDepsOf(logging::Logger log = logging::Logger()) {
    InternalDeps d;
    d.log = std::move(log);
    d.store = store;
    d.dockerID = "h1";
    d.registry = registry;
    d.conns = svc.get();
    d.monitoring = monitoring.get();
    d.backend = backend;
    d.memorizer = local_tarvocloud::util::memoize::NewMemoizer(60 * core::Second, 5 * core::Second, clock);
    return d;
  }
  ~Relay() {
    ReleaseStalls();
    if (loop) {
      loop->Close();
      if (loop_serve.joinable()) loop_serve.join();
      loop.reset();
    }
    front.reset();
    internal.reset();
    svc.reset();
  }
  // One more agent of domain 17.
  void AddAgent() {
    auto a = std::make_unique<testsupport::Agent>();
    a->site = http::MakeHandler([this](http::ResponseWriter& w, http::Request& r) { Site(w, r); });
    a->idle_timeout = agent_idle;
    model::DomainInfoMsg m;
    m.DomainID = "17";
    m.Version = "1.0.0";
    m.SignToken = "sign";
    a->info_json = json::Marshal(m);
    auto accepted = std::async(std::launch::async, [&] { return listener->Accept(); });
    a->Connect(listener->Addr(), {"HelloFromTvrAgent"});
    auto c = accepted.get();
    EXPECT_TRUE(svc->AddConnSafe(std::move(*c), "conn-" + std::to_string(agents.size())).ok());
    agents.push_back(std::move(a));
  }

  // Registers silent as the domain's second agent, 17_5, which takes the tunnel's streams and
  // never answers on them.
  void AddSilentAgent(testsupport::Agent& silent) { AddSecondAgent(silent, "conn-silent"); }
  // Registers a as the domain's second agent, 17_5, its installation a's own (Agent::site).
  void AddSecondAgent(testsupport::Agent& a, const std::string& id) {
    model::DomainInfoMsg m;
    m.DomainID = "17";
    m.Version = "1.0.0";
    m.SignToken = "sign";
    a.info_json = json::Marshal(m);
    auto accepted = std::async(std::launch::async, [&] { return listener->Accept(); });
    a.Connect(listener->Addr(), {"HelloFromTvrAgent"});
    auto c = accepted.get();
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(svc->AddConnSafe(std::move(*c), id).ok());
  }

  // From now on requests go through the event-loop front, listening on listen.
  void UseLoopFront(PublicFrontOptions o = {}, logging::Logger log = logging::Logger(),
                    const std::string& listen = "127.0.0.1:0") {
    UseLoopFrontOn(std::move(*mux::ListenTCP(listen)), std::move(o), std::move(log));
  }
  // The same on a listener of the test's (TLS, say).
  void UseLoopFrontOn(std::unique_ptr<mux::Listener> l, PublicFrontOptions o = {},
                      logging::Logger log = logging::Logger()) {
    loop = std::make_unique<PublicFront>(*svc, log, registry, NewAuthChecker(backend, logging::Logger()),
                                         std::make_shared<AuditSender>(true, queue), std::move(o));
    loop_addr = l->Addr();
    loop_serve = std::jthread([f = loop.get(), l = std::move(l)]() mutable { (void)f->Serve(std::move(l)); });
  }
  std::string FrontAddr() const { return loop ? loop_addr : front->Addr(); }

  // What "/echo/held" is about to answer, once it read its body; nullopt when no body came.
  std::optional<std::string> HeldEcho() {
    std::unique_lock l(stall_mu);
    stall_cv.wait_for(l, std::chrono::seconds(20), [&] { return held_echo.has_value(); });
    return held_echo;
  }

  void ReleaseStalls() {
    std::lock_guard l(stall_mu);
    stall_released = true;
    stall_cv.notify_all();
  }

  static char PatternByte(size_t off) { return static_cast<char>((off * 131 + off / 251) & 0xff); }

  void Site(http::ResponseWriter& w, http::Request& r) {
    {
      std::lock_guard l(mu);
      seen.push_back({r.url.RequestURI(), r.header});
    }
    const std::string& p = r.url.path;
    if ((p == "/live" || p == "/WebClient/") && r.header.Has("Upgrade")) {
      http::Header reply;
      if (r.header.Has("Sec-Websocket-Protocol")) reply.Set("Sec-Websocket-Protocol", "chosen");
      auto c = ws::Upgrade(ws::Upgrader{.CheckOrigin = [](const http::Request&) { return true; }}, w, r, reply);
      if (!c.ok()) return;
      for (;;) {
        auto m = (*c)->ReadMessage();
        if (!m.ok() || (*c)->WriteMessage(m->first, "echo " + m->second)) return;
      }
    } else if (p == "/stall") {
      // A part of the reply, then nothing until the test lets go.
      (void)w.Write("part");
      w.Flush();
      std::unique_lock l(stall_mu);
      stall_cv.wait_for(l, std::chrono::seconds(20), [&] { return stall_released; });
    } else if (p == "/cut/length" || p == "/cut/chunk") {
      // The installation's reply ends, the stream with it, before the reply does.
      auto hj = w.Hijack();
      if (!hj.ok()) return;
      (void)hj->conn->Write(p == "/cut/length"
                                ? "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789"
                                : "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\npart\r\n64\r\n0123456789");
      (void)hj->conn->Close();
    } else if (p == "/endless/chunk-line") {
      // A chunk-size line that never ends, until the stream takes no more or 64 MiB went.
      auto hj = w.Hijack();
      if (!hj.ok()) return;
      if (!hj->conn->Write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;")) {
        (void)hj->conn->SetWriteTimeout(2 * core::Second);
        const std::string piece(64 << 10, 'e');
        while (endless_written < (64 << 20) && !hj->conn->Write(piece)) endless_written += piece.size();
      }
      endless_done = true;
      (void)hj->conn->Close();
    } else if (p == "/overrun/now" || p == "/overrun/late") {
      // A reply with more bytes behind it than its length tells (a second reply, whole), in
      // the same write or a moment later; the stream stays open until the test lets go.
      auto hj = w.Hijack();
      if (!hj.ok()) return;
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst";
      const std::string stray = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstray";
      if (p == "/overrun/now") {
        if (hj->conn->Write(reply + stray)) return;
      } else {
        if (hj->conn->Write(reply)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (hj->conn->Write(stray)) return;
      }
      std::unique_lock l(stall_mu);
      stall_cv.wait_for(l, std::chrono::seconds(20), [&] { return stall_released; });
    } else if (p == "/trailers") {
      // A gRPC reply: the message, then the call's status in trailers.
      w.Header().Set("Content-Type", "application/grpc");
      (void)w.Write("reply");
      if (auto* t = w.Trailer()) {
        t->Set("Grpc-Status", "0");
        t->Set("Grpc-Message", "fine");
      }
    } else if (p == "/drop/head") {
      agents.back()->Disconnect();  // gone before any reply
    } else if (p == "/cut/agent") {
      // The agent goes away in the middle of the reply.
      (void)w.Write("part");
      w.Flush();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      agents.back()->Disconnect();
    } else if (p == "/echo") {
      // The body as it arrived, with how it was framed.
      auto body = io::ReadAll(*r.body);
      std::string framing = r.content_length < 0 ? "chunked" : std::to_string(r.content_length);
      (void)w.Write("echo " + framing + " " + (body.ok() ? *body : "<read failed>"));
    } else if (p == "/echo/held") {
      // As "/echo", its reply held back once the body is read, until the test lets go.
      auto body = io::ReadAll(*r.body);
      std::string framing = r.content_length < 0 ? "chunked" : std::to_string(r.content_length);
      std::string reply = "echo " + framing + " " + (body.ok() ? *body : "<read failed>");
      std::unique_lock l(stall_mu);
      held_echo = reply;
      stall_cv.notify_all();
      stall_cv.wait_for(l, std::chrono::seconds(20), [&] { return stall_released; });
      l.unlock();
      (void)w.Write(reply);
    } else if (p == "/big") {
      // More than fits the buffers on the way, in many writes.
      std::string piece(1000, 'x');
      for (int i = 0; i < 300; i++) (void)w.Write(piece);
    } else if (p.rfind("/pattern/", 0) == 0 || p.rfind("/api/v1/cc/pattern/", 0) == 0) {
      // /pattern/<size>/<length|chunked>: bytes that tell their own offset, in writes of
      // an odd size, so a piece lost, doubled or moved shows.
      // A cloud client's path keeps its prefix on the way.
      auto rest = p.substr(p.find("/pattern/") + 9);
      size_t size = std::stoull(rest.substr(0, rest.find('/')));
      if (rest.ends_with("/length")) w.Header().Set("Content-Length", std::to_string(size));
      w.Header().Set("Content-Type", "application/octet-stream");
      std::string piece;
      for (size_t off = 0; off < size;) {
        size_t k = std::min<size_t>(7919, size - off);
        piece.resize(k);
        for (size_t i = 0; i < k; i++) piece[i] = PatternByte(off + i);
        if (!w.Write(piece).ok()) return;
        off += k;
      }
    } else if (p.rfind("/pieces/", 0) == 0) {
      // /pieces/<seed>/<length|chunked>: a raw reply of PatternByte bytes, its head and
      // framing cut at places the seed picks, each piece written after a pause so that
      // the relay's reads end there.
      auto rest = p.substr(8);
      unsigned seed = static_cast<unsigned>(std::stoul(rest.substr(0, rest.find('/'))));
      bool chunked = rest.ends_with("/chunked");
      std::string body;
      for (size_t i = 0; i < 40000; i++) body += PatternByte(i);
      std::string raw = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n";
      if (chunked) {
        raw += "Transfer-Encoding: chunked\r\n\r\n";
        for (size_t off = 0, k = 1; off < body.size(); off += k, k = k * 7 % 5003 + 1) {
          k = std::min(k, body.size() - off);
          raw += core::Sprintf("%x\r\n", k) + body.substr(off, k) + "\r\n";
        }
        raw += "0\r\n\r\n";
      } else {
        raw += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      }
      auto hj = w.Hijack();
      if (!hj.ok()) return;
      std::mt19937 rng(seed);
      for (size_t off = 0; off < raw.size();) {
        // Mostly short pieces, now and then a long one.
        size_t k = rng() % 4 == 0 ? 1 + rng() % 9000 : 1 + rng() % 9;
        k = std::min(k, raw.size() - off);
        if (hj->conn->Write(std::string_view(raw).substr(off, k))) return;
        off += k;
        std::this_thread::sleep_for(std::chrono::microseconds(300));
      }
      (void)hj->conn->Close();
    } else if (p == "/basic") {
      w.Header().Set("WWW-Authenticate", "Basic realm=\"site\"");
      w.WriteHeader(401);
    } else if (p == "/digest") {
      w.Header().Set("WWW-Authenticate", "Digest realm=\"site\"");
      w.WriteHeader(401);
    } else if (p == "/empty") {
      w.Header().Set("WWW-Authenticate", "");
      w.WriteHeader(401);
    } else if (p.rfind("/status/", 0) == 0) {
      w.Header().Set("Access-Control-Allow-Origin", "*");
      w.WriteHeader(std::stoi(p.substr(8)));
    } else {
      w.Header().Set("Access-Control-Allow-Origin", "*");
      w.Header().Set("Access-Control-Allow-Credentials", "true");
      (void)w.Write("site " + p);
    }
  }
  SiteSeen Last() {
    std::lock_guard l(mu);
    return seen.empty() ? SiteSeen{} : seen.back();
  }
  size_t Seen() {
    std::lock_guard l(mu);
    return seen.size();
  }

  struct Reply {
    int status = 0;
    http::Header header;
    std::string body;
  };
  Reply Internal(const std::string& method, const std::string& target, std::map<std::string, std::string> headers = {},
                 std::string body = "") {
    return Do(method, target, std::move(headers), std::move(body), internal.get());
  }
  Reply Do(const std::string& method, const std::string& target, std::map<std::string, std::string> headers = {},
           std::string body = "", httptest::Server* to = nullptr) {
    http::Client client(http::ClientOptions{.timeout = 10 * core::Second, .follow_redirects = false});
    auto req = *http::Request::New(method, (to ? to->URL() : "http://" + FrontAddr()) + target, std::move(body));
    for (auto& [k, v] : headers) req.header.Set(k, v);
    auto r = client.Do(req);
    if (!r.ok()) return {};
    return {(*r)->status_code, (*r)->header, *io::ReadAll(*(*r)->body)};
  }
};

// The body of a whole HTTP/1.1 reply, by its framing; "<bad framing>" when it has none that holds.
inline std::string ReplyBody(const std::string& reply) {
  auto end = reply.find("\r\n\r\n");
  if (end == std::string::npos) return "<bad framing>";
  std::string head = reply.substr(0, end + 2);
  std::string_view rest = std::string_view(reply).substr(end + 4);
  if (head.find("Transfer-Encoding: chunked\r\n") == std::string::npos) return std::string(rest);
  std::string out;
  for (;;) {
    auto nl = rest.find("\r\n");
    if (nl == std::string_view::npos) return "<bad framing>";
    size_t size = std::stoull(std::string(rest.substr(0, nl)), nullptr, 16);
    rest.remove_prefix(nl + 2);
    if (size == 0) return out;
    if (rest.size() < size + 2) return "<bad framing>";
    out.append(rest.substr(0, size));
    rest.remove_prefix(size + 2);
  }
}

inline size_t ProcessThreads() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) n++;
  return n;
}

// Requests to an installation that never answers, more than the handler pool and than each
// client's share of it, from kClients outside clients behind the loopback proxy (X-Real-Ip), in
// rounds well within each client's share, a round once the last one's requests all wait with no
// handler running (and, when given, settled says so too).
struct SilentFlood {
  static constexpr int kClients = 9, kCalls = 40, kRound = 8;
  static std::string IP(int client) { return "198.51.100." + std::to_string(client + 1); }
  std::vector<std::unique_ptr<net::Conn>> calls;
  // Where a round was found unsettled: each client's running handlers and requests, and the
  // first answers any request of calls got.
  std::string why;

  // However the requests go: round(sent) sends every client's requests sent to
  // sent + kRound - 1; a fatal failure in it ends the flood. True when every round settled.
  bool Rounds(const std::function<void(int sent)>& round, const std::function<bool(size_t each)>& settled = nullptr) {
    auto waiting = [&](size_t each) {
      if (settled && !settled(each)) return false;
      for (int c = 0; c < kClients; c++) {
        auto& shares = http::ClientShares::Process();
        if (shares.HandlersOf(IP(c)) != 0 || shares.RequestsOf(IP(c)) != each) return false;
      }
      return true;
    };
    // Bounded, so that a pool that is spent fails here.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool under_way = true;
    for (int sent = 0; sent < kCalls; sent += kRound) {
      round(sent);
      if (::testing::Test::HasFatalFailure()) return false;
      const size_t each = static_cast<size_t>(sent + kRound);
      // Settled twice in a row: a request is counted from its head, before its handler starts,
      // so one look can fall between the two.
      bool settled_twice = false;
      for (bool once = false; !settled_twice && std::chrono::steady_clock::now() < deadline;) {
        const bool now = waiting(each);
        settled_twice = once && now;
        once = now;
        if (!settled_twice) core::SleepFor(20 * core::Millisecond);
      }
      if (!settled_twice) under_way = false;
      if (!settled_twice && why.empty()) {
        why = "round of " + std::to_string(each) + " each:";
        for (int c = 0; c < kClients; c++)
          why += " " + std::to_string(http::ClientShares::Process().HandlersOf(IP(c))) + "/" +
                 std::to_string(http::ClientShares::Process().RequestsOf(IP(c)));
        for (auto& call : calls) {
          char b[64];
          auto n = call->ReadNow(b, sizeof b);
          if (!n.ok() || *n == 0) continue;
          std::string_view got(b, *n);
          why += "; answered: " + std::string(got.substr(0, got.find('\r')));
        }
      }
    }
    return under_way;
  }

  // One connection a request, kept in calls: request(client, i) is the whole request, its
  // X-Real-Ip among its fields.
  bool Send(const std::string& addr, const std::function<std::string(int, int)>& request,
            const std::function<bool(size_t each)>& settled = nullptr) {
    EXPECT_GT(size_t{kClients * kCalls}, http::HandlerThreadsMax());
    EXPECT_GT(size_t{kCalls}, http::ClientShares::Process().Handlers());
    return Rounds(
        [&](int sent) {
          for (int c = 0; c < kClients; c++) {
            for (int i = sent; i < sent + kRound; i++) {
              auto conn = net::Dial(addr, 5 * core::Second);
              ASSERT_TRUE(conn.ok()) << conn.error().Message();
              ASSERT_FALSE((*conn)->Write(request(c, i)));
              calls.push_back(std::move(*conn));
            }
          }
        },
        settled);
  }
  size_t Open() const {
    size_t open = 0;
    for (int c = 0; c < kClients; c++) open += http::ClientShares::Process().RequestsOf(IP(c));
    return open;
  }
  // The callers go away: true once their places in the shares went back.
  bool EndAll() {
    calls.clear();
    for (int i = 0; i < 400 && Open() != 0; i++) core::SleepFor(50 * core::Millisecond);
    return Open() == 0;
  }
  // The exchanges still waiting for the installation end with the tunnel's session, on the
  // reactor, each holding the proxy it relays through: once the tunnel is gone, Drained waits
  // for the last of them, so that none runs on past the test (or into the process's exit).
  void Track(const std::shared_ptr<Conn>& c) {
    proxies.push_back(c->reverseProxy);
    proxies.push_back(c->ccProxy);
  }
  bool Drained() {
    auto gone = [&] {
      for (auto& p : proxies)
        if (!p.expired()) return false;
      return true;
    };
    for (int i = 0; i < 600 && !gone(); i++) core::SleepFor(50 * core::Millisecond);
    return gone();
  }
  std::vector<std::weak_ptr<http::ReverseProxy>> proxies;
};

// Threads the requests' checks started leave the pool once idle: at most a few more than
// before, waited for a while.
inline size_t ThreadsSettled(size_t before) {
  size_t threads = ProcessThreads();
  for (int i = 0; i < 300 && threads > before + 32; i++) {
    core::SleepFor(50 * core::Millisecond);
    threads = ProcessThreads();
  }
  return threads;
}

// Reads from an installation's stream until it ends: true at its end, false when it failed or
// nothing ended it within a bound far short of the relay's idle limit. What it read goes to got.
inline bool EndsSoon(mux::Stream& s, std::string* got = nullptr) {
  s.SetReadDeadline(core::Now().Add(20 * core::Second));
  char buf[4096];
  for (;;) {
    auto n = s.Read(buf, sizeof buf);
    if (!n.ok()) return false;
    if (*n == 0) return true;
    if (got) got->append(buf, *n);
  }
}

// The pool is not spent by the requests still waiting, and the threads their checks started
// left it once idle.
inline void ExpectThePoolAndThreadsAsBefore(size_t threads_before) {
  EXPECT_LT(http::HandlerThreads().Busy(), size_t{16});
  const size_t threads = ThreadsSettled(threads_before);
  EXPECT_LE(threads, threads_before + 32) << "before: " << threads_before;
}

// A relay whose domain has, besides its live agent (17_0), a second one (17_5) that takes the
// tunnel's streams and holds them unanswered: an installation that never answers. A failure to
// register it is fatal, for the test to look at before it goes on. The relay is a pointer of its
// own so that a test can see what is left once it is gone.
struct SilentRelay {
  std::unique_ptr<Relay> relay = std::make_unique<Relay>();
  Relay& r = *relay;
  Agent silent;

  SilentRelay() {
    r.AddSilentAgent(silent);
    silent.HoldStreams();
  }
  // The silent agent goes, then the relay.
  void End() {
    silent.Disconnect();
    relay.reset();
  }
};

// The stream the silent installation took for the request of client, once the request waits
// parked (no handler running for it); null when none came so.
inline std::unique_ptr<mux::Stream> HeldParked(Agent& silent, const std::string& client) {
  auto& shares = http::ClientShares::Process();
  std::vector<std::unique_ptr<mux::Stream>> held;
  for (int i = 0; i < 500 && (held.empty() || shares.HandlersOf(client) != 0 || shares.RequestsOf(client) != 1); i++) {
    for (auto& s : silent.TakeHeld()) held.push_back(std::move(s));
    if (held.empty()) core::SleepFor(20 * core::Millisecond);
  }
  if (held.size() != 1 || shares.HandlersOf(client) != 0 || shares.RequestsOf(client) != 1) return nullptr;
  return std::move(held[0]);
}

inline std::string Access(int64_t user) {
  return Token("access", core::Sprintf(R"({"UserID":%d,"UserName":"u%d@x","Type":"accessToken"})", user, user));
}
inline std::string Device(int64_t domain) {
  return Token("device", core::Sprintf(R"({"DomainID":%d,"Type":"device"})", domain));
}
// A device token of a user.
inline std::string Device(int64_t domain, int64_t user) {
  return Token("device", core::Sprintf(R"({"DomainID":%d,"UserID":%d,"Type":"device"})", domain, user));
}

}  // namespace local_tarvocloud::tarvorp::server::testsupport
