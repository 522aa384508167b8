#pragma once
// The server side of generated APIs: what binders read of a request, what responders write,
// and the request sequence every operation object runs (authorize, check media types, bind,
// handle, reply). The HTTP server's request and response writer plug in through adapters.
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.h"
#include "platform/ctx/ctx.h"
#include "platform/io/io.h"
#include "platform/openapi/errors.h"
#include "platform/openapi/formats.h"
#include "platform/openapi/negotiate.h"
#include "platform/openapi/response.h"
#include "platform/openapi/router.h"
#include "platform/openapi/security.h"

namespace http {
class Request;
}

namespace openapi {

class ServerRequest : public CredentialSource {
 public:
  virtual ~ServerRequest() = default;
  virtual std::string_view Method() const = 0;
  // Relative to the API's base path, and the whole percent-escaped URL path.
  virtual std::string_view Path() const = 0;
  virtual std::string_view EscapedPath() const = 0;
  // The request's context (deadline, cancellation, request-scoped values); the background
  // context when the request brings none.
  virtual const ctx::Context& Context() const;
  // The HTTP request underneath, for the few handlers that read what an API does not describe
  // (the peer's address, a plain HTTP handler answering the route); null when there is none.
  virtual http::Request* Underlying() { return nullptr; }
  // Query(name) and Header(name), from CredentialSource: every value, in order; header names
  // compare without regard to case.
  // A body is there when Content-Length is above 0, or when there is no Content-Length and
  // at least one byte can be read.
  virtual bool HasBody() = 0;
  virtual core::Result<std::string> ReadBody() = 0;
  // The body as an unread stream (byte-stream parameters), owned by the request; null when
  // the request cannot offer one.
  virtual io::Reader* BodyStream() { return nullptr; }
  // The declared Content-Length, -1 when none was sent (a chunked body).
  virtual int64_t ContentLength() const { return -1; }
  // Bodies longer than limit bytes fail to read (ReadBody, BodyStream) with BodyTooLarge();
  // 0 sets no limit.
  virtual void SetBodyLimit(int64_t limit) { (void)limit; }
  // A read of the body has run past the limit.
  virtual bool BodyOverLimit() const { return false; }
};

// What an operation makes of a request's body, known from its route alone: the cap it checks
// (CheckBodySize; 0: none) and whether it reads the body as it comes rather than whole.
struct BodyRule {
  int64_t limit = 0;
  bool streams = false;
};

// 413 "request body too large".
core::Error BodyTooLarge();
// 503 "Service Unavailable": a body read whole that the process's body budget has no room
// for (http::BodyBudget), refused before it is read when its length is declared.
core::Error BodyBudgetRefused();
// A declared length over limit (above 0) is refused at once; a body of unknown length is
// held to the limit as it is read.
core::Error CheckBodySize(ServerRequest& r, int64_t limit);

// A consumer or producer as an API object registers it for a media type. The generated code
// reads and writes bodies itself; a codec admits its media type, and a stub refuses every use
// with its failure.
class MediaCodec {
 public:
  explicit MediaCodec(std::string name, core::Error refusal = nullptr)
      : name_(std::move(name)), refusal_(std::move(refusal)) {}
  const std::string& Name() const { return name_; }
  const core::Error& Refusal() const { return refusal_; }

 private:
  std::string name_;
  core::Error refusal_;
};
using MediaCodecPtr = std::shared_ptr<const MediaCodec>;
using MediaCodecs = std::map<std::string, MediaCodecPtr>;

// A byte-stream reply: copied to the client piece by piece, never held whole. A size of 0 or
// more goes out as Content-Length.
struct Stream {
  std::unique_ptr<io::Reader> reader;
  int64_t size = -1;
};

// Copies the stream to the reply; a failure on either side is returned.
core::Error CopyStream(ResponseSink& w, io::Reader& r);
// Sends the stream as the reply's body: handed to the sink to be pulled as the client takes it
// where the sink can (ResponseSink::PullFrom), else copied (CopyStream). The reader is gone
// either way once this returns.
core::Error SendStream(ResponseSink& w, Stream& s);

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

// How an API chooses and checks media types beyond the body checks every API makes.
struct MediaRules {
  // A request without a body whose "Accept" admits none of the produced types is refused
  // (406); when false, such a request passes unchecked.
  bool check_accept_without_body = true;
  // When true the reply type is chosen after the checks among the produced types other
  // than JSON, then JSON, falling back to the first of them when "Accept" admits none.
  bool offer_json_last = false;
};

// The media-type checks of an operation before binding (see negotiate.h). An operation
// that declares no consumed types refuses no body type (415); it has no reader for any.
core::Error CheckRequest(ServerRequest& r, const std::vector<std::string>& consumes,
                         const std::vector<std::string>& produces, const std::vector<std::string>& readers,
                         std::string* reply_type, const MediaRules& rules = {});

}  // namespace openapi
