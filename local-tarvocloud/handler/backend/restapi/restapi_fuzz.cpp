// Random requests through the backend API: any method, path, query, headers and body get
// exactly one reply with a status, and nothing crashes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "local-tarvocloud/handler/backend/restapi/operations.h"
#include "platform/core/panic.h"
#include "platform/http/recorder.h"
#include "platform/io/io.h"
#include "platform/openapi/httpapi/httpapi.h"
#include "platform/url/url.h"

namespace api = ::local_tarvocloud::handler::backend::restapi;

namespace {

// Every check accepts "Bearer ok", so the binders behind them run too.
openapi::TokenCheck<std::any> Check() {
  return [](std::string_view t) {
    openapi::AuthResult<std::any> r;
    if (t == "Bearer ok")
      r.principal = std::any(1);
    else
      r.err = openapi::NewAPIError(401, "refused");
    return r;
  };
}

std::shared_ptr<http::Handler> Handler() {
  static auto* a = [] {
    auto* x = new api::BackendAPI(std::string(api::DescriptionJSON));
    x->AdminTokenAuth = Check();
    x->AuthTokenAuth = Check();
    x->DomainTokenAuth = Check();
    return x;
  }();
  static auto* h = new std::shared_ptr<http::Handler>(
      openapi::httpapi::NewHandler(std::string(api::BackendAPI::kBasePath), a->Serve()));
  return *h;
}

const char* const kMethods[] = {"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS", "get", "TRACE"};
const char* const kTypes[] = {"application/json",
                              "",
                              "text/plain",
                              "application/json; charset=utf-8",
                              "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
                              "image/png",
                              ";;"};

}  // namespace

// Input: one byte of method, one of content type, one of flags, then the target (path and
// query) up to a line feed, then the body.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string method = kMethods[static_cast<uint8_t>(in[0]) % std::size(kMethods)];
  std::string type = kTypes[static_cast<uint8_t>(in[1]) % std::size(kTypes)];
  uint8_t flags = static_cast<uint8_t>(in[2]);
  in.remove_prefix(3);
  auto nl = in.find('\n');
  std::string target = "/api/v3/tvc-backend" + std::string(in.substr(0, nl));
  std::string body = nl == std::string_view::npos ? "" : std::string(in.substr(nl + 1));
  auto u = url::ParseRequestURI(target);
  if (!u.ok()) return 0;
  http::Request r;
  r.method = method;
  r.url = *u;
  r.request_uri = target;
  if (!type.empty()) r.header.Set("Content-Type", type);
  if (flags & 1) r.header.Set("Authorization", "Bearer ok");
  if (flags & 2) r.header.Set("Accept", "application/vnd.ms-excel");
  r.content_length = (flags & 4) ? -1 : static_cast<int64_t>(body.size());
  r.body = std::make_unique<io::StringReader>(body);
  http::ResponseRecorder w;
  Handler()->ServeHTTP(w, r);
  if (!w.wrote_header() && w.body.empty()) core::Panic("no reply for " + method + " " + target);
  if (w.code < 100 || w.code > 599) core::Panic("bad status");
  return 0;
}
