/*
 * Pins the error values and reply records to exact JSON, status codes and request ids, so a
 * renamed field, a changed order or a different escape shows up as a failed comparison. Errors are
 * built, passed through a converter and compared as encoded text, while pointer comparisons check
 * that an existing HTTPError is reused rather than rebuilt. Passing a null context gives an empty
 * request id. WriteResponse is driven with a recording writer and captured standard output.
 */
#include "local-tarvocloud/util/errors.h"

#include <gtest/gtest.h>

#include "local-tarvocloud/util/public_error.h"
#include "platform/log/log.h"

namespace local_tarvocloud::util {
namespace {

// Stores the id under the key that RequestID reads; the context must outlive the call it is passed
// to by pointer.
ctx::Context WithID(std::string id) { return ctx::Context::Background().WithValue(logging::kRequestIDKey, id); }

TEST(Error, Constructors) {
  // The second row shows that the cause's text is used whole, spaces and quotes included, after
  // the field name and a dot.
  struct Case {
    ErrorPtr e;
    int status;
    std::string key, description;
  } cases[] = {
      {NewValidationError("name", "", core::errors::New("T")), 400, "name.T", ""},
      {NewValidationError("Content-Length", "", core::errors::New("strconv.ParseInt: parsing \"x\": invalid syntax")),
       400, "Content-Length.strconv.ParseInt: parsing \"x\": invalid syntax", ""},
      {NewStatusUnauthorizedError("customer_id not retrieved from request params"), 401, "not.authenticated",
       "customer_id not retrieved from request params"},
      {NewStatusUnauthorizedError("d", "token.expired"), 401, "token.expired", "d"},
      {NewNotAuthenticatedError(), 403, "not.authenticated", "not.authenticated"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e->Code(), c.status);
    EXPECT_EQ(c.e->Message(), c.key);
    EXPECT_EQ(c.e->Description, c.description);
  }
  // No error in gives no error out, so a caller can pass on a result without testing it first.
  EXPECT_FALSE(NewServerError(nullptr));
  core::Error s = NewServerError(core::errors::New("db down"));
  const Error* se = AsAppError(s);
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->HTTPStatus, 500);
  EXPECT_EQ(se->ErrorStr, "db down");
  EXPECT_EQ(se->Description, "server error occurred");
  EXPECT_FALSE(se->StackTrace.empty());
}

TEST(Error, GoldenJSON) {
  auto e = std::make_shared<Error>("access.not.allowed", "access is not allowed", 403);
  EXPECT_EQ(json::Marshal(*e),
            R"({"description":"access is not allowed","error":"access.not.allowed","httpStatus":403})");
  e->Params.emplace();  // empty counts as absent
  EXPECT_EQ(json::Marshal(*e),
            R"({"description":"access is not allowed","error":"access.not.allowed","httpStatus":403})");
  // The parameters come out sorted by name, so a precedes domainIds although it was added second,
  // and Marshal escapes the angle brackets.
  e->AddParam("domainIds", json::Value::Array{json::Value(1), json::Value(2)}).AddParam("a", "<b>");
  EXPECT_EQ(
      json::Marshal(*e),
      R"({"params":{"a":"\u003cb\u003e","domainIds":[1,2]},"description":"access is not allowed","error":"access.not.allowed","httpStatus":403})");
}

TEST(HTTPError, ConvertErrorToResponse) {
  auto e = std::make_shared<Error>("access.not.allowed", "access is not allowed", 403);
  e->AddParam("domainIds", json::Value::Array{json::Value(7)});
  ctx::Context c = WithID("req-1");
  HTTPErrorPtr h = ConvertErrorToResponse(&c, AsError(e));
  EXPECT_EQ(h->Code, 403);
  EXPECT_EQ(h->RequestId, "req-1");
  EXPECT_EQ(
      h->ErrorJSON(false),
      R"({"description":"access is not allowed","key":"access.not.allowed","inner":{"params":{"domainIds":[7]},"description":"access is not allowed","error":"access.not.allowed","httpStatus":403}})");

  // A plain error has no status, description or JSON form: it gets 500 and its text as key.
  HTTPErrorPtr plain = ConvertErrorToResponse(nullptr, core::errors::New("boom"));
  EXPECT_EQ(plain->Code, 500);
  EXPECT_EQ(plain->ErrorJSON(false), R"({"description":"","key":"boom","inner":null})");
  EXPECT_FALSE(plain->Stacktrace.empty());

  // A server error wraps a raw failure (a store's): its text stays out of the reply.
  HTTPErrorPtr fault =
      ConvertErrorToResponse(nullptr, NewServerError(core::errors::New("pq: could not connect to 10.0.0.5:5432")));
  EXPECT_EQ(fault->Code, 500);
  EXPECT_EQ(fault->ErrorJSON(false),
            R"({"description":"server error occurred","key":"internal server error","inner":null})");
  // A key the service chose for a 500 stays.
  HTTPErrorPtr chosen = ConvertErrorToResponse(
      nullptr, AsError(std::make_shared<Error>("demo.user.cant.change.password", "demo user", 500)));
  // Status 500 alone does not make an Error a fault, so its key reaches the client.
  EXPECT_EQ(chosen->Key, "demo.user.cant.change.password");

  // An HTTPError keeps everything but takes this request's id.
  HTTPErrorPtr own = NewHTTPError(nullptr, 409, "conflict", "taken");
  // Built without a context, so the stale id is set by hand to show that conversion replaces it.
  own->RequestId = "old";
  ctx::Context c2 = WithID("req-2");
  HTTPErrorPtr back = ConvertErrorToResponse(&c2, core::Error(own));
  EXPECT_EQ(back.get(), own.get());
  EXPECT_EQ(back->RequestId, "req-2");
  // Converts the same object again: a null context clears req-2 rather than leaving it.
  EXPECT_EQ(ConvertErrorToResponse(nullptr, core::Error(own))->RequestId, "");
}

// What an audit record keeps of a failure: a fault's own text never, a chosen key always.
TEST(HTTPError, AuditTextOfAFailure) {
  // The two kinds of fault give different fixed texts, one with spaces and one with dots; a chosen
  // key and a plain error's text pass through.
  struct Case {
    core::Error err;
    std::string text;
  } cases[] = {
      {NewServerError(core::errors::New("pq: could not connect to 10.0.0.5:5432")), "internal server error"},
      {core::MakeError<ProviderCallError>(core::errors::New("Post \"http://10.0.0.6/token\": refused"),
                                          std::vector<std::string_view>{}),
       "internal.server.error"},
      {AsError(std::make_shared<Error>("demo.user.cant.change.password", "demo user", 500)),
       "demo.user.cant.change.password"},
      {core::errors::New("user is not in database"), "user is not in database"},
  };
  for (const auto& c : cases) EXPECT_EQ(AuditText(c.err), c.text) << c.err.Message();
}

TEST(HTTPError, ConvertHTTPErrorToResponse) {
  // Both no-rows texts become 404 and keep their text as key; other text falls through to 500.
  struct Case {
    core::Error err;
    int code;
    std::string key;
  } cases[] = {
      {core::errors::New("sql: no rows in result set"), 404, "sql: no rows in result set"},
      {core::errors::New("pg: no rows in result set"), 404, "pg: no rows in result set"},
      {core::errors::New("other"), 500, "other"},
  };
  for (const auto& c : cases) {
    HTTPErrorPtr h = ConvertHTTPErrorToResponse(nullptr, c.err);
    EXPECT_EQ(h->Code, c.code);
    EXPECT_EQ(h->Key, c.key);
    EXPECT_EQ(h->Description, "");
  }
  HTTPErrorPtr inner = NewHTTPError(nullptr, 403, "forbidden", "no");
  // The HTTPError sits one level down here, so finding it needs the walk through the chain;
  // ConvertErrorToResponse would answer 500 for the same value.
  core::Error wrapped = core::Errorf("handler: %w", core::Error(inner));
  EXPECT_EQ(ConvertHTTPErrorToResponse(nullptr, wrapped).get(), inner.get());
  // A fault keeps its text out of the reply, as in the other conversion.
  HTTPErrorPtr fault =
      ConvertHTTPErrorToResponse(nullptr, NewServerError(core::errors::New("pq: could not connect to 10.0.0.5:5432")));
  EXPECT_EQ(fault->Code, 500);
  EXPECT_EQ(fault->ErrorJSON(false),
            R"({"description":"server error occurred","key":"internal server error","inner":null})");
}

TEST(HTTPError, GoldenBodies) {
  HTTPErrorPtr h = NewHTTPError(nullptr, 400, "bad.request", "a <b> & c");
  EXPECT_EQ(h->ErrorJSON(false), R"({"description":"a <b> & c","key":"bad.request","inner":null})");
  // Marshal goes through MarshalJSON, which escapes angle brackets and ampersands, while the reply
  // path leaves them as they are.
  EXPECT_EQ(json::Marshal(*h), R"({"description":"a \u003cb\u003e \u0026 c","key":"bad.request","inner":null})");
  // Added as z then a, written as a then z, because Values is a sorted map.
  h->WithValue("z", "1").WithValue("a", "2");
  EXPECT_EQ(h->ErrorJSON(false),
            R"({"description":"a <b> & c","key":"bad.request","inner":null,"values":{"a":"2","z":"1"}})");
  // A wrapped error with no JSON form of its own is an empty object.
  HTTPErrorPtr w = NewHTTPError(nullptr, 500, "k", "", core::Errorf("x: %w", core::errors::New("y")));
  EXPECT_EQ(w->ErrorJSON(false), R"({"description":"","key":"k","inner":{}})");
  // A wrapped HTTPError is written in its own form.
  HTTPErrorPtr nested = NewHTTPError(nullptr, 500, "outer", "", core::Error(NewHTTPError(nullptr, 1, "in", "d")));
  // The nested status 1 appears nowhere, because the body form has no status field.
  EXPECT_EQ(nested->ErrorJSON(false),
            R"({"description":"","key":"outer","inner":{"description":"d","key":"in","inner":null}})");
}

TEST(HTTPError, StackOfInnerError) {
  core::Error s = NewServerError(core::errors::New("x"));
  HTTPErrorPtr h = NewHTTPError(nullptr, 500, "k", "", s);
  // Equality shows that the stack of s was taken over, so it leads to where the fault was reported
  // rather than where it was converted.
  EXPECT_EQ(h->Stacktrace, AsAppError(s)->StackTrace);
}

TEST(HTTPError, WriteResponse) {
  struct Case {
    // Zero and negative codes are sent as 500; a positive one goes out unchanged, even 200.
    int code;
    int sent;
  } cases[] = {{403, 403}, {0, 500}, {-1, 500}, {200, 200}};
  for (const auto& c : cases) {
    HTTPErrorPtr h = NewHTTPError(nullptr, c.code, "k", "d");
    RecordingReplyWriter w;
    // Capture has to start before WriteResponse logs and be read before the next round, since
    // GoogleTest allows one stdout capture at a time.
    testing::internal::CaptureStdout();
    h->WriteResponse(w);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(w.status, c.sent);
    // The final line break comes from JSONProducer; ErrorJSON itself returns none.
    EXPECT_EQ(w.body, "{\"description\":\"d\",\"key\":\"k\",\"inner\":null}\n");
    EXPECT_NE(log.find("\"msg\":\"error occurred while serving request\""), std::string::npos) << log;
    EXPECT_NE(log.find("\"error\":\"k\""), std::string::npos);
    EXPECT_NE(log.find("\"requestID\":\"\""), std::string::npos);
  }
  // A producer that fails aborts the request.
  HTTPErrorPtr h = NewHTTPError(nullptr, 400, "k", "d");
  RecordingReplyWriter w;
  testing::internal::CaptureStdout();
  EXPECT_THROW(h->WriteResponse(w, [](ReplyWriter&, const HTTPError&) { return core::errors::New("client gone"); }),
               core::PanicError);
  testing::internal::GetCapturedStdout();
  // The status was sent before the producer ran, so it is recorded despite the panic.
  EXPECT_EQ(w.status, 400);
}

TEST(ResultHolder, GoldenJSON) {
  ResultHolder ok{.Result = std::string(kActionOk), .StatusCode = 200};
  // Count and Total are unset and left out, while the empty message key and the null object are
  // written.
  EXPECT_EQ(json::Marshal(ok), R"({"result":"Ok","resultObject":null,"messageKey":"","statusCode":200})");
  EXPECT_EQ(ok.HTTPStatus(), 200);

  struct Item {
    int64_t id = 0;
    static constexpr auto fields() { return std::make_tuple(dyn::F("id", &Item::id)); }
  };
  // Count is set to 0, and a set value is written even when zero; only an absent one is omitted.
  ResultHolder page{.Result = std::string(kActionOk), .StatusCode = 200, .Count = 0, .Total = 11};
  page.SetResultObject(std::vector<Item>{{1}, {2}});
  EXPECT_EQ(
      json::Marshal(page),
      R"({"result":"Ok","resultObject":[{"id":1},{"id":2}],"messageKey":"","statusCode":200,"countInPage":0,"totalCount":11})");

  ResultHolder fail{.Result = std::string(kActionError),
                    .MessageKey = "error.not.admin.role.in.domain",
                    .Params = ParamMap{{"domainId", json::Value(5)}},
                    .StatusCode = 403};
  EXPECT_EQ(
      json::Marshal(fail),
      R"({"result":"Error","resultObject":null,"messageKey":"error.not.admin.role.in.domain","params":{"domainId":5},"statusCode":403})");
  static_assert(BodyWithStatus<ResultHolder>);
}

TEST(ServerErrorResponse, GoldenJSON) {
  ServerErrorResponse r = NewServerErrorResponse();
  // The status is not part of the text; it travels through HTTPStatus alone.
  EXPECT_EQ(json::Marshal(r), R"({"Body":{"result":"Error","error":"internal.server.error"}})");
  EXPECT_EQ(r.HTTPStatus(), 500);
  EXPECT_EQ(ErrInternalServerError.Message(), "internal.server.error");
  EXPECT_EQ(ErrNotAuthenticated.Message(), "not.authenticated");
}

}  // namespace
}  // namespace local_tarvocloud::util
