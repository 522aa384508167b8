#include "local-tarvocloud/tarvorp/server/grpc.h"

#include <algorithm>
#include <atomic>
#include <optional>

#include "local-tarvocloud/tarvorp/server/conn_service.h"
#include "local-tarvocloud/tarvorp/server/metrics.h"
#include "local-tarvocloud/tarvorp/server/public.h"
#include "local-tarvocloud/tarvorp/util/proxy.h"
#include "local-tarvocloud/util/general.h"
#include "platform/http/canonical.h"
#include "platform/http/middleware.h"
#include "platform/http/server.h"

namespace local_tarvocloud::tarvorp::server {

namespace {

// One proxied call: counted as served from its checks until its reply ended, and logged then.
class Call {
 public:
  // The registry is held: a parked call may end after the handler that took it is gone.
  Call(std::shared_ptr<Registry> m, logging::Logger l, core::Time start)
      : m_(std::move(m)), l_(std::move(l)), start_(start) {
    m_->StartServingPublicRequest();
  }
  ~Call() {
    if (served_)
      l_.WithFields({{"status", status_},
                     {"duration", core::Now().Sub(start_).String()},
                     {"size", std::max(written_, pulled_.load())}})
          .Debug("Served nbl proxy request");
    m_->FinishServingPublicRequest();
  }
  void Serve(http::ResponseWriter& w, const std::function<void(http::ResponseWriter&)>& serve) {
    http::StatusRecorder rec(w);
    serve(rec);
    served_ = true;
    status_ = rec.Status();
    written_ = rec.Size();
  }
  // Body bytes read from the installation's reply: those of a reply the server pulls after
  // Serve returned, which the recorder does not see; those of one copied, which it does.
  void Read(size_t n) { pulled_ += static_cast<int64_t>(n); }

 private:
  std::shared_ptr<Registry> m_;
  logging::Logger l_;
  core::Time start_;
  bool served_ = false;
  int status_ = 0;
  int64_t written_ = 0;
  std::atomic<int64_t> pulled_{0};
};

// A reply body the server pulls once the handler returned: the call lasts, and is logged, until
// the server lets the body go (its end, a reset on either side).
class CallBody : public io::Reader {
 public:
  CallBody(std::unique_ptr<io::Reader> body, std::shared_ptr<Call> call)
      : body_(std::move(body)), call_(std::move(call)) {}
  core::Result<size_t> Read(char* p, size_t n) override { return Count(body_->Read(p, n)); }
  bool Wakes() override { return body_->Wakes(); }
  core::Result<size_t> ReadOrWake(char* p, size_t n, std::function<void()> wake) override {
    return Count(body_->ReadOrWake(p, n, std::move(wake)));
  }

