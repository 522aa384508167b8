#include "local-tarvocloud/util/middleware/middleware.h"

#include <fmt/format.h>

#include <fstream>
#include <unordered_set>

#include "local-tarvocloud/util/general.h"
#include "platform/core/strings.h"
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

http::HandlerFn LoggerWithWriter(logging::Logger logger, std::shared_ptr<metrics::HTTPMetrics> m,
                                 std::vector<std::string> skip_paths) {
  auto skip = std::make_shared<const std::unordered_set<std::string>>(skip_paths.begin(), skip_paths.end());
  return [logger, m, skip](http::Context& c) {
    auto& req = c.Request();
    std::string id = req.header.Get("X-Request-Id");
    if (id.empty()) id = RandomID();
    c.Set(std::string(XRequestIDKey), id);
    req.header.Set("X-Request-Id", id);
    core::Time start = core::Now();
    std::string path = req.url.path;

    c.Next();

    core::Duration elapsed = core::Now().Sub(start);
    int status = c.Writer().Status();
    int size = c.Writer().Size();
    if (m) {
      m->MeasureRequestDuration(req.method, status, elapsed);
      m->MeasureBytesSentTotal(size);
      m->CountRequest(req.method, status);
    }
    if (skip->count(path)) return;
    if (!logger.Enabled(logging::Level::kDebug)) return;
    std::vector<logging::Field> fields = {
        {"status", status},     {"latency", static_cast<double>(elapsed.Nanoseconds()) / 1e6},
        {"method", req.method}, {"path", path},
        {"bytes", size},        {"xRequestId", id},
    };
    if (auto* uid = c.Value<int64_t>(AuthenticatedUserIDKey)) fields.push_back({"userId", *uid});
    if (auto* did = c.Value<int64_t>(AuthenticatedDomainIDKey)) fields.push_back({"domainId", std::to_string(*did)});
    logger.WithFields(fields).Debug("Request served");
  };
}

http::HandlerFn RecoveryWithWriter(logging::Logger logger) {
  return [logger](http::Context& c) {
    auto failed = http::CatchAbort([&] { c.Next(); });
    if (!failed) return;
    logger
        .WithFields({{"request", http::DumpRequestMasked(c.Request())},
                     {"err", failed->what},
                     {"stack", StackText(failed->frames)}})
        .Error("panic recovered");
    if (!c.Writer().Written()) {
      c.AbortWithStatus(http::StatusInternalServerError);
    } else {
      c.Abort();
    }
  };
}

}  // namespace local_tarvocloud::util::middleware
