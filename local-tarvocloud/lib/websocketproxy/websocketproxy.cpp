#include "local-tarvocloud/lib/websocketproxy/websocketproxy.h"

#include <condition_variable>
#include <deque>
#include <thread>

#include "local-tarvocloud/lib/mux/relay.h"
#include "platform/core/mutex.h"
#include "platform/core/strings.h"
#include "platform/io/io.h"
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

namespace mux = lib::mux;

// A session relayed from the I/O threads once both ends are open. Each direction parses
// the frames of its source as bytes come and has one message (or one control reply) in
// flight: the next read waits until it is written, so a side that stops reading holds the
// other back by one message at most.
struct Relay {
  struct Side {
    const char* name;
    std::unique_ptr<net::Conn> conn;
    std::shared_ptr<mux::AsyncConn> io;
    ws::Role role;
    ws::FrameReader reader;
    mux::ReadBuffer buf;
    // Frames to this side go one at a time: the other direction's messages and this
    // direction's own control replies.
    struct Out {
      std::string frame;
      size_t off = 0;  // what went out at once
      std::function<void(core::Error)> done;
    };
    core::Mutex mu;
    std::deque<Out> out TC_GUARDED_BY(mu);
    bool writing TC_GUARDED_BY(mu) = false;
    bool close_sent TC_GUARDED_BY(mu) = false;
    Side(const char* n, std::unique_ptr<net::Conn> c, std::shared_ptr<mux::AsyncConn> a, ws::Role r)
        : name(n), conn(std::move(c)), io(std::move(a)), role(r), reader(r, ws::Conn::kDefaultReadLimit) {}
  };
  logging::Logger log;
  Side client, backend;
  std::atomic<bool> ended{false};
  Relay(logging::Logger l, std::unique_ptr<net::Conn> fc, std::shared_ptr<mux::AsyncConn> fa,
        std::unique_ptr<net::Conn> bc, std::shared_ptr<mux::AsyncConn> ba)
      : log(std::move(l)),
        client("client", std::move(fc), std::move(fa), ws::Role::kServer),
        backend("backend", std::move(bc), std::move(ba), ws::Role::kClient) {}
};

void WriteNext(const std::shared_ptr<Relay>& r, Relay::Side& s) {
  std::string_view frame;
  {
    core::MutexLock l(s.mu);
    if (s.out.empty()) {
      s.writing = false;
      return;
    }
    frame = std::string_view(s.out.front().frame).substr(s.out.front().off);
  }
  s.io->AsyncWriteAll(frame, [r, &s](core::Error e, size_t) {
    Relay::Side::Out done;
    {
      core::MutexLock l(s.mu);
      done = std::move(s.out.front());
      s.out.pop_front();
    }
    done.done(std::move(e));
    WriteNext(r, s);
  });
}

enum class Sent { kNow, kLater };

// A frame to s: written at once from this thread when the connection takes it (kNow, the
// outcome in *err, done not called), else queued and done called once it is written.
Sent Send(const std::shared_ptr<Relay>& r, Relay::Side& s, int op, std::string_view payload,
          std::function<void(core::Error)> done, core::Error* err) {
  *err = nullptr;
  auto frame = ws::EncodeFrame(s.role, op, payload);
  if (!frame.ok()) {
    *err = frame.error();
    return Sent::kNow;
  }
  {
    core::MutexLock l(s.mu);
    // Nothing follows a close frame.
    if (s.close_sent) {
      *err = ws::ErrCloseSent;
      return Sent::kNow;
    }
    if (op == ws::kOpClose) s.close_sent = true;
    if (s.writing) {
      s.out.push_back({std::move(*frame), 0, std::move(done)});
      return Sent::kLater;
    }
    // The slot is this frame's while it is tried; frames queued meanwhile go after it.
    s.writing = true;
  }
  size_t k = s.io->TryWrite(*frame, err);
  if (*err || k == frame->size()) {
    bool queued;
    {
      core::MutexLock l(s.mu);
      queued = !s.out.empty();
      if (!queued) s.writing = false;
    }
    if (queued) WriteNext(r, s);
    return Sent::kNow;
  }
  {
    core::MutexLock l(s.mu);
    s.out.push_front({std::move(*frame), k, std::move(done)});
  }
  WriteNext(r, s);
  return Sent::kLater;
}

