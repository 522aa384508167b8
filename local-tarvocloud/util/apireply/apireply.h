#pragma once
// The cloud's HTTPError answering through the OpenAPI runtime: as a handler's responder and
// from an API's error writer.
#include <memory>

#include "local-tarvocloud/util/errors.h"
#include "local-tarvocloud/util/reply.h"
#include "platform/openapi/response.h"
#include "platform/openapi/server.h"

namespace local_tarvocloud::util::apireply {

// The runtime's sink as the cloud's reply writer; with head set the body is dropped.
class SinkReplyWriter : public ReplyWriter {
 public:
  SinkReplyWriter(::openapi::ResponseSink& w, bool head) : w_(w), head_(head) {}
  void SetHeader(std::string_view name, std::string_view value) override { w_.SetHeader(name, value); }
  void WriteHeader(int status) override { w_.WriteHeader(status); }
  core::Error Write(std::string_view body) override;

 private:
  ::openapi::ResponseSink& w_;
  bool head_;
};

// A handler's error reply: the error writes its own status and body.
std::unique_ptr<::openapi::Responder> NewHTTPErrorResponder(std::shared_ptr<const HTTPError> e);

// Writes the HTTPError found in err's chain as its own reply ("Content-Type"
// "application/json"); false, and nothing written, when there is none.
bool ServeHTTPError(::openapi::ResponseSink& w, ::openapi::ServerRequest& r, const core::Error& err);

}  // namespace local_tarvocloud::util::apireply
