#include "platform/http/reverse_proxy.h"

#include "platform/core/strings.h"
#include "platform/log/log.h"

namespace http {

namespace {

constexpr const char* kHopHeaders[] = {
    "Connection", "Proxy-Connection",  "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization", "Te",
    "Trailer",    "Transfer-Encoding", "Upgrade"};

// Reads the incoming body without taking it from the request.
class BorrowedBody : public io::Reader {
 public:
  explicit BorrowedBody(io::Reader& r) : r_(r) {}
  core::Result<size_t> Read(char* p, size_t n) override { return r_.Read(p, n); }

 private:
  io::Reader& r_;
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

}  // namespace

void RemoveHopHeaders(Header& h) {
  if (const auto* named = h.Values("Connection")) {
    std::vector<std::string> names;
    for (const auto& v : *named)
      for (auto& part : core::strings::Split(v, ","))
        if (auto n = core::strings::TrimSpace(part); !n.empty()) names.emplace_back(n);
    for (const auto& n : names) h.Del(n);
  }
  for (const char* n : kHopHeaders) h.Del(n);
}

void ReverseProxy::ServeHTTP(ResponseWriter& w, Request& r) {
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

  Request out;
  out.SetContext(r.Context());
  out.method = r.method;
  out.url = r.url;
  out.header = r.header;
  out.host = r.host;
  out.remote_addr = r.remote_addr;
  out.content_length = r.content_length;
  if (r.body && r.content_length != 0) out.body = std::make_unique<BorrowedBody>(*r.body);
  if (Director) Director(out);
  RemoveHopHeaders(out.header);
  // The transport frames the body itself.
  out.header.Del("Content-Length");
  if (auto ip = ClientIP(r.remote_addr); !ip.empty()) {
    std::string prior;
    if (const auto* vs = out.header.Values("X-Forwarded-For"))
      prior = core::strings::Join(std::vector<std::string>(vs->begin(), vs->end()), ", ");
    out.header.Set("X-Forwarded-For", prior.empty() ? ip : prior + ", " + ip);
  }

  if (!Transport) {
    fail(core::errors::New("no transport"));
    return;
  }
  auto resp = Transport(out);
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
  w.WriteHeader(res.status_code);

  bool flush = (FlushInterval < core::Duration{} || StreamsAtOnce(res)) && w.CanFlush();
  if (flush) w.Flush();
  std::string buf(32 * 1024, '\0');
  for (;;) {
    auto n = res.body->Read(buf.data(), buf.size());
    if (!n.ok()) {
      log(core::Sprintf("httputil: ReverseProxy read error during body copy: %v", n.error()));
      res.Close();
      return;
    }
    if (*n == 0) break;
    if (!w.Write(std::string_view(buf.data(), *n)).ok()) {
      res.Close();
      return;
    }
    if (flush) w.Flush();
  }
}

}  // namespace http
