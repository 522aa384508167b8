/*
 * Vets a request before it is handled and writes error and byte-stream replies. CheckBodySize
 * refuses a declared length over the cap and otherwise leaves the cap with the request, so it has
 * to run before the body is read. CheckRequest compares the request's media types with what the
 * operation consumes and produces, and may store the reply type. Checks report through
 * core::Error, where null means go on. The background context and the reader list are built on
 * first use and never freed, so references to them stay valid until the process ends.
 */
#include "platform/openapi/server.h"

#include <memory>

#include "platform/json/json.h"

namespace openapi {

namespace {
class ErrorResponder : public Responder {
 public:
  ErrorResponder(int status, std::string message) : status_(status), message_(std::move(message)) {}
  // Through the reply's writer: with JSON the message is a JSON text and a line feed.
  void WriteResponse(ResponseSink& w, std::string_view media_type) override {
    // The status goes out before the payload, so a failed write can no longer change it and its
    // result is dropped.
    w.WriteHeader(status_ > 0 ? status_ : 500);
    bool as_json = media_type.empty() || media_type == "application/json";
    if (!as_json) {
      (void)w.Write(message_);
      return;
    }
    json::EncodeOptions opts;
    opts.escape_html = false;
    // A message that cannot be encoded is sent as it stands.
    auto enc = json::Encode(message_, opts);
    (void)w.Write(enc.ok() ? *enc : message_);
  }

 private:
  int status_;
  std::string message_;
};
}  // namespace

const ctx::Context& ServerRequest::Context() const {
  static const ctx::Context* background = new ctx::Context();
  return *background;
}

std::unique_ptr<Responder> NewErrorResponder(int status, std::string message) {
  return std::make_unique<ErrorResponder>(status, std::move(message));
}

core::Error BodyTooLarge() {
  static const core::Error* e = new core::Error(NewAPIError(413, "request body too large"));
  return *e;
}

core::Error BodyBudgetRefused() {
  static const core::Error* e = new core::Error(NewAPIError(503, "Service Unavailable"));
  return *e;
}

core::Error CheckBodySize(ServerRequest& r, int64_t limit) {
  if (limit <= 0) return nullptr;
  if (r.ContentLength() > limit) return BodyTooLarge();
  // With a limit of 10, a declared 11 was refused above; 10, or an unknown length (-1), gets here.
  r.SetBodyLimit(limit);
  return nullptr;
}

std::string BodyErrorName(std::string_view param) {
  std::string s(param);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] + 32);
  return s;
}

const std::vector<std::string>& DefaultReaders() {
  static const std::vector<std::string>* readers =
      new std::vector<std::string>{"application/json", "application/octet-stream", "image/*",
                                   "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"};
  return *readers;
}

core::Result<int64_t> ResponseSink::ReadFrom(io::Reader& r) { return io::CopyInto(*this, r); }

core::Error CopyStream(ResponseSink& w, io::Reader& r) {
  auto n = w.ReadFrom(r);
  return n.ok() ? nullptr : n.error();
}

core::Error SendStream(ResponseSink& w, Stream& s) {
  // A stream without a reader counts as sent, with nothing written.
  if (!s.reader || w.PullFrom(s.reader, s.size)) return nullptr;
  auto e = CopyStream(w, *s.reader);
  s.reader.reset();
  return e;
}

core::Error CheckRequest(ServerRequest& r, const std::vector<std::string>& consumes,
                         const std::vector<std::string>& produces, const std::vector<std::string>& readers,
                         std::string* reply_type, const MediaRules& rules) {
  RequestShape shape;
  shape.has_body = r.HasBody();
  auto ct = r.Header("Content-Type");
  std::string ct_text = ct.empty() ? "" : ct.front();
  shape.has_content_type = !ct.empty();
  shape.content_type = ct_text;
  auto accept = r.Header("Accept");
  std::string accept_text;
  // Repeated headers become one list: "text/html" and "text/csv" give "text/html,text/csv".
  for (const auto& a : accept) accept_text += (accept_text.empty() ? "" : ",") + a;
  shape.has_accept = !accept.empty();
  shape.accept = accept_text;
  if (shape.has_body || rules.check_accept_without_body) {
    if (auto e = CheckMediaTypes(shape, consumes, produces, readers, reply_type)) return e;
  }
  // Without this rule reply_type keeps what CheckMediaTypes left in it, or the caller's value when
  // that check was skipped.
  if (!rules.offer_json_last) return nullptr;
  std::vector<std::string> offers;
  for (const auto& p : produces)
    if (p != "application/json") offers.push_back(p);
  // JSON is offered even when produces lacks it, so offers is never empty and front() below is
  // valid. JSON and "text/csv" produced gives the order "text/csv", JSON, with "text/csv" as the
  // fallback.
  offers.emplace_back("application/json");
  std::string chosen = NegotiateContentType(accept_text, offers);
  if (reply_type) *reply_type = chosen.empty() ? offers.front() : chosen;
  return nullptr;
}

}  // namespace openapi
