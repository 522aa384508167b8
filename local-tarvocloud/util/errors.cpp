/*
 * Turns failures into HTTP replies: errors are built with a key, a description and a status,
 * converted to an HTTPError for the request, then logged and written as JSON. The converters
 * replace a server fault's text with a fixed key and log the original. Both error types encode
 * through one helper, which lets one be nested inside the other. Request ids and stacks stay on
 * the HTTPError and are left out of its JSON body.
 */
#include "local-tarvocloud/util/errors.h"

#include "local-tarvocloud/util/logs.h"
#include "local-tarvocloud/util/public_error.h"
#include "platform/core/panic.h"
#include "platform/log/log.h"

namespace local_tarvocloud::util {

const core::Error ErrNotAuthenticated = core::errors::New("not.authenticated");
const core::Error ErrUnknownField = core::errors::New("unknown.field");
const core::Error ErrInternalServerError = core::errors::New("internal.server.error");

namespace {
std::string EncodeCompact(const auto& v, bool escape_html) {
  auto r = json::Encode(v, json::EncodeOptions{.escape_html = escape_html});
  if (!r.ok()) core::Panic("encoding an error reply: " + r.error().Message());
  std::string s = std::move(*r);
  // Drops one trailing line break so the text can be nested under another error's inner;
  // JSONProducer adds its own at the end.
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// The stack an error was made with, if it carries one.
std::string StackOf(const core::Error& err) {
  // Looks at the outermost error only: one wrapped inside another error yields an empty stack, and
  // NewHTTPError then captures a fresh one.
  if (const auto* e = dynamic_cast<const Error*>(err.get())) return e->StackTrace;
  if (const auto* h = dynamic_cast<const HTTPError*>(err.get())) return h->Stacktrace;
  return "";
}

std::string RequestID(const ctx::Context* c) {
  if (!c) return "";
  const std::string* id = c->Value(logging::kRequestIDKey);
  return id ? *id : "";
}

struct HTTPErrorBody {
  std::string description;
  std::string key;
  json::RawMessage inner;
  std::map<std::string, std::string> values;
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("description", &HTTPErrorBody::description), dyn::F("key", &HTTPErrorBody::key),
                           dyn::F("inner", &HTTPErrorBody::inner),
                           dyn::F("values", &HTTPErrorBody::values, dyn::kOmitEmpty));
  }
};
}  // namespace

Error& Error::AddParam(std::string key, json::Value value) {
  // Emplacing again would discard parameters added earlier; a repeated name keeps its last value.
  if (!Params) Params.emplace();
  (*Params)[std::move(key)] = std::move(value);
  return *this;
}

std::string Error::ErrorJSON(bool escape_html) const { return EncodeCompact(*this, escape_html); }

const Error* AsAppError(const core::Error& err) { return dynamic_cast<const Error*>(err.get()); }

ErrorPtr NewValidationError(std::string_view field, std::string description, const core::Error& err) {
  // Only the text of err is kept, not err itself: field "name" with the cause "T" gives the key
  // "name.T".
  return std::make_shared<Error>(std::string(field) + "." + err.Message(), std::move(description), 400);
}

ErrorPtr NewStatusUnauthorizedError(std::string description, std::optional<std::string> key) {
  return std::make_shared<Error>(key ? *key : ErrNotAuthenticated.Message(), std::move(description), 401);
}

ErrorPtr NewNotAuthenticatedError() {
  return std::make_shared<Error>(ErrNotAuthenticated.Message(), ErrNotAuthenticated.Message(), 403);
}

core::Error NewServerError(const core::Error& err) {
  if (!err) return nullptr;
  auto e = std::make_shared<Error>(err.Message(), std::string(kServerErrorDescription), 500);
  e->StackTrace = CurrentStack();
  return AsError(std::move(e));
}

std::string HTTPError::ErrorJSON(bool escape_html) const {
  HTTPErrorBody b{Description, Key, {}, Values};
  if (Inner) {
    // An error without a JSON form of its own has no fields to write.
    const auto* j = dynamic_cast<const JSONFormError*>(Inner.get());
    b.inner = json::RawMessage(j ? j->ErrorJSON(escape_html) : "{}");
  }
  return EncodeCompact(b, escape_html);
}

