#include "local-tarvocloud/tarvorp/util/util.h"

#include <atomic>

#include "platform/core/lines.h"
#include "platform/core/strconv.h"
#include "platform/core/strings.h"
#include "platform/http/request.h"
#include "platform/io/io.h"

namespace local_tarvocloud::tarvorp::util {

namespace mux = lib::mux;

const core::Error ErrStopConnection = core::errors::New("stop connection");
const core::Error ErrHangExecution = core::Errorf("hang execution: %w", ErrStopConnection);

namespace {

class CountingConn : public mux::ByteConn {
 public:
  CountingConn(std::unique_ptr<mux::ByteConn> c, std::shared_ptr<RWMetrics> m)
      : c_(std::move(c)), m_(m), ops_(new Ops{.m = std::move(m)}) {}
  ~CountingConn() override { ops_->Unref(); }
  mux::Strand& strand() override { return c_->strand(); }
  // One read and one write are out at a time: their callbacks wait in ops_, so the ones
  // handed on are a pointer each, kept without heap.
  void ReadSome(char* p, size_t n, Done done) override {
    ops_->read = std::move(done);
    ops_->refs.fetch_add(1, std::memory_order_relaxed);
    c_->ReadSome(p, n, [o = ops_](core::Error e, size_t k) {
      Done d = std::move(o->read);
      o->m->CountReadBytes(static_cast<int64_t>(k));
      o->Unref();
      d(std::move(e), k);
    });
  }
  void Write(std::vector<std::string_view> bufs, Done done) override {
    ops_->write = std::move(done);
    ops_->refs.fetch_add(1, std::memory_order_relaxed);
    c_->Write(std::move(bufs), [o = ops_](core::Error e, size_t k) {
      Done d = std::move(o->write);
      o->m->CountWrittenBytes(static_cast<int64_t>(k));
      o->Unref();
      d(std::move(e), k);
    });
  }
  // The immediate paths pass through, counted too: without them the session sends every
  // frame through its queue and reads with a buffer held per wait.
  bool CanTryRead() const override { return c_->CanTryRead(); }
  void WaitReadable(std::function<void(core::Error)> done) override { c_->WaitReadable(std::move(done)); }
  size_t TryRead(char* p, size_t n, core::Error* err) override {
    size_t k = c_->TryRead(p, n, err);
    if (k > 0) m_->CountReadBytes(static_cast<int64_t>(k));
    return k;
  }
  size_t TryReadV(const ReadBuf* bufs, size_t count, core::Error* err) override {
    size_t k = c_->TryReadV(bufs, count, err);
    if (k > 0) m_->CountReadBytes(static_cast<int64_t>(k));
    return k;
  }
  bool CanTrySend() const override { return c_->CanTrySend(); }
  size_t TrySend(const std::vector<std::string_view>& bufs, core::Error* err) override {
    size_t k = c_->TrySend(bufs, err);
    if (k > 0) m_->CountWrittenBytes(static_cast<int64_t>(k));
    return k;
  }
  bool CanWaitWritable() const override { return c_->CanWaitWritable(); }
  void WaitWritable(std::chrono::steady_clock::time_point deadline) override { c_->WaitWritable(deadline); }
  // Without these the session takes the socket for a buffered one: it tries a read again
  // after every short one, each a failed system call, and never lets go of a TLS session's
  // record buffers when idle.
  bool ShortReadDrains() const override { return c_->ShortReadDrains(); }
  int PollFd() const override { return c_->PollFd(); }
  bool HasBuffered() const override { return c_->HasBuffered(); }
  bool HoldsUnsent() const override { return c_->HoldsUnsent(); }
  void Trim() override { c_->Trim(); }
  void Close() override { c_->Close(); }
  std::string LocalAddr() const override { return c_->LocalAddr(); }
  std::string RemoteAddr() const override { return c_->RemoteAddr(); }

