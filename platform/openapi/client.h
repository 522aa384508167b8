#pragma once
// The client side of generated APIs: an operation descriptor submitted to a transport, which
// builds the request (running the operation's request writer, then the authentication
// writer), sends it and hands the reply to the operation's reader. The HTTP client plugs in
// as one ClientTransport implementation.
#include <any>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/fmt.h"
#include "platform/core/result.h"
#include "platform/core/time.h"
#include "platform/ctx/ctx.h"
#include "platform/io/io.h"
#include "platform/openapi/formats.h"

namespace openapi {

// Parameters default to this bound of the whole call.
inline constexpr core::Duration kDefaultClientTimeout = 30 * core::Second;

// The request being built.
class ClientRequest {
 public:
  virtual ~ClientRequest() = default;
  virtual core::Error SetTimeout(core::Duration d) = 0;
  virtual core::Error SetPathParam(std::string_view name, std::string value) = 0;
  virtual core::Error SetQueryParam(std::string_view name, std::vector<std::string> values) = 0;
  virtual core::Error SetHeaderParam(std::string_view name, std::vector<std::string> values) = 0;
  // An encoded body (JSON for records, lists and texts; the bytes of a stream).
  virtual core::Error SetBody(std::string body) = 0;
  // A byte stream sent unchanged, as it is read; the caller keeps it alive for the call.
  virtual core::Error SetBodyStream(io::Reader* body) = 0;
};

class RequestWriter {
 public:
  virtual ~RequestWriter() = default;
  virtual core::Error WriteToRequest(ClientRequest& req, const Registry& formats) const = 0;
};

// Authentication for one call (an API key, a bearer token).
class AuthInfoWriter {
 public:
  virtual ~AuthInfoWriter() = default;
  virtual core::Error AuthenticateRequest(ClientRequest& req, const Registry& formats) const = 0;
};

class ClientResponse {
 public:
  virtual ~ClientResponse() = default;
  virtual int Code() const = 0;
  virtual std::string Message() const = 0;  // status text
  virtual std::string GetHeader(std::string_view name) const = 0;
  // The whole body, read on first use.
  virtual std::string_view Body() const = 0;
  // The body as it arrives, for readers that copy it on; unread by Body() before.
  virtual io::Reader& BodyStream() const = 0;
};

// Decodes a reply body of one media type into a target; the generated readers use it through
// the typed helpers of the JSON package. An empty body is the distinct end-of-input case.
class Consumer {
 public:
  virtual ~Consumer() = default;
  virtual std::string_view MediaType() const = 0;
};

class ResponseReader {
 public:
  virtual ~ResponseReader() = default;
  // The success response as the result, or a typed error response / decoding failure / APIError.
  virtual core::Result<std::any> ReadResponse(const ClientResponse& resp, const Consumer& consumer) = 0;
};

struct ClientOperation {
  std::string id;  // the description's operation id
  std::string method;
  std::string path;  // pattern relative to the base path, "{name}" placeholders
  std::vector<std::string> produces{"application/json"};
  std::vector<std::string> consumes{"application/json"};
  std::vector<std::string> schemes{"http"};
  const RequestWriter* params = nullptr;
  ResponseReader* reader = nullptr;
  const AuthInfoWriter* auth = nullptr;
  const ctx::Context* context = nullptr;  // when set, the call runs under it instead of the timeout
  std::any http_client;                   // a per-call HTTP client, when set
  // Content-Type names the first consumed type also when no body is sent (APIs whose
  // servers refuse writing methods without one).
  bool content_type_always = false;
};

class ClientTransport {
 public:
  virtual ~ClientTransport() = default;
  virtual core::Result<std::any> Submit(const ClientOperation& op) = 0;
  // The writer applied to calls that bring none (a bearer token of the whole client).
  virtual void SetDefaultAuthentication(std::shared_ptr<const AuthInfoWriter>) {}
};

// The reply to an undeclared status: "%s (status %d): %+v " with "unknown error".
class ClientAPIError : public core::ErrorBase {
 public:
  ClientAPIError(std::string op, int code, std::string response_text)
      : op_(std::move(op)), code_(code), response_(std::move(response_text)) {}
  std::string Message() const override { return core::Sprintf("%s (status %d): %s ", op_, code_, response_); }
  int Code() const { return code_; }
  const std::string& OperationName() const { return op_; }

 private:
  std::string op_;
  int code_;
  std::string response_;
};

// The text of a result of an unexpected type, as the generated client methods return it.
inline core::Error UnexpectedSuccess(std::string_view op_id, std::string_view type_name) {
  return core::Errorf(
      "unexpected success response for %s: API contract not enforced by server. Client expected to get an error, but "
      "got: %s",
      op_id, type_name);
}

}  // namespace openapi
