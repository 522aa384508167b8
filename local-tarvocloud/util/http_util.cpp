/*
 * Sends outgoing HTTP requests and turns their replies into text, decoded values or errors.
 * Requests go through a client's Do, and the reply then passes to GetBodyRaw, which ignores the
 * status, or stays in DoHTTPWithDecoder, which checks it first. Both close the reply on every way
 * out. The rest writes raw HTTP text, finds a client's address and passes single booleans between
 * threads under a mutex.
 */
#include "local-tarvocloud/util/http_util.h"

#include <fmt/format.h>

#include "local-tarvocloud/util/general.h"
#include "platform/core/mutex.h"
#include "platform/core/strings.h"
#include "platform/http/clientaddr.h"

namespace local_tarvocloud::util {

namespace {

// Counts bytes: a body of 1024 stays whole, one of 1025 becomes its first 1024 and "...". A cut
// may fall inside a UTF-8 character.
std::string Truncated(std::string_view body) {
  std::string out(body.substr(0, kMaxErrorBody));
  if (body.size() > kMaxErrorBody) out.append("...");
  return out;
}

}  // namespace

http::Client& NoRedirectHTTPClient() {
  // Built at the first call and shared by all callers until the process ends; C++ makes this first
  // construction thread-safe.
  static http::Client c({.timeout = 20 * core::Second, .follow_redirects = false});
  return c;
}

http::Client& RedirectHTTPClient() {
  static http::Client c({.timeout = 20 * core::Second, .follow_redirects = true});
  return c;
}

std::shared_ptr<http::Client> GetHTTPClientWithTimeOut(core::Duration limit) {
  // A reply may rightly take the whole limit to start: no shorter silence ends it.
  return std::make_shared<http::Client>(
      http::ClientOptions{.timeout = limit, .idle_timeout = limit, .follow_redirects = false});
}

core::Result<std::unique_ptr<http::Response>> DoHTTPWithClient(http::Client& client, http::Request& req) {
  return client.Do(req);
}

core::Result<std::string> DoHTTPBytesWithRedirectClient(http::Request& req) {
  return GetBodyRaw(RedirectHTTPClient().Do(req));
}

core::Error DoHTTPWithDecoder(http::Client& client, http::Request& req,
                              const std::function<core::Error(std::string_view)>* decode) {
  auto resp = client.Do(req);
  // No reply means no status, so this form of the message has none.
  if (!resp.ok()) return core::Errorf("error: '%s'", resp.error().Message());
  auto& r = **resp;
  core::ScopeExit close([&] { r.Close(); });
  // 3xx counts as success, as a client that doesn't follow redirects returns such replies. Their
  // body still goes to decode.
  if (r.status_code < 200 || r.status_code > 399) {
    auto body = io::ReadAll(*r.body);
    // The first slot of the message holds only a failure to read the body, so it is normally
    // empty: "error: '', status: 404. errorBody: 'not here'".
    std::string read_err = body.ok() ? "" : body.error().Message();
    return core::Errorf("error: '%s', status: %d. errorBody: '%s'", read_err, r.status_code,
                        Truncated(body.ok() ? *body : ""));
  }
  // Without a decoder the status alone decides, and the body is left unread.
  if (!decode) return nullptr;
  auto body = io::ReadAll(*r.body);
  core::Error err = body.ok() ? (*decode)(*body) : body.error();
  if (err) return core::Errorf("error: '%s', status: %d", err.Message(), r.status_code);
  return nullptr;
}

core::Result<std::string> GetBodyRaw(core::Result<std::unique_ptr<http::Response>> resp) {
  // The error is passed on unchanged, without the wrapping DoHTTPWithDecoder adds.
  if (!resp.ok()) return resp.error();
  auto& r = **resp;
  core::ScopeExit close([&] { r.Close(); });
  return io::ReadAll(*r.body);
}

std::string WriteReq(const http::Request& req) {
  std::string out = req.method + " " + req.url.RequestURI() + " HTTP/1.1\r\n";
  for (const auto& [k, vs] : req.header.map()) {
    // A header can be present with no values, and vs[0] below needs one.
    if (vs.empty()) continue;
    out += k + ": " + vs[0] + "\r\n";
  }
  out += "\r\n";
  return out;
}

std::string WriteResp(int status, std::string_view body) {
  return fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/html; charset=UTF-8\r\nContent-Length: {}\r\n\r\n{}", status,
                     http::StatusText(status), body.size(), body);
}

std::string GetClientIPByRequest(const http::Request* req) {
  if (!req) return "";
  return http::ClientAddress(*req, TrustedProxies());
}

bool BoolChan::TrySend(bool v) {
  core::MutexLock lk(mu_);
  // A full channel refuses the new value at once and keeps the old one.
  if (v_) return false;
  v_ = v;
  cv_.notify_all();
  return true;
}

std::optional<bool> BoolChan::TryReceive() {
  core::MutexLock lk(mu_);
  auto v = v_;
  v_.reset();
  return v;
}

std::optional<bool> BoolChan::Receive(core::Duration d) {
  core::MutexLock lk(mu_);
  // The lock is released during the wait, so TrySend can get in. The condition is checked again
  // after each wake-up, as another receiver may have taken the value. On timeout v_ is still empty
  // and the caller gets no value, which differs from a received false.
  cv_.wait_for(lk, std::chrono::nanoseconds(d.Nanoseconds()), [&]() TC_REQUIRES(mu_) { return v_.has_value(); });
  auto v = v_;
  v_.reset();
  return v;
}

}  // namespace local_tarvocloud::util