 private:
  // What an operation out needs at its end, held by the wrapper and by each operation out:
  // an end that comes after the wrapper went is still counted.
  struct Ops {
    std::shared_ptr<RWMetrics> m;
    Done read, write;
    std::atomic<int> refs{1};
    void Unref() {
      if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }
  };
  std::unique_ptr<mux::ByteConn> c_;
  std::shared_ptr<RWMetrics> m_;
  Ops* ops_;
};

}  // namespace

std::unique_ptr<mux::ByteConn> NewMetricsConnWrapper(std::unique_ptr<mux::ByteConn> c, std::shared_ptr<RWMetrics> m) {
  return std::make_unique<CountingConn>(std::move(c), std::move(m));
}

core::Result<std::unique_ptr<mux::ByteConn>> DialHTTPProxy(const url::URL& proxy, std::string_view address,
                                                           ProxyReply* reply, core::Duration timeout) {
  if (core::HasLineBreak(address)) return core::Errorf("invalid proxy target %q", address);
  std::string req =
      core::Sprintf("CONNECT %s HTTP/1.1\r\nHost: %s\r\nUser-Agent: Go-http-client/1.1\r\n", address, address);
  std::string user = proxy.user, pass;
  if (auto colon = user.find(':'); colon != std::string::npos) {
    pass = user.substr(colon + 1);
    user = user.substr(0, colon);
  }
  if (proxy.has_user && !user.empty())
    req += "Proxy-Authorization: " + http::BasicAuthorization(user, pass) + "\r\n";
  req += "\r\n";
  // One limit for the dial, the request and the proxy's reply.
  core::Time deadline = core::Now().Add(timeout);
  auto left = [&] {
    core::Duration d = deadline.Sub(core::Now());
    return d.Nanoseconds() > 0 ? d : core::Duration(1);
  };
  auto conn = TC_TRY(mux::DialTCP(proxy.host, left()));
  auto fail = [&](core::Error e) -> core::Error {
    mux::CloseConn(*conn);
    return e;
  };
  if (auto e = mux::WriteAll(*conn, req, left())) return fail(e);
  std::string in;
  char buf[4096];
  size_t end;
  while ((end = in.find("\r\n\r\n")) == std::string::npos) {
    if (in.size() > 64 * 1024) return fail(core::errors::New("proxy reply head too large"));
    auto r = mux::ReadSome(*conn, buf, sizeof buf, left());
    if (!r.ok()) return fail(core::errors::Is(r.error(), mux::ErrEOF) ? io::ErrUnexpectedEOF : r.error());
    in.append(buf, *r);
  }
  std::string head = in.substr(0, end);
  std::string body = in.substr(end + 4);
  std::string status_line = head.substr(0, head.find("\r\n"));
  auto sp = status_line.find(' ');
  auto code = sp == std::string::npos ? core::Result<int64_t>(core::errors::New("malformed HTTP response"))
                                      : core::strconv::Atoi(status_line.substr(sp + 1, 3));
  if (!code.ok()) return fail(code.error());
  if (reply) {
    reply->proto = status_line.substr(0, sp);
    reply->status = status_line.substr(sp + 1);
    reply->code = static_cast<int>(*code);
  }
  if (*code == 200) return conn;  // bytes after the head are not expected before the agent speaks
  // The refusal's body, by its length or to the end.
  int64_t want = -1;
  for (size_t pos = head.find("\r\n"); pos != std::string::npos; pos = head.find("\r\n", pos + 2)) {
    auto line = head.substr(pos + 2, head.find("\r\n", pos + 2) - pos - 2);
    auto colon = line.find(':');
    if (colon != std::string::npos && core::strings::ToLower(line.substr(0, colon)) == "content-length")
      want = core::strconv::Atoi(line.substr(line.find_first_not_of(' ', colon + 1))).value_or(-1);
  }
  while (want < 0 || static_cast<int64_t>(body.size()) < want) {
    auto r = mux::ReadSome(*conn, buf, sizeof buf, left());
    if (!r.ok()) {
      if (core::errors::Is(r.error(), mux::ErrEOF)) break;
      return fail(r.error());
    }
    body.append(buf, *r);
  }
  if (want >= 0 && static_cast<int64_t>(body.size()) > want) body.resize(static_cast<size_t>(want));
  return fail(core::Errorf("proxy refused connection: %s", body));
}

std::string ProxyReply::String() const {
  return core::Sprintf("&{Status:%s StatusCode:%d Proto:%s}", status, code, proto);
}

core::Result<url::URL> InitCloudURL(std::string_view text) {
  std::string s(text);
  if (s.rfind("https://", 0) != 0 && s.rfind("http://", 0) != 0) s = "https://" + s;
  auto u = TC_TRY(url::Parse(s));
  const char* ending = ".Can't parse URL. Maybe is not valid. Can't connect to cloud.";
  if (!u.path.empty() || !u.raw_query.empty()) return core::errors::New("cloud url not valid " + s + ending);
  if (u.scheme.empty()) u.scheme = "https";
  if (u.scheme != "http" && u.scheme != "https") return core::errors::New("scheme invalid " + s + ending);
  if (u.host.find(':') == std::string::npos) u.host += ":443";
  return u;
}

}  // namespace local_tarvocloud::tarvorp::util