// The first direction to fail ends the session: the client is closed before the backend,
// and the other direction then fails (and logs) by itself.
void Fail(const std::shared_ptr<Relay>& r, Relay::Side& src, Relay::Side& dst, const core::Error& e, bool reading) {
  r->log.WithError(e)
      .WithFields({{"src", src.name}, {"dst", dst.name}})
      .Info(reading ? "websocketproxy: error when copying using ReadMessage"
                    : "websocketproxy: error when copying using WriteMessage");
  if (r->ended.exchange(true)) return;
  mux::RelayCloser().Post([r] {
    (void)r->client.conn->Close();
    (void)r->backend.conn->Close();
  });
}

// Parses and passes on what src sent until it needs more bytes or a write has to wait,
// then goes on from that completion.
void Copy(const std::shared_ptr<Relay>& r, Relay::Side& src, Relay::Side& dst) {
  using Kind = ws::FrameReader::Event::Kind;
  for (;;) {
    auto ev = src.reader.Next();
    core::Error err;
    switch (ev.kind) {
      case Kind::kNeedMore:
        src.io->AsyncReadSome(src.buf.data(), src.buf.size(), [r, &src, &dst](core::Error e, size_t n) {
          if (!e && n == 0) e = io::ErrUnexpectedEOF;
          if (e) return Fail(r, src, dst, e, true);
          src.reader.Feed(std::string_view(src.buf.data(), n));
          src.buf.Filled(n);
          Copy(r, src, dst);
        });
        return;
      case Kind::kPing: {
        auto then = [r, &src, &dst](core::Error e) {
          if (e && e != ws::ErrCloseSent) return Fail(r, src, dst, e, true);
          Copy(r, src, dst);
        };
        if (Send(r, src, ws::kOpPong, ev.data, then, &err) == Sent::kLater) return;
        if (err && err != ws::ErrCloseSent) return Fail(r, src, dst, err, true);
        continue;
      }
      case Kind::kMessage: {
        auto then = [r, &src, &dst](core::Error e) {
          if (e) return Fail(r, src, dst, e, false);
          Copy(r, src, dst);
        };
        int op = ev.type == ws::MessageType::kText ? ws::kOpText : ws::kOpBinary;
        if (Send(r, dst, op, ev.data, then, &err) == Sent::kLater) return;
        if (err) return Fail(r, src, dst, err, false);
        continue;
      }
      case Kind::kEnd: {
        if (!ev.close_code) return Fail(r, src, dst, ev.err, true);
        // The peer's close is echoed once; reading ends either way.
        auto then = [r, &src, &dst, end = ev.err](core::Error) { Fail(r, src, dst, end, true); };
        if (Send(r, src, ws::kOpClose, ws::ClosePayload(ev.close_code), then, &err) == Sent::kLater) return;
        return Fail(r, src, dst, ev.err, true);
      }
    }
  }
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

  if (auto fa = mux::AsyncSideOf(front->Underlying()), ba = mux::AsyncSideOf(back->Underlying()); fa && ba) {
    auto [fc, fbuf] = front->Release();
    auto [bc, bbuf] = back->Release();
    auto r = mux::MakeRelayState<Relay>(log, std::move(fc), std::move(fa), std::move(bc), std::move(ba));
    r->client.reader.Feed(fbuf);
    r->backend.reader.Feed(bbuf);
    Copy(r, r->backend, r->client);
    Copy(r, r->client, r->backend);
    return;
  }
  // Connections without an async side are copied by a task each way.
  struct {
    core::Mutex mu;
    std::condition_variable cv;
    int done TC_GUARDED_BY(mu) = 0;
  } fin;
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
      core::MutexLock l(fin.mu);
      fin.done++;
    }
    fin.cv.notify_all();
  };
  std::jthread down([&] { copy(*back, *front, "backend", "client"); });
  std::jthread upward([&] { copy(*front, *back, "client", "backend"); });
  {
    core::MutexLock l(fin.mu);
    fin.cv.wait(l, [&]() TC_REQUIRES(fin.mu) { return fin.done > 0; });
  }
  (void)front->Close();
  (void)back->Close();
}

}  // namespace local_tarvocloud::lib::websocketproxy
