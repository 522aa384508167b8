/*
 * Adapts an HTTPError, which writes to the cloud's ReplyWriter, to the OpenAPI runtime's sink,
 * either as a deferred responder or at once from an error chain.
 */
#include "local-tarvocloud/util/apireply/apireply.h"

namespace local_tarvocloud::util::apireply {

core::Error SinkReplyWriter::Write(std::string_view body) {
  if (head_) return nullptr;
  auto n = w_.Write(body);
  return n.ok() ? nullptr : n.error();
}

namespace {

class HTTPErrorResponder : public ::openapi::Responder {
 public:
  explicit HTTPErrorResponder(std::shared_ptr<const HTTPError> e) : e_(std::move(e)) {}
  void WriteResponse(::openapi::ResponseSink& w, std::string_view) override {
    // This path has no request to ask for its method, so the body is passed on.
    SinkReplyWriter rw(w, false);
    e_->WriteResponse(rw);
  }

 private:
  std::shared_ptr<const HTTPError> e_;
};

}  // namespace

std::unique_ptr<::openapi::Responder> NewHTTPErrorResponder(std::shared_ptr<const HTTPError> e) {
  return std::make_unique<HTTPErrorResponder>(std::move(e));
}

bool ServeHTTPError(::openapi::ResponseSink& w, ::openapi::ServerRequest& r, const core::Error& err) {
  const auto* he = core::errors::As<HTTPError>(err);
  if (!he) return false;
  // Set before WriteResponse, since headers must precede the status and body.
  w.SetHeader("Content-Type", "application/json");
  SinkReplyWriter rw(w, r.Method() == "HEAD");
  he->WriteResponse(rw);
  return true;
}

}  // namespace local_tarvocloud::util::apireply
