#include "local-tarvocloud/util/middleware/middleware.h"

#include <fmt/format.h>

#include <fstream>
#include <unordered_set>

#include "local-tarvocloud/util/general.h"
#include "platform/core/strings.h"
#include "platform/ctx/ctx.h"
#include "platform/http/canonical.h"
#include "platform/stack/stack.h"

namespace local_tarvocloud::util::middleware {

std::string StackText(const std::vector<void*>& pcs) {
  std::string out;
  std::string cached_file;
  std::vector<std::string> lines;
  bool readable = false;
  for (const auto& f : stack::Symbolize(pcs)) {
    out += fmt::format("{}:{} (0x{:x})\n", f.file.empty() ? "???" : f.file, f.line, f.pc);
    if (f.file != cached_file) {
      // Runs of frames in one file read it once.
      cached_file = f.file;
      lines.clear();
      std::ifstream in(f.file);
      readable = !f.file.empty() && in.good();
      for (std::string l; readable && std::getline(in, l);) lines.push_back(l);
    }
    if (!readable) continue;
    std::string src = "???";
    if (f.line >= 1 && static_cast<size_t>(f.line) <= lines.size()) {
      src = core::strings::TrimRight(core::strings::TrimLeft(lines[static_cast<size_t>(f.line - 1)], " \t"), " \t\r");
    }
    out += "\t" + (f.function.empty() ? std::string("???") : f.function) + ": " + src + "\n";
  }
  return out;
}

RequestLog::RequestLog(logging::Logger logger, std::shared_ptr<metrics::HTTPMetrics> metrics, http::Request& req)
    : logger_(std::move(logger)), metrics_(std::move(metrics)) {
  std::string id = req.header.Get("X-Request-Id");
  if (id.empty()) {
    // Made for every request: its text takes the room the last request's id gave back.
    ctx::TakeTextRoom(id);
    RandomID(id);
    // Copied into the room of a field the thread kept, where the header had none of its own.
    req.header.Del("X-Request-Id");
    req.header.AddCopy("X-Request-Id", id);
  } else {
    req.header.Set("X-Request-Id", id);
  }
  with_id_ = req.Context().WithValue(logging::kRequestIDKey, std::move(id));
  id_ = with_id_.Value(logging::kRequestIDKey);
  req.SetContext(with_id_);
  attrs_ = http::AttachAttributes(req);
  start_ = core::Now();
  path_ = req.url.path;
}

void RequestLog::Finish(std::string_view method, int status, int64_t size, bool skipped) {
  core::Duration elapsed = core::Now().Sub(start_);
  // What the routes sent, as the engine saw it before finishing the reply (its own 404
  // text is not the routes' bytes); else what went out.
  if (const auto* routed = attrs_->Value<http::ChainReply>(http::kChainReplyKey)) {
    status = routed->status;
    size = routed->size;
  }
  if (metrics_) {
    metrics_->MeasureRequestDuration(method, status, elapsed);
    metrics_->MeasureBytesSentTotal(size);
    metrics_->CountRequest(method, status);
  }
  if (skipped) return;
  if (!logger_.Enabled(logging::Level::kDebug)) return;
  std::vector<logging::Field> fields = {
      {"status", status}, {"latency", static_cast<double>(elapsed.Nanoseconds()) / 1e6},
      {"method", method}, {"path", path_},
      {"bytes", size},    {"xRequestId", *id_},
  };
  if (auto* uid = model::Lookup(*attrs_, model::kAuthenticatedUserIDKey)) fields.push_back({"userId", *uid});
  if (auto* did = model::Lookup(*attrs_, model::kAuthenticatedDomainIDKey))
    fields.push_back({"domainId", std::to_string(*did)});
  logger_.WithFields(fields).Debug("Request served");
}

namespace {

// Logs the reply rec passed on once it ended: at once, or, for one the server pulls from its
// source after the handler returned, once the server let the source go, with what it read.
void LogAtEnd(http::StatusRecorder& rec, std::shared_ptr<RequestLog> log, std::string method, bool skipped) {
  rec.AtEnd([log = std::move(log), method = std::move(method), skipped, status = rec.Status(),
             written = rec.Written()](int64_t size) { log->Finish(method, status, written ? size : -1, skipped); });
}

}  // namespace

http::Middleware LoggerWithWriter(logging::Logger logger, std::shared_ptr<metrics::HTTPMetrics> m,
                                  std::vector<std::string> skip_paths) {
  auto skip = std::make_shared<const std::unordered_set<std::string>>(skip_paths.begin(), skip_paths.end());
  return [logger, m, skip](std::shared_ptr<http::Handler> next) -> std::shared_ptr<http::Handler> {
    return http::MakeHandler(
        [logger, m, skip, next](http::ResponseWriter& w, http::Request& req) {
          RequestLog log(logger, m, req);
          // Skipped as the engine routes it: the route the path names, whatever its spelling.
          const std::string routed = http::CanonicalPath(req.url.EscapedPath());
          const bool skipped = skip->count(routed) > 0;
          http::StatusRecorder rec(w);
          // A reply the handler parked is logged when it ends, as the client got it.
          struct Parking {
            RequestLog& log;
            const http::Request& req;
            bool skipped;
          } parking{log, req, skipped};
          rec.PassParking([&parking]() -> http::StatusRecorder::Around {
            auto held = std::make_shared<RequestLog>(std::move(parking.log));
            return [held, method = parking.req.method, skipped = parking.skipped](
                       http::ResponseWriter& w, const std::function<void(http::ResponseWriter&)>& reply) {
              http::StatusRecorder rec(w);
              rec.CountPulled();
              reply(rec);
              LogAtEnd(rec, held, method, skipped);
            };
          });
          rec.CountPulled();
          next->ServeHTTP(rec, req);
          if (rec.Parked()) return;
          if (rec.PullsLater()) {
            // The reply goes on from its source once the handler returned: logged where it ends.
            return LogAtEnd(rec, std::make_shared<RequestLog>(std::move(log)), req.method, skipped);
          }
          log.Finish(req.method, rec.Status(), rec.Written() ? rec.Size() : -1, skipped);
        },
        next);
  };
}

http::Middleware RecoveryWithWriter(logging::Logger logger) {
  return [logger](std::shared_ptr<http::Handler> next) -> std::shared_ptr<http::Handler> {
    return http::MakeHandler(
        [logger, next](http::ResponseWriter& w, http::Request& req) {
          http::StatusRecorder rec(w);
          // A parked reply is recovered as the handler was; the request it names is the head
          // as it was when the handler parked.
          struct Parking {
            const logging::Logger& logger;
            const http::Request& req;
          } parking{logger, req};
          rec.PassParking([&parking]() -> http::StatusRecorder::Around {
            return [logger = parking.logger, dump = http::DumpRequestMasked(parking.req)](
                       http::ResponseWriter& w, const std::function<void(http::ResponseWriter&)>& reply) {
              http::StatusRecorder rec(w);
              auto serve = [&] { reply(rec); };
              auto failed = http::CatchAbort(std::ref(serve));
              if (!failed) return;
              logger.WithFields({{"request", dump}, {"err", failed->what}, {"stack", StackText(failed->frames)}})
                  .Error("panic recovered");
              if (!rec.Written()) rec.WriteHeader(http::StatusInternalServerError);
            };
          });
          auto serve = [&] { next->ServeHTTP(rec, req); };
          // By reference: a function over a lambda of three references would ask the heap.
          auto failed = http::CatchAbort(std::ref(serve));
          if (!failed) return;
          logger
              .WithFields({{"request", http::DumpRequestMasked(req)},
                           {"err", failed->what},
                           {"stack", StackText(failed->frames)}})
              .Error("panic recovered");
          // A reply already under way keeps its status; the client sees it cut short. A parked
          // one is the resumed handler's to give.
          if (!rec.Written() && !rec.Parked()) rec.WriteHeader(http::StatusInternalServerError);
        },
        next);
  };
}

}  // namespace local_tarvocloud::util::middleware
