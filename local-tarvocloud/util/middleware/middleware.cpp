#include "local-tarvocloud/util/middleware/middleware.h"

#include <fmt/format.h>

#include <fstream>
#include <unordered_set>

#include "local-tarvocloud/util/general.h"
#include "platform/core/strings.h"
#include "platform/stack/stack.h"

namespace local_tarvocloud::util::middleware {

namespace {

constexpr std::string_view kMask = "***";

bool SecretParam(std::string_view key) {
  static const std::unordered_set<std::string> keys = {"authtoken",     "uploadersign", "sign",         "signature",
                                                       "token",         "accesstoken",  "access_token", "refreshtoken",
                                                       "refresh_token", "password",     "secret"};
  return keys.count(core::strings::ToLower(key)) > 0;
}

bool SecretHeader(std::string_view key) {
  return key == "Authorization" || key == "Proxy-Authorization" || key == "Cookie";
}

}  // namespace

std::string MaskQuery(std::string_view target) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::string(target);
  std::string out(target.substr(0, q + 1));
  std::string_view query = target.substr(q + 1);
  bool first = true;
  while (true) {
    auto amp = query.find('&');
    std::string_view kv = query.substr(0, amp);
    if (!first) out.push_back('&');
    first = false;
    auto eq = kv.find('=');
    std::string_view key = kv.substr(0, eq);
    auto plain = url::QueryUnescape(key);
    if (eq != std::string_view::npos && SecretParam(plain.ok() ? std::string_view(*plain) : key)) {
      out.append(key);
      out.push_back('=');
      out.append(kMask);
    } else {
      out.append(kv);
    }
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  return out;
}

std::string DumpRequestMasked(const http::Request& r) {
  std::string target = r.request_uri.empty() ? r.url.RequestURI() : r.request_uri;
  std::string out = r.method + " " + MaskQuery(target) + " " + (r.proto.empty() ? "HTTP/1.1" : r.proto) + "\r\n";
  std::string host = r.host.empty() ? r.url.host : r.host;
  if (!host.empty()) out += "Host: " + host + "\r\n";
  for (const auto& [k, vs] : r.header.map()) {
    if (k == "Host") continue;
    for (const auto& v : vs) out += k + ": " + (SecretHeader(k) ? std::string(kMask) : v) + "\r\n";
  }
  out += "\r\n";
  return out;
}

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
    std::string what;
    std::vector<void*> frames;
    try {
      c.Next();
      return;
    } catch (const core::PanicError& e) {
      what = e.what();
      frames = e.frames;
    } catch (const std::exception& e) {
      what = e.what();
      frames = stack::Callers();
    } catch (...) {
      what = "unknown exception";
      frames = stack::Callers();
    }
    logger.WithFields({{"request", DumpRequestMasked(c.Request())}, {"err", what}, {"stack", StackText(frames)}})
        .Error("panic recovered");
    if (!c.Writer().Written()) {
      c.AbortWithStatus(http::StatusInternalServerError);
    } else {
      c.Abort();
    }
  };
}

}  // namespace local_tarvocloud::util::middleware
