#include "local-tarvocloud/lib/websocketproxy/websocketproxy.h"

#include <condition_variable>
#include <deque>
#include <optional>
#include <thread>

#include "local-tarvocloud/lib/mux/reactor_side.h"
#include "local-tarvocloud/lib/mux/relay.h"
#include "platform/core/mutex.h"
#include "platform/core/strings.h"
#include "platform/http/header_check.h"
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

// Passes everything on, and keeps what the server holds for the connection once it is taken
// over, for a session handed on from this thread to keep for as long as it lives.
class KeepsHold : public http::ResponseWriter {
 public:
  explicit KeepsHold(http::ResponseWriter& w) : w_(w) {}
  http::Header& Header() override { return w_.Header(); }
  core::Result<size_t> Write(std::string_view p) override { return w_.Write(p); }
  void WriteHeader(int status) override { w_.WriteHeader(status); }
  void Flush() override { w_.Flush(); }
  bool CanFlush() const override { return w_.CanFlush(); }
  core::Result<http::Hijacked> Hijack() override {
    auto h = w_.Hijack();
    if (h.ok()) hold = h->hold;
    return h;
  }
  http::Header* Trailer() override { return w_.Trailer(); }
  core::Result<int64_t> ReadFrom(io::Reader& r) override { return w_.ReadFrom(r); }

  std::shared_ptr<void> hold;

 private:
  http::ResponseWriter& w_;
};

