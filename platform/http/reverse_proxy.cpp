#include "platform/http/reverse_proxy.h"

#include <cstring>
#include <optional>

#include "platform/core/mutex.h"
#include "platform/core/strings.h"
#include "platform/http/budget.h"
#include "platform/http/header_check.h"
#include "platform/http/server.h"
#include "platform/log/log.h"

namespace http {

namespace {

// What the server types a reply by when it has no type of its own.
constexpr size_t kSniffLen = 512;

constexpr std::string_view kHopHeaders[] = {
    "Connection", "Proxy-Connection",  "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization", "Te",
    "Trailer",    "Transfer-Encoding", "Upgrade"};

// A body taken whole into memory, held under the body budget until the transport lets it go.
class HeldBody final : public io::StringReader {
 public:
  HeldBody(std::string s, BodyLease lease) : io::StringReader(std::move(s)), lease_(std::move(lease)) {}

 private:
  BodyLease lease_;
};

// Reads the incoming body without taking it from the request. A transport may go on
// reading on a task of its own after the reply ended; once the proxy returns, a read in
// progress is waited for and later ones find the end.
class BorrowedBody : public io::Reader {
 public:
  struct Guard {
    explicit Guard(io::Reader* body) : r(body) {}
    core::Mutex mu;
    io::Reader* r TC_GUARDED_BY(mu);
    // A read found the body's end: the transport has sent all of it.
    bool ended TC_GUARDED_BY(mu) = false;
  };
  explicit BorrowedBody(std::shared_ptr<Guard> g) : g_(std::move(g)) {}
  core::Result<size_t> Read(char* p, size_t n) override {
    core::MutexLock l(g_->mu);
    if (!g_->r) return ErrBodyReadAfterClose;
    return Seen(g_->r->Read(p, n), n);
  }
  bool Wakes() override {
    core::MutexLock l(g_->mu);
    return g_->r && g_->r->Wakes();
  }
  core::Result<size_t> ReadOrWake(char* p, size_t n, std::function<void()> wake) override {
    core::MutexLock l(g_->mu);
    if (!g_->r) return ErrBodyReadAfterClose;
    return Seen(g_->r->ReadOrWake(p, n, std::move(wake)), n);
  }

 private:
  core::Result<size_t> Seen(core::Result<size_t> got, size_t asked) TC_REQUIRES(g_->mu) {
    if (got.ok() && *got == 0 && asked > 0) g_->ended = true;
    return got;
  }
  std::shared_ptr<Guard> g_;
};

// A relayed reply's body, for a writer that pulls it: the reply goes with it, its trailer known
// once its body was read to the end; a read that fails is logged as the copy's is.
class RelayedBody : public TrailingReader {
 public:
  RelayedBody(std::unique_ptr<Response> res, std::function<void(std::string_view)> log)
      : res(std::move(res)), log_(std::move(log)) {}
  core::Result<size_t> Read(char* p, size_t n) override { return Logged(res->body->Read(p, n)); }
  bool Wakes() override { return res->body->Wakes(); }
  core::Result<size_t> ReadOrWake(char* p, size_t n, std::function<void()> wake) override {
    return Logged(res->body->ReadOrWake(p, n, std::move(wake)));
  }
  Header TakeTrailer() override { return std::move(res->trailer); }

  std::unique_ptr<Response> res;

