#pragma once
// The HTTP operations that callers of outside services and the tunnel share.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/core/core.h"
#include "platform/core/mutex.h"
#include "platform/http/client.h"
#include "platform/http/recorder.h"
#include "platform/json/json.h"

namespace local_tarvocloud::util {

// 20 seconds, redirects never followed (a 3xx reply comes back as the result).
http::Client& NoRedirectHTTPClient();
// 20 seconds, redirects followed (at most 10 in a row).
http::Client& RedirectHTTPClient();
// A client with the time limit that never follows redirects.
std::shared_ptr<http::Client> GetHTTPClientWithTimeOut(core::Duration limit);

core::Result<std::unique_ptr<http::Response>> DoHTTPWithClient(http::Client& client, http::Request& req);
// The whole body whatever the status, through RedirectHTTPClient.
core::Result<std::string> DoHTTPBytesWithRedirectClient(http::Request& req);

// Remote reply bodies quoted in error texts are cut to this many bytes.
inline constexpr size_t kMaxErrorBody = 1024;

// Runs the request; a status outside 200..399 fails with
// "error: '%s', status: %d. errorBody: '%s'"; a reply is decoded by decode when given.
core::Error DoHTTPWithDecoder(http::Client& client, http::Request& req,
                              const std::function<core::Error(std::string_view)>* decode);

template <class T>
core::Error DoHTTPJsonWithClient(http::Client& client, http::Request& req, T* target) {
  if (!target) return DoHTTPWithDecoder(client, req, nullptr);
  std::function<core::Error(std::string_view)> decode = [target](std::string_view b) {
    return json::Unmarshal(b, *target);
  };
  return DoHTTPWithDecoder(client, req, &decode);
}
inline core::Error DoHTTPJsonWithClient(http::Client& client, http::Request& req) {
  return DoHTTPWithDecoder(client, req, nullptr);
}

// Closes the body; the error when there is one, else the whole body.
core::Result<std::string> GetBodyRaw(core::Result<std::unique_ptr<http::Response>> resp);
template <class T>
core::Error UnmarshalBody(std::unique_ptr<http::Response> resp, T& target) {
  auto body = GetBodyRaw(std::move(resp));
  if (!body.ok()) return body.error();
  return json::Unmarshal(*body, target);
}

// The raw HTTP/1.1 head of a request (first value of each header, no body).
std::string WriteReq(const http::Request& req);
// A complete raw reply with a text/html body.
std::string WriteResp(int status, std::string_view body);
// The client's address as GetClientIP gives it; "" without a request.
std::string GetClientIPByRequest(const http::Request* req);

// A channel of booleans with room for one value.
class BoolChan {
 public:
  bool TrySend(bool v);
  std::optional<bool> TryReceive();
  // Waits up to d for a value.
  std::optional<bool> Receive(core::Duration d);

 private:
  core::Mutex mu_;
  std::condition_variable cv_;
  std::optional<bool> v_ TC_GUARDED_BY(mu_);
};

// An in-memory reply recorder that also offers close notification (never signalled
// by the tunnel, so proxies waiting for the client to leave run to their end).
class CloseNotifyingRecorder : public http::ResponseRecorder {
 public:
  CloseNotifyingRecorder() : closed(std::make_shared<BoolChan>()) {}
  std::shared_ptr<BoolChan> CloseNotify() const { return closed; }
  std::shared_ptr<BoolChan> closed;
};

}  // namespace local_tarvocloud::util