// A session relayed from the I/O (or reactor) threads once both ends are open. Each direction parses
// the frames of its source as bytes come and passes each piece on as a frame of its own as
// soon as it is read, so no message is ever held whole; one piece (or one control reply)
// is in flight a direction: the next read waits until it is written, so a side that stops
// reading holds the other back by one read at most.
struct Relay {
  struct Side {
    const char* name;
    int index;  // for the watch
    std::unique_ptr<net::Conn> conn;
    std::shared_ptr<mux::AsyncConn> io;
    ws::Role role;
    ws::FrameReader reader;
    // Frames of this side that the watch has been told of: the idle limit counts frames, so
    // a peer that trickles the bytes of one does not keep the session.
    uint64_t frames_told = 0;
    mux::ReadBuffer buf;
    // Frames to this side go one at a time: the other direction's pieces and this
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
    Side(const char* n, int i, std::unique_ptr<net::Conn> c, std::shared_ptr<mux::AsyncConn> a, ws::Role r)
        : name(n), index(i), conn(std::move(c)), io(std::move(a)), role(r), reader(r, 0) {
      reader.SetPieces(true);
    }
  };
  logging::Logger log;
  Side client, backend;
  std::atomic<bool> ended{false};
  // While both sides' goodbyes are being sent, an end the copies ask for waits for the second
  // one to be on its way: a side that answers the first at once cuts the other's off otherwise.
  core::Mutex away_mu;
  bool sending_goodbyes TC_GUARDED_BY(away_mu) = false;
  bool end_asked TC_GUARDED_BY(away_mu) = false;
  std::shared_ptr<mux::RelayWatch> watch;
  Relay(logging::Logger l, std::unique_ptr<net::Conn> fc, std::shared_ptr<mux::AsyncConn> fa,
        std::unique_ptr<net::Conn> bc, std::shared_ptr<mux::AsyncConn> ba)
      : log(std::move(l)),
        client("client", 0, std::move(fc), std::move(fa), ws::Role::kServer),
        backend("backend", 1, std::move(bc), std::move(ba), ws::Role::kClient) {}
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
  r->watch->WriteBegun(s.index);
  s.io->AsyncWriteAll(frame, [r, &s](core::Error e, size_t) {
    r->watch->WriteEnded(s.index);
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
          std::function<void(core::Error)> done, core::Error* err, bool fin = true) {
  *err = nullptr;
  auto frame = ws::EncodeFrame(s.role, op, payload, fin);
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

// Both connections go, the client's first; what the copies then fail with is that close.
void End(const std::shared_ptr<Relay>& r) {
  if (r->ended.exchange(true)) return;
  r->watch->Stop();
  mux::RelayCloser().Post([r] {
    (void)r->client.conn->Close();
    (void)r->backend.conn->Close();
  });
}

// The first direction to fail ends the session, and the other direction then fails (and
// logs) by itself.
void Fail(const std::shared_ptr<Relay>& r, Relay::Side& src, Relay::Side& dst, const core::Error& e, bool reading) {
  r->log.WithError(e)
      .WithFields({{"src", src.name}, {"dst", dst.name}})
      .Info(reading ? "websocketproxy: error when copying using ReadMessage"
                    : "websocketproxy: error when copying using WriteMessage");
  {
    core::MutexLock l(r->away_mu);
    if (r->sending_goodbyes) {
      r->end_asked = true;
      return;
    }
  }
  End(r);
}

// A session quiet for too long: both sides are told the relay is going away, then it ends.
void GoAway(const std::shared_ptr<Relay>& r) {
  {
    core::MutexLock l(r->away_mu);
    r->sending_goodbyes = true;
  }
  auto left = std::make_shared<std::atomic<int>>(2);
  auto done = [r, left](core::Error) {
    if (left->fetch_sub(1) == 1) End(r);
  };
  for (Relay::Side* s : {&r->client, &r->backend}) {
    core::Error err;
    if (Send(r, *s, ws::kOpClose, ws::ClosePayload(1001), done, &err) == Sent::kNow) done(err);
  }
  bool end;
  {
    core::MutexLock l(r->away_mu);
    r->sending_goodbyes = false;
    end = r->end_asked;
  }
  if (end) End(r);
}

void Watch(const std::shared_ptr<Relay>& r, core::Duration idle, core::Duration write_timeout) {
  std::weak_ptr<Relay> weak = r;
  r->watch = mux::RelayWatch::Start(idle, write_timeout, [weak](mux::RelayWatch::Why why) {
    auto r = weak.lock();
    if (!r) return;
    if (why == mux::RelayWatch::Why::kStalledWrite) {
      r->log.Info("websocketproxy: a side took nothing for too long, session closed");
      return End(r);
    }
    r->log.Info("websocketproxy: no frame either way for too long, session closed");
    GoAway(r);
  });
}

// Parses and passes on what src sent until it needs more bytes or a write has to wait,
// then goes on from that completion.
void Copy(const std::shared_ptr<Relay>& r, Relay::Side& src, Relay::Side& dst) {
  using Kind = ws::FrameReader::Event::Kind;
  for (;;) {
    auto ev = src.reader.Next();
    if (src.reader.Frames() != src.frames_told) {
      src.frames_told = src.reader.Frames();
      r->watch->Heard();
    }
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
      case Kind::kMessage:
      case Kind::kPiece: {
        auto then = [r, &src, &dst](core::Error e) {
          if (e) return Fail(r, src, dst, e, false);
          Copy(r, src, dst);
        };
        // Each piece is a frame of its own: the message's type on its first, continuations after.
        int op = !ev.first ? ws::kOpCont : ev.type == ws::MessageType::kText ? ws::kOpText : ws::kOpBinary;
        if (Send(r, dst, op, ev.data, then, &err, ev.last) == Sent::kLater) return;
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

// The same relay for connections neither the loops nor the reactor can drive, a task each way.
class BlockingRelay {
 public:
  BlockingRelay(const logging::Logger& log, std::unique_ptr<net::Conn> client, std::string client_buf,
                std::unique_ptr<net::Conn> backend, std::string backend_buf, core::Duration write_timeout)
      : log_(log),
        client_("client", std::move(client), ws::Role::kServer, std::move(client_buf), write_timeout),
        backend_("backend", std::move(backend), ws::Role::kClient, std::move(backend_buf), write_timeout) {}

  void Run(core::Duration idle, core::Duration write_timeout) {
    // The watch may still be telling while this returns: what it tells outlives the relay.
    auto sync = sync_;
    auto watch = mux::RelayWatch::Start(idle, write_timeout, [sync](mux::RelayWatch::Why why) {
      {
        core::MutexLock l(sync->mu);
        sync->why = why;
      }
      sync->cv.notify_all();
    });
    watch_ = watch.get();
    {
      std::jthread down([&] { Copy(backend_, client_); });
      std::jthread up([&] { Copy(client_, backend_); });
      std::optional<mux::RelayWatch::Why> why;
      {
        core::MutexLock l(sync->mu);
        sync->cv.wait(l, [&]() TC_REQUIRES(sync->mu) { return sync->done > 0 || sync->why; });
        why = sync->why;
      }
      if (why == mux::RelayWatch::Why::kIdle) {
        log_.Info("websocketproxy: no frame either way for too long, session closed");
        // A side still being written to is not waited for.
        for (Side* s : {&client_, &backend_}) (void)s->TrySend(ws::kOpClose, ws::ClosePayload(1001));
      } else if (why) {
        log_.Info("websocketproxy: a side took nothing for too long, session closed");
      }
      watch->Stop();
      (void)client_.conn->Close();
      (void)backend_.conn->Close();
    }
  }

 private:
  struct Side {
    const char* name;
    std::unique_ptr<net::Conn> conn;
    ws::Role role;
    ws::FrameReader reader;
    core::Mutex mu;  // one frame on the wire at a time
    bool close_sent TC_GUARDED_BY(mu) = false;
    Side(const char* n, std::unique_ptr<net::Conn> c, ws::Role r, std::string buffered, core::Duration write_timeout)
        : name(n), conn(std::move(c)), role(r), reader(r, 0) {
      reader.SetPieces(true);
      reader.Feed(buffered);
      (void)conn->SetWriteTimeout(write_timeout);
    }
    core::Error Send(int op, std::string_view payload, bool fin) {
      core::MutexLock l(mu);
      return SendLocked(op, payload, fin);
    }
    // Nothing is sent while another frame is on its way.
    core::Error TrySend(int op, std::string_view payload) {
      if (!mu.try_lock()) return nullptr;
      auto e = SendLocked(op, payload, true);
      mu.unlock();
      return e;
    }
    core::Error SendLocked(int op, std::string_view payload, bool fin) TC_REQUIRES(mu) {
      if (close_sent) return ws::ErrCloseSent;
      auto frame = TC_TRY(ws::EncodeFrame(role, op, payload, fin));
      if (op == ws::kOpClose) close_sent = true;
      return conn->Write(frame);
    }
  };

  void Copy(Side& src, Side& dst) {
    using Kind = ws::FrameReader::Event::Kind;
    core::Error err;
    bool reading = true;
    char buf[32 << 10];
    uint64_t frames_told = 0;
    for (bool go = true; go;) {
      auto ev = src.reader.Next();
      // Frames count, not bytes: a peer that trickles a frame's bytes is idle.
      if (src.reader.Frames() != frames_told) {
        frames_told = src.reader.Frames();
        watch_->Heard();
      }
      switch (ev.kind) {
        case Kind::kNeedMore: {
          auto n = src.conn->Read(buf, sizeof buf);
          if (!n.ok() || *n == 0) {
            err = n.ok() ? io::ErrUnexpectedEOF : n.error();
            go = false;
            break;
          }
          src.reader.Feed(std::string_view(buf, *n));
          break;
        }
        case Kind::kPing:
          if (auto e = src.Send(ws::kOpPong, ev.data, true); e && e != ws::ErrCloseSent) {
            err = e;
            go = false;
          }
          break;
        case Kind::kMessage:
        case Kind::kPiece: {
          int op = !ev.first ? ws::kOpCont : ev.type == ws::MessageType::kText ? ws::kOpText : ws::kOpBinary;
          if (auto e = dst.Send(op, ev.data, ev.last)) {
            err = e;
            reading = false;
            go = false;
          }
          break;
        }
        case Kind::kEnd:
          if (ev.close_code) (void)src.Send(ws::kOpClose, ws::ClosePayload(ev.close_code), true);
          err = ev.err;
          go = false;
          break;
      }
    }
    log_.WithError(err)
        .WithFields({{"src", src.name}, {"dst", dst.name}})
        .Info(reading ? "websocketproxy: error when copying using ReadMessage"
                      : "websocketproxy: error when copying using WriteMessage");
    {
      core::MutexLock l(sync_->mu);
      sync_->done++;
    }
    sync_->cv.notify_all();
  }

  struct Sync {
    core::Mutex mu;
    std::condition_variable cv;
    int done TC_GUARDED_BY(mu) = 0;  // copies ended
    std::optional<mux::RelayWatch::Why> why TC_GUARDED_BY(mu);
  };
  const logging::Logger& log_;
  Side client_, backend_;
  mux::RelayWatch* watch_ = nullptr;
  std::shared_ptr<Sync> sync_ = std::make_shared<Sync>();
};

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
  // What the backend sent goes into the client's reply head: a value that would split it
  // is the backend's fault.
  if (auto e = http::CheckHeader(up)) {
    log.WithError(e).Error("websocketproxy: backend handshake reply refused");
    (void)back->Close();
    w.WriteHeader(502);
    return;
  }
  KeepsHold kept(w);
  auto client = ws::Upgrade(Upgrader, kept, r, up);
  if (!client.ok()) {
    log.WithError(client.error()).Error("websocketproxy: couldn't upgrade");
    (void)back->Close();
    return;
  }
  std::shared_ptr<ws::Conn> front(std::move(*client));

  auto [fc, fbuf] = front->Release();
  auto [bc, bbuf] = back->Release();
  if (auto fa = mux::RelaySideOf(*fc), ba = mux::RelaySideOf(*bc); fa && ba) {
    // As when a task each way copied it, the server counts a session it served as taken over
    // until the session ends; a connection the loops serve is counted by theirs.
    if (!mux::AsyncSideOf(*fc)) fc->Keep(std::move(kept.hold));
    auto r = mux::MakeRelayState<Relay>(log, std::move(fc), std::move(fa), std::move(bc), std::move(ba));
    Watch(r, IdleLimit, WriteTimeout);
    r->client.reader.Feed(fbuf);
    r->backend.reader.Feed(bbuf);
    Copy(r, r->backend, r->client);
    Copy(r, r->client, r->backend);
    return;
  }
  BlockingRelay(log, std::move(fc), std::move(fbuf), std::move(bc), std::move(bbuf), WriteTimeout)
      .Run(IdleLimit, WriteTimeout);
}

}  // namespace local_tarvocloud::lib::websocketproxy