core::Error JSONProducer(ReplyWriter& w, const HTTPError& e) { return w.Write(e.ErrorJSON(false) + "\n"); }

void HTTPError::WriteResponse(ReplyWriter& w, const Producer& producer) const {
  // Logged before the status and body are sent, so the entry exists even when the producer fails
  // below.
  StdoutLogger().WithFields({{"requestID", RequestId}, {"error", Key}}).Error("error occurred while serving request");
  w.WriteHeader(Code > 0 ? Code : 500);
  core::Error err = producer ? producer(w, *this) : JSONProducer(w, *this);
  // The status is already sent by now, so the failure cannot become a different reply.
  if (err) core::Panic(err.Message());
}

HTTPErrorPtr NewHTTPError(const ctx::Context* c, int code, std::string key, std::string description,
                          core::Error inner) {
  auto e = std::make_shared<HTTPError>();
  e->Code = code;
  e->Key = std::move(key);
  e->Description = std::move(description);
  e->RequestId = RequestID(c);
  if (inner) {
    // Has to come before the move below, after which inner can no longer be relied on.
    e->Stacktrace = StackOf(inner);
    e->Inner = std::move(inner);
  }
  // Reached with no inner error, or with one that carries no stack, such as an Error built
  // directly.
  if (e->Stacktrace.empty()) e->Stacktrace = CurrentStack();
  return e;
}

namespace {

// A failure NewServerError wrapped is a fault whose text (a store's, a library's) is for the
// log; the client of the described servers gets a fixed key in its place.
HTTPErrorPtr Fault(const ctx::Context* c, const core::Error& err, std::string description) {
  StdoutLogger().WithFields({{"requestID", RequestID(c)}, {"error", err.Message()}}).Error("internal server error");
  // No inner error is passed, so inner is written as null and the fault's text stays in the log.
  return NewHTTPError(c, 500, "internal server error", std::move(description));
}

}  // namespace

HTTPErrorPtr ConvertErrorToResponse(const ctx::Context* c, const core::Error& err) {
  if (const Error* e = AsAppError(err)) {
    // Tested first, because the line below would copy the fault's text into the key. A 500 Error
    // with a chosen key goes on to that line.
    if (IsServerFault(err)) return Fault(c, err, std::string(kServerErrorDescription));
    return NewHTTPError(c, e->HTTPStatus, e->ErrorStr, e->Description, err);
  }
  if (dynamic_cast<const HTTPError*>(err.get())) {
    // Made by us as a mutable value and owned by this request.
    auto h = std::const_pointer_cast<HTTPError>(std::static_pointer_cast<const HTTPError>(err.shared()));
    // Replaces an earlier id, with an empty one when the context is null or has none.
    h->RequestId = RequestID(c);
    return h;
  }
  return NewHTTPError(c, 500, err.Message(), "");
}

HTTPErrorPtr ConvertHTTPErrorToResponse(const ctx::Context* c, const core::Error& err) {
  HTTPErrorPtr found;
  core::errors::detail::Walk(err, [&](const core::Error& e) {
    if (!dynamic_cast<const HTTPError*>(e.get())) return false;
    found = std::const_pointer_cast<HTTPError>(std::static_pointer_cast<const HTTPError>(e.shared()));
    return true;
  });
  // Returned before the fault check and with its request id unchanged, unlike in
  // ConvertErrorToResponse.
  if (found) return found;
  if (IsServerFault(err)) return Fault(c, err, std::string(kServerErrorDescription));
  std::string text = err.Message();
  // Compares the whole text, so the same message behind a wrapper's prefix is answered with 500.
  if (text == "sql: no rows in result set" || text == "pg: no rows in result set")
    return NewHTTPError(c, 404, text, "");
  return NewHTTPError(c, 500, text, "");
}

ServerErrorResponse NewServerErrorResponse() {
  return ServerErrorResponse{ErrorResponseBody{std::string(kActionError), ErrInternalServerError.Message()}};
}

}  // namespace local_tarvocloud::util