 private:
  core::Result<size_t> Logged(core::Result<size_t> n) {
    if (!n.ok() && !core::errors::Is(n.error(), io::ErrNotReady)) {
      auto line = core::Sprintf("httputil: ReverseProxy read error during body copy: %v", n.error());
      if (log_)
        log_(line);
      else
        logging::StderrLine(line);
    }
    return n;
  }
  std::function<void(std::string_view)> log_;
};

class EmptyBody : public io::Reader {
 public:
  core::Result<size_t> Read(char*, size_t) override { return size_t{0}; }
};

std::string ClientIP(std::string_view remote) {
  if (remote.empty()) return "";
  if (remote.front() == '[') {
    auto end = remote.find(']');
    return std::string(end == std::string_view::npos ? remote.substr(1) : remote.substr(1, end - 1));
  }
  auto colon = remote.rfind(':');
  // A bare IPv6 address has several colons and no port.
  if (colon == std::string_view::npos || remote.find(':') != colon) return std::string(remote);
  return std::string(remote.substr(0, colon));
}

bool StreamsAtOnce(const Response& resp) {
  if (resp.content_length == -1) return true;
  auto ct = core::strings::ToLower(resp.header.Get("Content-Type"));
  auto semi = ct.find(';');
  return core::strings::TrimSpace(ct.substr(0, semi)) == "text/event-stream";
}

// A reply's body whose first bytes were read from it already: those, then the rest, or the end or
// the failure that reading them met.
class AheadBody final : public io::Reader {
 public:
  AheadBody(std::unique_ptr<io::Reader> body, std::string ahead, core::Error err, bool ended)
      : body_(std::move(body)), ahead_(std::move(ahead)), err_(std::move(err)), ended_(ended) {}
  core::Result<size_t> Read(char* p, size_t n) override {
    if (auto got = Left(p, n)) return *got;
    return body_->Read(p, n);
  }
  bool Wakes() override { return body_->Wakes(); }
  core::Result<size_t> ReadOrWake(char* p, size_t n, std::function<void()> wake) override {
    if (auto got = Left(p, n)) return *got;
    return body_->ReadOrWake(p, n, std::move(wake));
  }

 private:
  std::optional<core::Result<size_t>> Left(char* p, size_t n) {
    if (off_ < ahead_.size()) {
      const size_t k = std::min(n, ahead_.size() - off_);
      std::memcpy(p, ahead_.data() + off_, k);
      off_ += k;
      return k;
    }
    if (err_) return core::Result<size_t>(err_);
    if (ended_) return size_t{0};
    return std::nullopt;
  }
  std::unique_ptr<io::Reader> body_;
  std::string ahead_;
  size_t off_ = 0;
  core::Error err_;
  bool ended_;
};

// Reads the first bytes of a reply's body (as many as Reply types it by) on the loop that brings
// them, as they come, and then hands the reply on with them in front of the rest of its body.
class ReadAhead : public std::enable_shared_from_this<ReadAhead> {
 public:
  ReadAhead(std::unique_ptr<Response> res, ReverseProxy::Done done) : res_(std::move(res)), done_(std::move(done)) {}
  void Step() {
    for (;;) {
      char buf[kSniffLen];
      // The wake holds this until it comes: the body's end or failure brings it too.
      auto n = res_->body->ReadOrWake(buf, kSniffLen - ahead_.size(), [self = shared_from_this()] { self->Step(); });
      if (!n.ok()) {
        if (core::errors::Is(n.error(), io::ErrNotReady)) return;
        return Finish(n.error(), false);
      }
      if (*n == 0) return Finish(nullptr, true);
      ahead_.append(buf, *n);
      if (ahead_.size() == kSniffLen) return Finish(nullptr, false);
    }
  }

