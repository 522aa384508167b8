#include "local-tarvocloud/lib/websocketproxy/websocketproxy.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/core/strings.h"
#include "platform/net/net.h"

namespace local_tarvocloud::lib::websocketproxy {

namespace {

const logging::Logger& DefaultLogger() {
  static const logging::Logger l = logging::NewStdoutLogger(logging::Level::kDebug);
  return l;
}

void Fail(http::ResponseWriter& w, int code, std::string_view text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(code);
  (void)w.Write(text);
}

}  // namespace

void WebsocketProxy::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  const logging::Logger& log = Logger ? *Logger : DefaultLogger();
  if (!Backend) {
    log.Error("websocketproxy: backend function is not defined");
    Fail(w, 500, "internal server error (code: 1)");
    return;
  }
  auto backend_url = Backend(r);
  if (!backend_url) {
    log.Error("websocketproxy: backend URL is nil");
    Fail(w, 500, "internal server error (code: 2)");
    return;
  }

  http::Header out;
  if (auto o = r.header.Get("Origin"); !o.empty()) out.Set("Origin", o);
  if (const auto* p = r.header.Values("Sec-WebSocket-Protocol"))
    for (const auto& v : *p) out.Add("Sec-WebSocket-Protocol", v);
  if (const auto* c = r.header.Values("Cookie"))
    for (const auto& v : *c) out.Add("Cookie", v);
  if (auto hp = net::SplitHostPort(r.remote_addr); hp.ok()) {
    std::string xff = hp->first;
    if (const auto* prior = r.header.Values("X-Forwarded-For"); prior && !prior->empty())
      xff = core::strings::Join(*prior, ", ") + ", " + xff;
    out.Set("X-Forwarded-For", xff);
  }
  out.Set("X-Forwarded-Proto", "http");
  if (Director) Director(r, out);

  ws::HandshakeReply reply;
  auto backend = Dialer ? Dialer(*backend_url, out, &reply) : ws::Dial(*backend_url, out, &reply);
  if (!backend.ok()) {
    log.WithError(backend.error()).Error("websocketproxy: couldn't dial to remote backend url");
    // The backend's refusal is not passed on; the caller learns the relay failed.
    w.WriteHeader(502);
    return;
  }
  std::shared_ptr<ws::Conn> back(std::move(*backend));

  http::Header up;
  if (auto p = reply.header.Get("Sec-Websocket-Protocol"); !p.empty()) up.Set("Sec-Websocket-Protocol", p);
  if (auto c = reply.header.Get("Set-Cookie"); !c.empty()) up.Set("Set-Cookie", c);
  auto client = ws::Upgrade(Upgrader, w, r, up);
  if (!client.ok()) {
    log.WithError(client.error()).Error("websocketproxy: couldn't upgrade");
    (void)back->Close();
    return;
  }
  std::shared_ptr<ws::Conn> front(std::move(*client));

  std::mutex mu;
  std::condition_variable cv;
  int done = 0;
  auto copy = [&](ws::Conn& src, ws::Conn& dst, const char* src_name, const char* dst_name) {
    for (;;) {
      auto m = src.ReadMessage();
      if (!m.ok()) {
        log.WithError(m.error())
            .WithFields({{"src", src_name}, {"dst", dst_name}})
            .Info("websocketproxy: error when copying using ReadMessage");
        break;
      }
      if (auto e = dst.WriteMessage(m->first, m->second)) {
        log.WithError(e)
            .WithFields({{"src", src_name}, {"dst", dst_name}})
            .Info("websocketproxy: error when copying using WriteMessage");
        break;
      }
    }
    {
      std::lock_guard l(mu);
      done++;
    }
    cv.notify_all();
  };
  std::jthread down([&] { copy(*back, *front, "backend", "client"); });
  std::jthread upward([&] { copy(*front, *back, "client", "backend"); });
  {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return done > 0; });
  }
  (void)front->Close();
  (void)back->Close();
}

}  // namespace local_tarvocloud::lib::websocketproxy
