#pragma once
// The server side of generated APIs: what binders read of a request, what responders write,
// and the request sequence every operation object runs (authorize, check media types, bind,
// handle, reply). The HTTP server's request and response writer plug in through adapters.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.h"
#include "platform/openapi/errors.h"
#include "platform/openapi/formats.h"
#include "platform/openapi/negotiate.h"
#include "platform/openapi/response.h"
#include "platform/openapi/router.h"
#include "platform/openapi/security.h"

namespace openapi {

class ServerRequest : public CredentialSource {
 public:
  virtual ~ServerRequest() = default;
  virtual std::string_view Method() const = 0;
  // Relative to the API's base path, and the whole percent-escaped URL path.
  virtual std::string_view Path() const = 0;
  virtual std::string_view EscapedPath() const = 0;
  // Query(name) and Header(name), from CredentialSource: every value, in order; header names
  // compare without regard to case.
  // A body is there when Content-Length is above 0, or when there is no Content-Length and
  // at least one byte can be read.
  virtual bool HasBody() = 0;
  virtual core::Result<std::string> ReadBody() = 0;
};

// A reply that writes itself: status, headers and body.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void WriteResponse(ResponseSink& w, std::string_view media_type) = 0;
};

// The plain error responder: status (500 when not positive) and the message as the payload.
std::unique_ptr<Responder> NewErrorResponder(int status, std::string message);

// The route of a request as its operation sees it.
struct Route {
  RouteMatch match;
  const Registry* formats = nullptr;
  std::string reply_type;  // negotiated media type
};

// Lower-cases the first letter of a body parameter's name for its required and parse errors.
std::string BodyErrorName(std::string_view param);

// The media types an API has body readers for by default: JSON, and byte streams (read raw).
const std::vector<std::string>& DefaultReaders();

// The media-type checks of an operation before binding (see negotiate.h).
core::Error CheckRequest(ServerRequest& r, const std::vector<std::string>& consumes,
                         const std::vector<std::string>& produces, const std::vector<std::string>& readers,
                         std::string* reply_type);

}  // namespace openapi
