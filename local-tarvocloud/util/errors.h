#pragma once
// Error values that carry what a reply needs (dotted message key, description, status,
// parameters), and the reply records of the back end's handlers.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "local-tarvocloud/util/reply.h"
#include "platform/core/error.h"
#include "platform/ctx/ctx.h"
#include "platform/dyn/fields.h"
#include "platform/json/json.h"

namespace local_tarvocloud::util {

using ParamMap = std::map<std::string, json::Value>;

// An error with a JSON form of its own, written under "inner" of an HTTPError reply.
class JSONFormError {
 public:
  virtual ~JSONFormError() = default;
  virtual std::string ErrorJSON(bool escape_html) const = 0;
};

// The application error. Build it through a shared pointer, change it (AddParam) while it
// belongs to one request, and pass it on as core::Error (AsError).
class Error : public core::ErrorBase, public JSONFormError {
 public:
  Error() = default;
  Error(std::string key, std::string description, int status)
      : Description(std::move(description)), ErrorStr(std::move(key)), HTTPStatus(status) {}

  std::optional<ParamMap> Params;
  std::string Description;
  std::string ErrorStr;
  int HTTPStatus = 0;
  std::string StackTrace;  // not written

  std::string Message() const override { return ErrorStr; }
  int Code() const { return HTTPStatus; }
  // Creates the map when absent; returns the same error for chaining.
  Error& AddParam(std::string key, json::Value value);
  std::string ErrorJSON(bool escape_html) const override;

  static constexpr std::string_view kGoName = "util.Error";
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("params", &Error::Params, dyn::kOmitEmpty),
                           dyn::F("description", &Error::Description), dyn::F("error", &Error::ErrorStr),
                           dyn::F("httpStatus", &Error::HTTPStatus));
  }
};
using ErrorPtr = std::shared_ptr<Error>;

inline core::Error AsError(ErrorPtr e) { return core::Error(std::shared_ptr<const core::ErrorBase>(std::move(e))); }
// The Error that err is (not what it wraps), or nullptr.
const Error* AsAppError(const core::Error& err);

extern const core::Error ErrNotAuthenticated;     // "not.authenticated"
extern const core::Error ErrInternalServerError;  // "internal.server.error"
// A sort key or filter value that names no field; callers compare against this value.
extern const core::Error ErrUnknownField;  // "unknown.field"

// 400; key "<field>.<error text>".
ErrorPtr NewValidationError(std::string_view field, std::string description, const core::Error& err);
// 401; key "not.authenticated" unless one is given.
ErrorPtr NewStatusUnauthorizedError(std::string description, std::optional<std::string> key = std::nullopt);
// 403 "not.authenticated".
ErrorPtr NewNotAuthenticatedError();
// 500 with the error's text as key, "server error occurred" and the caller's stack; no
// error for no error.
core::Error NewServerError(const core::Error& err);

// Writes a reply body; the operation's JSON producer unless the runtime picks another.
class HTTPError;
using Producer = std::function<core::Error(ReplyWriter&, const HTTPError&)>;

// The error of the OpenAPI-described servers: its own reply object.
class HTTPError : public core::ErrorBase, public JSONFormError {
 public:
  int Code = 0;
  std::string Description;
  std::string Key;
  core::Error Inner;
  std::string Stacktrace;
  std::string RequestId;
  std::map<std::string, std::string> Values;

  std::string Message() const override { return Key; }
  void SetValue(std::string name, std::string value) { Values[std::move(name)] = std::move(value); }
  HTTPError& WithValue(std::string name, std::string value) {
    SetValue(std::move(name), std::move(value));
    return *this;
  }
  // Logs the failure on the package logger, sends Code (500 when 0 or less) and the body
  // through the producer (JSON by default). A failing producer aborts the request.
  void WriteResponse(ReplyWriter& w, const Producer& producer = nullptr) const;
  // {"description","key","inner","values"}: inner always written, values only when set.
  std::string MarshalJSON() const { return ErrorJSON(true); }
  std::string ErrorJSON(bool escape_html) const override;
};
using HTTPErrorPtr = std::shared_ptr<HTTPError>;

// The reply's status, key, description and inner error, with the request id the context
// carries (logging::kRequestIDKey) and a stack for diagnosis.
HTTPErrorPtr NewHTTPError(const ctx::Context* c, int code, std::string key, std::string description,
                          core::Error inner = nullptr);
// An Error becomes an HTTPError around it; an HTTPError takes the context's request id;
// anything else is 500 with its text as key.
HTTPErrorPtr ConvertErrorToResponse(const ctx::Context* c, const core::Error& err);
// An HTTPError anywhere in the chain as it is; no rows is 404; a fault NewServerError wrapped
// is 500 "internal server error" (its text logged); anything else 500 with its text as key.
HTTPErrorPtr ConvertHTTPErrorToResponse(const ctx::Context* c, const core::Error& err);
// The operation's JSON producer: the value as JSON without HTML escaping, then a line break.
core::Error JSONProducer(ReplyWriter& w, const HTTPError& e);

// ---------------------------------------------------------------------------------------------
// Reply records of the engine's own handlers.

inline constexpr std::string_view kActionOk = "Ok";
inline constexpr std::string_view kActionError = "Error";

// A reply value sent with its own status.
template <class T>
concept BodyWithStatus = requires(const T& t) {
  { t.HTTPStatus() } -> std::convertible_to<int>;
};
// A reply that hands the success writer its body.
template <class T>
concept CommonSuccessResponse = requires(const T& t) {
  {t.ResponseBody()};
};

// The JSON envelope of the back end's own handlers.
struct ResultHolder {
  std::string Result;
  json::RawMessage ResultObject;  // null when empty
  std::string MessageKey;
  std::optional<ParamMap> Params;
  int StatusCode = 0;
  std::optional<int64_t> Count;
  std::optional<int64_t> Total;

  int HTTPStatus() const { return StatusCode; }
  template <class T>
  ResultHolder& SetResultObject(const T& v) {
    ResultObject = json::RawMessage(json::Marshal(v));
    return *this;
  }
  static constexpr auto fields() {
    return std::make_tuple(
        dyn::F("result", &ResultHolder::Result), dyn::F("resultObject", &ResultHolder::ResultObject),
        dyn::F("messageKey", &ResultHolder::MessageKey), dyn::F("params", &ResultHolder::Params, dyn::kOmitEmpty),
        dyn::F("statusCode", &ResultHolder::StatusCode), dyn::F("countInPage", &ResultHolder::Count, dyn::kOmitEmpty),
        dyn::F("totalCount", &ResultHolder::Total, dyn::kOmitEmpty));
  }
};

struct ErrorResponseBody {
  std::string Result;
  std::string Error;
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("result", &ErrorResponseBody::Result), dyn::F("error", &ErrorResponseBody::Error));
  }
};

// The reply for an error of no known kind: {"Body":{"result":"Error","error":"internal.server.error"}}, 500.
struct ServerErrorResponse {
  ErrorResponseBody Body;
  int HTTPStatus() const { return 500; }
  static constexpr auto fields() { return std::make_tuple(dyn::F("Body", &ServerErrorResponse::Body)); }
};
ServerErrorResponse NewServerErrorResponse();

}  // namespace local_tarvocloud::util