 private:
  core::Result<size_t> Count(core::Result<size_t> n) {
    if (n.ok()) call_->Read(*n);
    return n;
  }
  std::unique_ptr<io::Reader> body_;
  std::shared_ptr<Call> call_;
};

class grpcProxyHandler : public http::Handler {
 public:
  grpcProxyHandler(ConnService& conns, std::string name, logging::Logger log, std::shared_ptr<Registry> registry,
                   std::shared_ptr<PublicAuthChecker> checker)
      : conns_(conns),
        name_(std::move(name)),
        log_(std::move(log)),
        registry_(std::move(registry)),
        checker_(std::move(checker)) {}

  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    core::Time start = core::Now();
    std::string id = r.header.Get("X-Request-Id");
    if (id.empty()) id = local_tarvocloud::util::RandomID();
    r.header.Set("X-Request-Id", id);
    auto l = log_.WithFields({{"xRequestId", id}, {"path", r.url.path}});
    l.With("dump", http::DumpRequestMasked(r)).Debug("received grpc request for proxy");
    std::string authority = r.header.Get("X-Cloud-Authority");
    if (authority != name_) {
      l.Error("response incorrect authority");
      util::ResponseIncorrectAuthority(w, authority);
      return;
    }
    std::string key = GetConnKeyFromRequest(r);
    auto conn = conns_.GetConn(key);
    if (!conn) {
      l.With("connKey", key).Error("proxy with key not found");
      util::ResponseProxyNotFound(w, key);
      return;
    }
    l = conn->Log.WithFields({{"xRequestId", id}, {"path", r.url.path}});
    auto auth = checker_->CheckRequestAuth(r, conn->domainInfo.DomainID);
    if (!auth.OK) {
      l.Error("user not authorized to have access to url");
      util::ResponseRequestNotAuthenticated(w, r);
      return;
    }
    // The agent's own routes are not the installation's. The path goes on in the form
    // decided on, escapes and all.
    std::string canonical = http::CanonicalPath(r.url.EscapedPath());
    auto decoded = url::PathUnescape(canonical);
    if (!decoded.ok() || util::IsAgentControlPath(canonical)) {
      l.Warn("grpc proxy refused an agent control path");
      util::ResponseForbiddenPath(w);
      return;
    }
    r.url.path = std::move(*decoded);
    r.url.raw_path = std::move(canonical);
    auth.InjectIntoRequest(r);
    // The call is counted and logged from here until its reply ended, whichever thread ends it.
    auto call = std::make_shared<Call>(registry_, std::move(l), start);
    // An installation that is slow to answer (or never does) holds no thread of the pool: the
    // call waits for the head parked, and the reply is relayed once it came. Neither does a
    // caller slow to send its body: an HTTP/2 one is its stream's, and over HTTP/1.1 one the
    // server had whole goes on with the call, one still coming read by the call's loop as it
    // comes (one chunked past the spill limit from its file first). A taken-over connection's
    // bytes stay the blocking relay's, as does a body the server cannot leave to a loop once the
    // reply parked (one on a connection that cannot be waited on).
    auto proxy = conn->nblProxy;
    std::optional<bool> streamed;
    if (proxy->AsyncTransport) streamed = r.proto_major >= 2 ? std::optional<bool>(false) : HTTP1BodyParks(r);
    if (streamed)
      if (auto resume = w.Park()) {
        // What the error handler sees of the request once the handler has returned.
        auto head = http::ReverseProxy::HeadOf(r);
        auto relay = [proxy, head, call, resume](core::Result<std::unique_ptr<http::Response>> resp) {
          // The body holds the call: a reply the server goes on pulling ends the call when it ends.
          if (resp.ok() && (*resp)->body) (*resp)->body = std::make_unique<CallBody>(std::move((*resp)->body), call);
          auto got = std::make_shared<core::Result<std::unique_ptr<http::Response>>>(std::move(resp));
          resume([proxy, head, call, got](http::ResponseWriter& w) {
            call->Serve(w, [&](http::ResponseWriter& rec) { proxy->ServeReply(rec, *head, std::move(*got)); });
          });
        };
        if (!proxy->ServeAsync(r, relay, *streamed)) relay(core::errors::New("no transport"));
        return;
      }
    call->Serve(w, [&](http::ResponseWriter& rec) { proxy->ServeHTTP(rec, r); });
  }

 private:
  ConnService& conns_;
  std::string name_;
  logging::Logger log_;
  std::shared_ptr<Registry> registry_;
  std::shared_ptr<PublicAuthChecker> checker_;
};

}  // namespace

std::shared_ptr<http::Handler> NewGRPCProxyHandler(ConnService& conns, std::string serverName, logging::Logger log,
                                                   std::shared_ptr<Registry> registry,
                                                   std::shared_ptr<PublicAuthChecker> checker) {
  return std::make_shared<grpcProxyHandler>(conns, std::move(serverName), std::move(log), std::move(registry),
                                            std::move(checker));
}

core::Result<std::unique_ptr<net::Listener>> ListenGRPC(const std::string& address) {
  return net::Listen(address, 3 * core::Minute);
}

}  // namespace local_tarvocloud::tarvorp::server