 private:
  void Finish(core::Error err, bool ended) {
    res_->body = std::make_unique<AheadBody>(std::move(res_->body), std::move(ahead_), std::move(err), ended);
    auto done = std::move(done_);
    done(std::move(res_));
  }
  std::unique_ptr<Response> res_;
  ReverseProxy::Done done_;
  std::string ahead_;
};

}  // namespace

bool IsHopHeader(std::string_view canonical_name) {
  for (std::string_view n : kHopHeaders)
    if (canonical_name == n) return true;
  return false;
}

void RemoveHopHeaders(Header& h) {
  if (const auto* named = h.Values("Connection")) {
    std::vector<std::string> names;
    for (const auto& v : *named)
      for (auto part : core::strings::Split(std::string_view(v), ","))
        if (auto n = core::strings::TrimSpace(part); !n.empty()) names.emplace_back(n);
    for (const auto& n : names) h.Del(n);
  }
  // The names are canonical already: one pass over the keys, with no key made per name.
  std::erase_if(h.map(), [](const auto& kv) {
    for (std::string_view n : kHopHeaders)
      if (kv.first == n) return true;
    return false;
  });
}

core::Error PrepareOutgoing(const std::function<void(Request&)>& director, Request& out, std::string_view remote_addr) {
  if (director) director(out);
  bool te_trailers = false;
  if (const auto* te = out.header.Values("Te"))
    for (const auto& v : *te)
      for (auto part : core::strings::Split(std::string_view(v), ","))
        if (core::strings::EqualFold(core::strings::TrimSpace(part), "trailers")) te_trailers = true;
  RemoveHopHeaders(out.header);
  // gRPC servers want to hear that trailers reach the caller.
  if (te_trailers) out.header.Set("Te", "trailers");
  // The transport frames the body itself.
  out.header.Del("Content-Length");
  if (auto ip = ClientIP(remote_addr); !ip.empty()) {
    std::string xff = JoinedValues(out.header, "X-Forwarded-For");
    if (!xff.empty()) xff += ", ";
    xff += ip;
    out.header.Set("X-Forwarded-For", std::move(xff));
  }
  // What the director set goes out as it is: a line break would split the outgoing head.
  if (core::Error bad = CheckHeader(out.header)) return bad;
  if (!ValidHeaderFieldValue(out.host)) return core::errors::New("net/http: invalid Host header");
  return nullptr;
}

namespace {

// The outgoing copy of r, without its body.
void CopyHead(const Request& r, Request& out) {
  out.SetContext(r.Context());
  out.method = r.method;
  out.url = r.url;
  out.header = r.header;
  out.host = r.host;
  out.remote_addr = r.remote_addr;
  out.content_length = r.content_length;
}

}  // namespace

void ReverseProxy::ServeHTTP(ResponseWriter& w, Request& r) {
  Request out;
  CopyHead(r, out);
  std::shared_ptr<BorrowedBody::Guard> guard;
  struct Release {
    std::shared_ptr<BorrowedBody::Guard>& g;
    ~Release() {
      if (!g) return;
      core::MutexLock l(g->mu);
      g->r = nullptr;
    }
  } release{guard};
  if (r.body && r.content_length != 0) {
    if (r.proto_major >= 2) {
      // An HTTP/2 body lives on by itself: the transport takes it, so a call whose reply
      // ended first never waits for a caller still sending.
      out.body = std::move(r.body);
      r.body = std::make_unique<EmptyBody>();
    } else {
      guard = std::make_shared<BorrowedBody::Guard>(r.body.get());
      out.body = std::make_unique<BorrowedBody>(guard);
    }
  }
  if (core::Error bad = PrepareOutgoing(Director, out, r.remote_addr)) return ServeReply(w, r, bad);
  if (!Transport) return ServeReply(w, r, core::errors::New("no transport"));
  auto resp = Transport(out);
  // An HTTP/1 body is read through its connection, which reads no more of it once the handler
  // returned: a reply that comes while the transport still sends the body is copied here.
  bool sent = true;
  if (guard) {
    core::MutexLock l(guard->mu);
    sent = guard->ended;
  }
  Reply(w, r, std::move(resp), sent);
}

bool ReverseProxy::ServeAsync(Request& r, Done done, bool streamed) {
  const bool body = r.body && r.content_length != 0;
  if (!AsyncTransport) return false;
  // An HTTP/1 body is read through its connection, on the handler's thread alone; one the server
  // had whole in memory is taken here at once (its reads wait on nobody) and goes on with the
  // call held under the body budget, as it was while the server held it. One whole in the
  // server's file goes on with the call in its file, under the file's lease, read a piece at a
  // time as the call sends it.
  std::unique_ptr<io::Reader> copy;
  if (body && r.proto_major < 2) {
    // A body still coming that the server lets a loop read (BodyStreams, asked before the reply
    // parked) goes on with the call as it comes, read by the call's loop.
    if (!BodyWhole(r)) {
      if (!streamed || !BodyStreams(r)) return false;
    } else if (BodyHere(r)) {
      if (r.content_length < 0) return false;
      BodyLease lease(BodyBudget::Process(), r.client);
      if (!lease.Grow(r.content_length)) return false;
      auto got = io::ReadLimited(*r.body, static_cast<size_t>(r.content_length));
      if (!got.ok() || got->size() != static_cast<size_t>(r.content_length)) {
        done(got.ok() ? io::ErrUnexpectedEOF : got.error());
        return true;
      }
      copy = std::make_unique<HeldBody>(std::move(*got), std::move(lease));
    } else {
      copy = TakeSpilledBody(r);
      if (!copy) return false;
    }
  }
  auto out = std::make_shared<Request>();
  CopyHead(r, *out);
  if (copy) {
    out->body = std::move(copy);
  } else if (body) {
    // As in ServeHTTP: the HTTP/2 body (or an HTTP/1 one still streaming) goes on with the call.
    out->body = std::move(r.body);
    r.body = std::make_unique<EmptyBody>();
  }
  if (core::Error bad = PrepareOutgoing(Director, *out, r.remote_addr)) {
    done(bad);
    return true;
  }
  // A reply Reply types by its first bytes (to an HTTP/1 caller, with no type of its own, of a
  // known length, not flushed as it comes) has them read here first, on the transport's loop as
  // they come: the thread that resumes the reply waits on no peer for them. Reply then takes them
  // at once, typing the reply as it would have.
  if (r.proto_major < 2 && r.method != "HEAD" && FlushInterval >= core::Duration{})
    done = [done = std::move(done)](core::Result<std::unique_ptr<Response>> resp) mutable {
      if (!resp.ok()) return done(std::move(resp));
      Response& res = **resp;
      if (res.content_length == 0 || !res.body || res.header.Has("Content-Type") || StreamsAtOnce(res) ||
          !BodyAllowedForStatus(res.status_code) || !res.body->Wakes())
        return done(std::move(resp));
      std::make_shared<ReadAhead>(std::move(*resp), std::move(done))->Step();
    };
  AsyncTransport(std::move(out), std::move(done));
  return true;
}

void ReverseProxy::ServeReply(ResponseWriter& w, Request& r, core::Result<std::unique_ptr<Response>> resp) {
  Reply(w, r, std::move(resp), true);
}

void ReverseProxy::Reply(ResponseWriter& w, Request& r, core::Result<std::unique_ptr<Response>> resp, bool body_sent) {
  auto log = [this](std::string_view line) {
    if (ErrorLog)
      ErrorLog(line);
    else
      logging::StderrLine(line);
  };
  auto fail = [&](const core::Error& err) {
    if (ErrorHandler) {
      ErrorHandler(w, r, err);
      return;
    }
    log(core::Sprintf("http: proxy error: %v", err));
    w.WriteHeader(StatusBadGateway);
  };
  if (!resp.ok()) {
    fail(resp.error());
    return;
  }
  Response& res = **resp;
  if (ModifyResponse) {
    if (auto e = ModifyResponse(res)) {
      res.Close();
      fail(e);
      return;
    }
  }
  RemoveHopHeaders(res.header);
  for (const auto& [k, vs] : res.header.map())
    for (const auto& v : vs) w.Header().Add(k, v);

  const bool flush = (FlushInterval < core::Duration{} || StreamsAtOnce(res)) && w.CanFlush();
  // A body that wakes its reader is taken from the transport's loop by the caller's connection as
  // it comes, its bytes sent once they came: this thread goes back to the pool now, however long
  // the far end or the caller makes the body last. A reply known to be empty still goes out as
  // its head alone (gRPC's status without a message). Over HTTP/1 the pulled head goes before the
  // body, as a flushed one does: a reply the server would type by its first bytes has those read
  // here first, typed by them as a copied one is, and the rest pulled after them (a reply from
  // ServeAsync has them in memory by now, read by the transport's loop).
  const bool wakes = res.content_length != 0 && res.body && res.body->Wakes();
  bool pulls = r.proto_major >= 2 || (body_sent && (flush || w.Header().Has("Content-Type")));
  if (!pulls && wakes && body_sent && r.method != "HEAD" && BodyAllowedForStatus(res.status_code)) {
    std::string ahead(kSniffLen, '\0');
    size_t got = 0;
    bool ended = false;
    while (got < ahead.size()) {
      auto n = res.body->Read(ahead.data() + got, ahead.size() - got);
      if (!n.ok()) {
        // Cut short: the caller gets what came, as from a copy, and the reply is aborted.
        w.WriteHeader(res.status_code);
        if (got > 0) (void)w.Write(std::string_view(ahead.data(), got));
        log(core::Sprintf("httputil: ReverseProxy read error during body copy: %v", n.error()));
        res.Close();
        throw AbortHandler();
      }
      if (*n == 0) {
        ended = true;
        break;
      }
      got += *n;
    }
    ahead.resize(got);
    if (!ahead.empty()) {
      w.Header().Set("Content-Type", DetectContentType(ahead));
      // They go first, pulled or copied.
      res.body = std::make_unique<AheadBody>(std::move(res.body), std::move(ahead), nullptr, ended);
    }
    pulls = true;
  }
  w.WriteHeader(res.status_code);
  if (pulls && wakes) {
    auto relayed = std::make_unique<RelayedBody>(std::move(*resp), ErrorLog);
    std::unique_ptr<io::Reader> src = std::move(relayed);
    if (w.PullFrom(src, -1)) return;
    *resp = std::move(static_cast<RelayedBody&>(*src).res);
  }
  // A reply known to be empty goes out whole when the handler returns (for gRPC a reply
  // of headers alone that carries its status).
  if (flush && res.content_length != 0) w.Flush();
  // Small replies take one small buffer; a body that keeps filling it gets a larger one, so
  // big transfers cost fewer system calls.
  size_t size = 32 << 10;
  std::unique_ptr<char[]> buf(new char[size]);
  for (;;) {
    auto n = res.body->Read(buf.get(), size);
    // A body cut short must not reach the client looking whole: the reply is aborted
    // (no chunk terminator, no full length; an HTTP/2 stream is reset).
    if (!n.ok()) {
      log(core::Sprintf("httputil: ReverseProxy read error during body copy: %v", n.error()));
      res.Close();
      throw AbortHandler();
    }
    if (*n == 0) break;
    if (!w.Write(std::string_view(buf.get(), *n)).ok()) {
      res.Close();
      throw AbortHandler();
    }
    if (flush) w.Flush();
    if (*n == size && size < (256 << 10)) {
      size = 256 << 10;
      buf.reset(new char[size]);
    }
  }
  if (!res.trailer.empty())
    if (auto* t = w.Trailer())
      for (const auto& [k, vs] : res.trailer.map())
        for (const auto& v : vs) t->Add(k, v);
}

std::shared_ptr<Request> ReverseProxy::HeadOf(const Request& r) {
  auto head = std::make_shared<Request>();
  head->method = r.method;
  head->proto = r.proto;
  head->proto_major = r.proto_major;
  head->proto_minor = r.proto_minor;
  head->url = r.url;
  head->header = r.header;
  head->host = r.host;
  head->remote_addr = r.remote_addr;
  head->SetContext(r.Context());
  return head;
}

}  // namespace http
