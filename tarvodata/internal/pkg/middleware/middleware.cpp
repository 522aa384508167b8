#include "tarvodata/internal/pkg/middleware/middleware.h"

#include <execinfo.h>

#include <cstdlib>
#include <exception>

#include "tarvodata/internal/pkg/logger/logger.h"

namespace tarvodata::internal::pkg::middleware {

const ctx::Key<std::string> kRequestIDKey{"request_id"};

namespace {

std::string Stack() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; i++) {
    out += names ? names[i] : "?";
    out += '\n';
  }
  std::free(names);
  return out;
}

class FuncHandler final : public http::Handler {
 public:
  explicit FuncHandler(std::function<void(http::ResponseWriter&, http::Request&)> f) : f_(std::move(f)) {}
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override { f_(w, r); }

 private:
  std::function<void(http::ResponseWriter&, http::Request&)> f_;
};

class metricResponseWriter final : public http::ResponseWriter {
 public:
  explicit metricResponseWriter(http::ResponseWriter& w) : w_(w) {}
  http::Header& Header() override { return w_.Header(); }
  core::Result<size_t> Write(std::string_view p) override {
    auto r = w_.Write(p);
    if (r.ok()) size += static_cast<int64_t>(*r);
    return r;
  }
  void WriteHeader(int status) override {
    if (!wrote_) statusCode = status;
    wrote_ = true;
    w_.WriteHeader(status);
  }
  void Flush() override { w_.Flush(); }
  bool CanFlush() const override { return w_.CanFlush(); }
  core::Result<http::Hijacked> Hijack() override { return w_.Hijack(); }

  int statusCode = 200;
  int64_t size = 0;

 private:
  http::ResponseWriter& w_;
  bool wrote_ = false;
};

}  // namespace

std::shared_ptr<http::Handler> NewRecoveryMiddleware(std::shared_ptr<http::Handler> next) {
  return std::make_shared<FuncHandler>([next](http::ResponseWriter& w, http::Request& r) {
    std::string error;
    try {
      next->ServeHTTP(w, r);
      return;
    } catch (const std::exception& e) {
      error = e.what();
    } catch (...) {
      error = "unknown failure";
    }
    w.WriteHeader(500);
    logger::Log()
        .WithFields({{"method", r.method}, {"url", r.url.String()}, {"error", error}, {"stack", Stack()}})
        .Error("request processing failed with panic");
  });
}

std::shared_ptr<http::Handler> NewRequestIDMiddleware(std::shared_ptr<http::Handler> next) {
  return std::make_shared<FuncHandler>([next](http::ResponseWriter& w, http::Request& r) {
    const ctx::Context& c = r.Context();
    if (!c.Value(kRequestIDKey)) r.SetContext(c.WithValue(kRequestIDKey, core::NewUUID()));
    next->ServeHTTP(w, r);
  });
}

Middleware NewMetricsMiddleware(std::shared_ptr<RequestMetricsRegistry> registry, core::Clock* clock) {
  return [registry, clock](std::shared_ptr<http::Handler> next) -> std::shared_ptr<http::Handler> {
    return std::make_shared<FuncHandler>([registry, clock, next](http::ResponseWriter& w, http::Request& r) {
      core::Clock& clk = clock ? *clock : core::SystemClock();
      metricResponseWriter mw(w);
      core::Time start = clk.Now();
      next->ServeHTTP(mw, r);
      core::Duration took = clk.Now().Sub(start);
      registry->RegisterRequest(mw.statusCode);
      registry->RegisterRequestDuration(mw.statusCode, took);
    });
  };
}

std::shared_ptr<http::Handler> Wrap(std::shared_ptr<http::Handler> router,
                                    std::shared_ptr<RequestMetricsRegistry> registry) {
  return NewRecoveryMiddleware(NewRequestIDMiddleware(NewMetricsMiddleware(std::move(registry))(std::move(router))));
}

std::string RequestID(const ctx::Context& c) {
  const std::string* id = c.Value(kRequestIDKey);
  return id ? *id : std::string();
}

}  // namespace tarvodata::internal::pkg::middleware
