/*
 * Exercises the context and the request signing code against a PostgreSQL database and an
 * in-process HTTP engine. The fixture supplies a pool, a table t whose row count shows what was
 * committed, and a memory log sink whose text shows what was logged. The first tests open scopes
 * on service contexts directly; later ones register routes, send requests through Serve or
 * RunScope and compare status, body and headers. PanicText turns a panic into text, so faults can
 * be compared like return values. Switches on the fake services, such as domains->fail, stay set
 * until a test changes them.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "local-tarvocloud/model/records_fields.h"
#include "local-tarvocloud/service/helper/context.h"
#include "local-tarvocloud/service/helper/sign.h"
#include "local-tarvocloud/service/helper/testing/testsupport.h"
#include "local-tarvocloud/util/middleware/middleware.h"
#include "local-tarvocloud/util/params.h"
#include "platform/core/strings.h"
#include "platform/crypto/hash.h"
#include "platform/http/engine.h"
#include "platform/http/httptest/httptest.h"
#include "testing/pg/pg.h"

namespace local_tarvocloud::service::helper {

// A friend of TVCContext, which lets the tests plant and inspect tx_ without a scope.
struct TVCContextTestPeer {
  // What a faulty handler would leave: an open transaction after its scope.
  static void LeaveOpenTx(TVCContext& c) { c.tx_ = std::move(*c.Services().DB().Begin()); }
  static bool HasTx(const TVCContext& c) { return c.tx_ != nullptr; }
};

namespace {

using testsupport::FakeServices;

// The contexts made from s_ and the Count helper draw on the same pool, so its in_use figure tells
// whether a scope currently holds a connection.
class Fixture : public tctest::pg::DatabaseTest {
 protected:
  void SetUpDatabase() override {
    auto p = db_->NewPool();
    ASSERT_TRUE(p.ok());
    s_.db = *p;
    ASSERT_TRUE(s_.db->Exec("CREATE TABLE t (v int)").ok());
  }
  // Runs on the pool and not on a scope's transaction, so inside a scope it takes another
  // connection and sees committed rows alone. The start value -1 tells a failed scan from an empty
  // table.
  int64_t Count() {
    int64_t n = -1;
    EXPECT_FALSE(s_.db->QueryRow("SELECT count(*) FROM t").Scan(n));
    return n;
  }
  std::string Logs() { return s_.sink->Text(); }
  // Domains 10 (secret k10), 11 (deleted, k11) and 12 (empty secret), live ones named "live".
  void AddDomains() {
    // The user goes in first because the domain rows name it in create_user_id.
    auto u = s_.db->Exec(
        "INSERT INTO users (id, title, email, locale, password, salt, create_time, tvn_password, tvn_change_time) "
        "VALUES (1, 't', 'o@x', 'en', 'p', 's', now(), 'x', now())");
    ASSERT_TRUE(u.ok()) << u.error().Message();
    auto d = s_.db->Exec(
        "INSERT INTO domain (id, name, secret, type, create_time, create_user_id, mm_size) VALUES "
        "(10, 'live', 'k10', 'vms/on-site', now(), 1, 0), (11, 'gone', 'k11', 'vms/on-site', now(), 1, 0), "
        "(12, 'nosecret', '', 'vms/on-site', now(), 1, 0)");
    ASSERT_TRUE(d.ok()) << d.error().Message();
    // A set history_time is what marks a domain as deleted; the tests expect domain 11 to be
    // treated as absent although its row is there.
    ASSERT_TRUE(s_.db->Exec("UPDATE domain SET history_time = now() WHERE id = 11").ok());
  }

  FakeServices s_;
};

// An empty result means that no panic occurred. Exceptions of other types are not caught here and
// fail the test.
std::string PanicText(const std::function<void()>& f) {
  try {
    f();
  } catch (const core::PanicError& e) {
    return e.what();
  }
  return "";
}

TEST_F(Fixture, ScopeBeginsAtFirstGetTxAndCommits) {
  auto c = s_.CreateContext();
  int runs = 0;
  core::Error err = c->DoInCurrentContext([&]() -> core::Error {
    // Opening the scope just sets a flag; the connection is taken with the first statement.
    EXPECT_EQ(s_.db->Stats().in_use, 0) << "no connection before the first GetTx";
    TC_TRY(c->GetTx().Exec("INSERT INTO t VALUES (1)"));
    EXPECT_EQ(s_.db->Stats().in_use, 1);
    // Another connection does not see uncommitted work.
    EXPECT_EQ(Count(), 0);
    // Registered in the middle of the scope, yet run by CommitTx after COMMIT, so the counter
    // reaches 1 once the scope has returned.
    c->AfterCommit("a", [&] { runs++; });
    return nullptr;
  });
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(Count(), 1);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(s_.db->Stats().in_use, 0);
  // A committed scope did create a transaction, so EndScope takes the branch without the warning.
  EXPECT_EQ(Logs().find("Unable to rollback"), std::string::npos);
  EXPECT_NE(Logs().find("running after commit hook"), std::string::npos);
}

TEST_F(Fixture, ReadsScopeSendsNoBeginAndTheNextScopeIsATransactionAgain) {
  auto c = s_.CreateContext();
  // Runs a scope that asks for txid_current() twice and tells whether both statements shared a
  // transaction. Inside BEGIN the two ids are equal; without it each statement is a transaction of
  // its own and draws a new id, so a and b differ.
  auto txids = [&](auto scope) {
    int64_t a = 0, b = 0;
    core::Error err = scope([&]() -> core::Error {
      EXPECT_EQ(s_.db->Stats().in_use, 0) << "no connection before the first statement";
      TC_CHECK(c->GetTx().QueryRow("SELECT txid_current()").Scan(a));
      TC_CHECK(c->GetTx().QueryRow("SELECT txid_current()").Scan(b));
      EXPECT_EQ(s_.db->Stats().in_use, 1);
      return nullptr;
    });
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(s_.db->Stats().in_use, 0);
    return a == b;
  };
  int runs = 0;
  // The hook is registered before the first statement, which shows that AfterCommit does not
  // depend on GetTx having been called.
  EXPECT_FALSE(txids([&](const std::function<core::Error()>& fn) {
    return c->DoReadsInCurrentContext([&]() -> core::Error {
      c->AfterCommit("a", [&] { runs++; });
      return fn();
    });
  }));
  // A read scope goes through CommitTx as well, so its hook runs although no COMMIT is sent.
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(txids([&](const std::function<core::Error()>& fn) { return c->DoInCurrentContext(fn); }));
  // A failed read scope leaves the next one bracketed too.
  const core::Error want = core::errors::New("boom");
  EXPECT_EQ(c->DoReadsInCurrentContext([&] { return want; }), want);
  EXPECT_TRUE(txids([&](const std::function<core::Error()>& fn) { return c->DoInCurrentContext(fn); }));
  // Passes without a panic because the end of each scope has already reset tx_.
  c->CheckTransactionFinished();
}

TEST_F(Fixture, ErrorBeforeDatabaseCommitsNothingAndWarns) {
  auto c = s_.CreateContext();
  const core::Error want = core::errors::New("boom");
  // GetTx is not called, so there is nothing to roll back: the callback's error comes back
  // unchanged, and the absent transaction shows up as a warning in the log.
  core::Error err = c->DoInCurrentContext([&] { return want; });
  EXPECT_EQ(err, want);
  EXPECT_NE(Logs().find("Unable to rollback because tx not created"), std::string::npos);
}

TEST_F(Fixture, ErrorRollsBackAndDropsHooks) {
  auto c = s_.CreateContext();
  int runs = 0;
  const core::Error want = core::errors::New("boom");
  core::Error err = c->DoInCurrentContext([&]() -> core::Error {
    TC_TRY(c->GetTx().Exec("INSERT INTO t VALUES (1)"));
    // Registered before the error is returned, so the hook is in place when the scope fails and
    // has to be dropped by EndScope.
    c->AfterCommit("a", [&] { runs++; });
    return want;
  });
  EXPECT_EQ(err, want);
  EXPECT_EQ(Count(), 0);
  EXPECT_EQ(runs, 0);
  // The hook of the rolled-back scope does not come back at a later commit.
  err = c->DoInCurrentContext([&]() -> core::Error {
    // This scope commits, so a hook that had survived the failed one would run now and raise the
    // counter to 1.
    TC_TRY(c->GetTx().Exec("INSERT INTO t VALUES (2)"));
    return nullptr;
  });
  ASSERT_FALSE(err);
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(Count(), 1);
}

TEST_F(Fixture, HooksCoalesceByNameAndRunOnce) {
  auto c = s_.CreateContext();
  std::vector<std::string> ran;
  // Called with false, the scope commits without registering anything, so a hook that ran then
  // would be a leftover of the scope before.
  auto scope = [&](bool register_hooks) {
    return c->DoInCurrentContext([&]() -> core::Error {
      TC_TRY(c->GetTx().Exec("INSERT INTO t VALUES (1)"));
      if (register_hooks) {
        c->AfterCommit("domain:1", [&] { ran.push_back("first"); });
        c->AfterCommit("domain:1", [&] { ran.push_back("second"); });
        c->AfterCommit("other", [&] { ran.push_back("other"); });
      }
      return nullptr;
    });
  };
  ASSERT_FALSE(scope(true));
  // Sorted because this test asks which hooks ran, not in what order; the next test covers the
  // order.
  std::sort(ran.begin(), ran.end());
  EXPECT_EQ(ran, (std::vector<std::string>{"other", "second"}));
  ASSERT_FALSE(scope(false));
  EXPECT_EQ(ran.size(), 2u) << "a hook that ran does not run again at a later commit";
}

TEST_F(Fixture, HooksRunInTheOrderOfTheirCalls) {
  auto c = s_.CreateContext();
  std::vector<std::string> ran;
  ASSERT_FALSE(c->DoInCurrentContext([&]() -> core::Error {
    TC_TRY(c->GetTx().Exec("INSERT INTO t VALUES (1)"));
    // Names that sort otherwise than they are called.
    c->AfterCommit("zeta", [&] { ran.push_back("zeta"); });
    c->AfterCommit("alpha", [&] { ran.push_back("alpha"); });
    c->AfterCommit("mid", [&] { ran.push_back("mid"); });
    c->AfterCommit("zeta", [&] { ran.push_back("zeta again"); });  // keeps the first one's place
    return nullptr;
  }));
  // zeta takes slot 0, alpha slot 1 and mid slot 2; the second zeta replaces the function in slot
  // 0. Running by name would have put alpha first, and appending the repeated name would have put
  // "zeta again" last.
  EXPECT_EQ(ran, (std::vector<std::string>{"zeta again", "alpha", "mid"}));
}

TEST_F(Fixture, FailingHookIsLoggedAndTheCommitStands) {
  auto c = s_.CreateContext();
  bool other_ran = false;
  core::Error err = c->DoInCurrentContext([&]() -> core::Error {
    TC_TRY(c->GetTx().Exec("INSERT INTO t VALUES (1)"));
    // Thrown after COMMIT has succeeded: CommitTx catches it as a std::exception, logs its text,
    // goes on to b-good and still returns no error.
    c->AfterCommit("a-bad", [] { core::Panic("queue down"); });
    c->AfterCommit("b-good", [&] { other_ran = true; });
    return nullptr;
  });
  EXPECT_FALSE(err);
  EXPECT_EQ(Count(), 1);
  EXPECT_TRUE(other_ran);
  EXPECT_NE(Logs().find("after commit hook failed"), std::string::npos);
  EXPECT_NE(Logs().find("queue down"), std::string::npos);
}

TEST_F(Fixture, NestingAndGetTxOutsideAreFaults) {
  auto c = s_.CreateContext();
  // No scope is running, so the flag is unset and GetTx panics before it touches the pool.
  EXPECT_EQ(PanicText([&] { c->GetTx(); }), "GetTx calls outside of DoInCurrentContext call are not allowed");
  std::string text = PanicText([&] {
    (void)c->DoInCurrentContext([&]() -> core::Error {
      TC_TRY(c->GetTx().Exec("INSERT INTO t VALUES (1)"));
      // The inner call panics before it registers its own cleanup. The exception unwinds through
      // the outer scope, whose ScopeExit rolls back the insert and clears the flag, so the context
      // can open a scope again.
      return c->DoInCurrentContext([] { return core::Error(); });
    });
  });
  EXPECT_EQ(text, "Nested calls of DoInCurrentContext is not allowed");
  EXPECT_EQ(Count(), 0) << "the outer scope is rolled back";
  EXPECT_FALSE(TVCContextTestPeer::HasTx(*c));
  // The context is usable again.
  EXPECT_FALSE(c->DoInCurrentContext([&]() -> core::Error {
    TC_TRY(c->GetTx().Exec("INSERT INTO t VALUES (1)"));
    return nullptr;
  }));
  // The one row comes from the last scope; the insert made before the nested call is gone.
  EXPECT_EQ(Count(), 1);
}

TEST_F(Fixture, CommitWithoutTransactionIsAFault) {
  auto c = s_.CreateContext();
  // The callback succeeds without a GetTx call, so the scope reaches CommitTx with no transaction
  // and the panic leaves through DoInCurrentContext.
  EXPECT_EQ(PanicText([&] { (void)c->DoInCurrentContext([] { return core::Error(); }); }),
            "Unable to commit because tx not created");
}

TEST_F(Fixture, OpenTransactionAfterRequestIsRolledBack) {
  auto c = s_.CreateContext();
  // Planted from outside a scope, because the end of a scope would have rolled the transaction
  // back itself.
  TVCContextTestPeer::LeaveOpenTx(*c);
  // The pool still serves other statements while the planted transaction keeps its connection.
  ASSERT_TRUE(c->Services().DB().Exec("SELECT 1").ok());
  // The open transaction holds an insert that must vanish.
  EXPECT_EQ(PanicText([&] {
              (void)TVCContextTestPeer::HasTx(*c);
              c->CheckTransactionFinished();
            }),
            "Transaction rollbacked successfully that means that TarvoCloud team forgot to commit transaction");
  EXPECT_FALSE(TVCContextTestPeer::HasTx(*c));
  // tx_ was reset before the first panic, so the second call finds no transaction and returns at
  // once.
  EXPECT_EQ(PanicText([&] { c->CheckTransactionFinished(); }), "") << "nothing left to roll back";
}

TEST_F(Fixture, ServiceContextCarriesTheRequestID) {
  // Three cases follow: an id, an empty id and none. The id has to reach both the log entries and
  // the key map.
  auto with = s_.CreateContext(ctx::Context::Background().WithValue(logging::kRequestIDKey, std::string("R1")));
  with->Log().Warn("x");
  EXPECT_NE(Logs().find(R"("xRequestId":"R1")"), std::string::npos);
  EXPECT_EQ(*with->Value<std::string>(kXRequestIDKey), "R1");
  auto empty = s_.CreateContext(ctx::Context::Background().WithValue(logging::kRequestIDKey, std::string()));
  // An empty id is not stored as a key, so readers of the key map meet the same null as in the
  // last case, where the context holds no id.
  EXPECT_EQ(empty->GetKey(kXRequestIDKey), nullptr);
  auto none = s_.CreateContext();
  EXPECT_EQ(none->GetKey(kXRequestIDKey), nullptr);
}

TEST_F(Fixture, DoInNewContext) {
  int runs = 0;
  const core::Error want = core::errors::New("no");
  // The helper on the fake services opens both a context and a scope around the callback, which is
  // why GetTx works at once. The failed run must leave no row and no hook call, the good run one
  // of each.
  EXPECT_EQ(s_.DoInNewContext([&](TVCContext& c) -> core::Error {
    TC_TRY(c.GetTx().Exec("INSERT INTO t VALUES (1)"));
    c.AfterCommit("x", [&] { runs++; });
    return want;
  }),
            want);
  EXPECT_EQ(Count(), 0);
  EXPECT_FALSE(s_.DoInNewContext([&](TVCContext& c) -> core::Error {
    TC_TRY(c.GetTx().Exec("INSERT INTO t VALUES (1)"));
    c.AfterCommit("x", [&] { runs++; });
    return nullptr;
  }));
  EXPECT_EQ(Count(), 1);
  EXPECT_EQ(runs, 1);
}

// ---- requests through the engine ----

struct Reply {
  int code = 0;
  std::string body;
  http::Header header;
};

// Passes a hand-built request to the engine without a network connection and returns what the
// recorder caught. A body or header list that is left out means an empty one.
Reply Serve(http::Engine& e, std::string method, std::string target, std::string body = "",
            std::vector<std::pair<std::string, std::string>> headers = {}) {
  http::Request r;
  r.method = method;
  // The result is dereferenced unchecked, so each target has to be a parsable request URI. The
  // same text also goes unparsed into request_uri.
  r.url = *url::ParseRequestURI(target);
  r.request_uri = target;
  r.content_length = static_cast<int64_t>(body.size());
  r.body = std::make_unique<io::StringReader>(body);
  // Set replaces an earlier value, so a header name listed twice would keep its last one.
  for (auto& [k, v] : headers) r.header.Set(k, v);
  httptest::Recorder w;
  e.ServeHTTP(w, r);
  return {w.code, w.body, w.sent_header};
}

// Behind the request logger the back end puts around its engine: the id it gives reaches
// the context's logs and the reply, and the user and domain a handler authenticated reach
// the logger's entry, read after the engine has returned.
TEST_F(Fixture, RequestLoggerAroundTheEngineSeesIdsAndIdentity) {
  auto e = std::make_shared<http::Engine>();
  std::string rid;
  e->GET("/who", {[&](http::Context& ec) {
           auto c = TVCContext::NewContext(ec, s_);
           // Copied into a variable of the test, since the context is gone by the time the
           // expectations run.
           if (const auto* id = c->Value<std::string>(kXRequestIDKey)) rid = *id;
           model::User u;
           u.ID = 7;
           // Stores the user for later code and records the id for the logger outside; SetDomain
           // below does the same for the domain.
           c->SetUser(u);
           model::Domain d;
           d.ID = 42;
           c->SetDomain(d);
           c->ResponseJSONError(util::AsError(std::make_shared<util::Error>("not.found", "x", 404)));
         }});
  // The logger around the engine gets a sink of its own, so its entry stays apart from the back
  // end's log, which Logs() reads.
  auto sink = std::make_shared<logging::MemorySink>();
  logging::Options o;
  o.level = logging::Level::kDebug;
  o.outputs.push_back({sink, logging::NewJSONFormatter()});
  auto served = http::Chain(e, {util::middleware::LoggerWithWriter(logging::Logger(o), nullptr)});

  http::Request r;
  r.url = *url::ParseRequestURI("/who");
  r.body = std::make_unique<io::StringReader>("");
  // An id sent by the client is taken over, not replaced: the same "given" has to appear in the
  // key map, the reply header and both logs.
  r.header.Set("X-Request-Id", "given");
  httptest::Recorder w;
  served->ServeHTTP(w, r);
  EXPECT_EQ(w.code, 404);
  EXPECT_EQ(rid, "given");
  EXPECT_EQ(w.sent_header.Get("X-Request-Id"), "given");
  EXPECT_NE(Logs().find(R"("xRequestId":"given")"), std::string::npos) << Logs();
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 1u);
  // The texts pin the formatting as well: userId is a JSON number, while domainId is a quoted
  // string.
  for (std::string want : {R"("userId":7)", R"("domainId":"42")", R"("status":404)", R"("xRequestId":"given")"})
    EXPECT_NE(lines[0].find(want), std::string::npos) << want << " in " << lines[0];
}

TEST_F(Fixture, RequestDataAndReplies) {
  http::Engine e;
  std::string token, types;
  e.GET("/d/:domainId", {[&](http::Context& ec) {
          // Plays the part of the request logger. With the key already set, NewContext leaves it
          // alone, and the reply header repeats it.
          ec.Set(std::string(kXRequestIDKey), std::string("RID"));
          auto c = TVCContext::NewContext(ec, s_);
          token = c->GetAuthToken();
          auto t = c->ParseDomainTypesFromContextOrDefault();
          // Shows the number of types and, when there are three, the middle one in brackets; "3[]"
          // therefore proves that the empty piece between two commas is kept.
          types = std::to_string(t.size()) + (t.size() == 3 ? "[" + t[1] + "]" : "");
          auto err = std::make_shared<util::Error>("not.found", "x", 404);
          c->ResponseJSONError(util::AsError(err));
        }});
  e.GET("/s", {[&](http::Context& ec) {
          auto c = TVCContext::NewContext(ec, s_);
          if (ec.Query("k") == "503")
            return c->ResponseJSONError(util::AsError(std::make_shared<util::Error>("x.y", "", 503)));
          if (ec.Query("k") == "plain") return c->ResponseJSONError(core::errors::New("plain"), true);
          // The envelope carries the status given to the reply a second time, as statusCode, with
          // the node as its resultObject.
          c->ResponseJSONSuccess(model::DomainNode{1, 2, "n", "on", std::nullopt});
        }});

  // Sends a token both ways, in the header and in the query, to show that the header wins.
  auto r = Serve(e, "GET", "/d/1?type=vms/on-site,,vms/managed&authToken=q", "", {{"Authorization", "Bearer tok"}});
  EXPECT_EQ(r.code, 404);
  EXPECT_EQ(r.body, R"({"result":"Error","resultObject":null,"messageKey":"not.found","statusCode":404})");
  EXPECT_EQ(r.header.Get("X-Request-Id"), "RID");
  EXPECT_EQ(token, "tok");
  EXPECT_EQ(types, "3[]");
  // The logged request hides the credentials.
  EXPECT_NE(Logs().find("httpError"), std::string::npos);
  // The search is case-sensitive, so the name authToken does not match, and a hit would mean the
  // bearer value itself.
  EXPECT_EQ(Logs().find("tok"), std::string::npos);
  EXPECT_EQ(Logs().find("authToken=q"), std::string::npos);

  struct TokenCase {
    std::string header, query, want;
  };
  // An empty header is not sent at all. The fourth row therefore ends with an empty token, and the
  // last one falls back to the query parameter. "Other Bearer abc" loses the marker in its middle
  // and keeps the text around it.
  for (const auto& tc : std::vector<TokenCase>{{"Bearer abc", "", "abc"},
                                               {"abc", "", "abc"},
                                               {"Other Bearer abc", "", "Other abc"},
                                               {"", "", ""},
                                               {"", "q1", "q1"}}) {
    std::vector<std::pair<std::string, std::string>> h;
    if (!tc.header.empty()) h.push_back({"Authorization", tc.header});
    Serve(e, "GET", "/d/1" + (tc.query.empty() ? std::string() : "?authToken=" + tc.query), "", h);
    EXPECT_EQ(token, tc.want) << tc.header;
  }
  // No type parameter gives an empty vector, which the handler renders as "0" without brackets.
  Serve(e, "GET", "/d/1");
  EXPECT_EQ(types, "0");

  r = Serve(e, "GET", "/s?k=503");
  EXPECT_EQ(r.code, 503);
  // The status 503 is passed on, but the error's own key "x.y" must not reach the client.
  EXPECT_EQ(r.body, R"({"result":"Error","resultObject":null,"messageKey":"internal.server.error","statusCode":503})");
  // Emptied so that the check for an empty log below speaks of the next request alone.
  s_.sink->Clear();
  r = Serve(e, "GET", "/s?k=plain");
  EXPECT_EQ(r.code, 500);
  // A plain error has no status or key to fill the usual envelope with, so this body has another
  // shape than the 503 above.
  EXPECT_EQ(r.body, R"({"Body":{"result":"Error","error":"internal.server.error"}})");
  EXPECT_EQ(Logs(), "") << "no-log flag";
  r = Serve(e, "GET", "/s");
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.body,
            R"({"result":"Ok","resultObject":{"id":1,"name":"n","status":"on"},"messageKey":"","statusCode":200})");
}

// ---- a database that fails BEGIN or COMMIT ----

// Runs one insert scope through the engine the way handlers do; the reply and whether
// a panic escaped.
struct ScopeReply {
  int code = 0;
  std::string body;
  std::string panic;
};

// A failing work leaves the scope before the hook is registered. A failure that work swallows gets
// past that point, and then it is the failing commit that has to keep the hook from running.
ScopeReply RunScope(FakeServices& s, const std::function<core::Error(TVCContext&)>& work,
                    std::function<void()> hook = nullptr) {
  http::Engine e;
  e.POST("/w", {[&](http::Context& ec) {
           auto c = TVCContext::NewContext(ec, s);
           core::Error err = c->DoInCurrentContext([&]() -> core::Error {
             TC_CHECK(work(*c));
             if (hook) c->AfterCommit("hook", hook);
             return nullptr;
           });
           if (err) return c->ResponseJSONError(err);
           // Reached after a good commit, so 200 with "ok" stands for committed work.
           ec.String(200, "ok");
         }});
  ScopeReply out;
  Reply r;
  // If a panic escapes, r keeps its initial code 0, which no expected status matches.
  out.panic = PanicText([&] { r = Serve(e, "POST", "/w"); });
  out.code = r.code;
  out.body = r.body;
  return out;
}

// Resumes one character after each hit, so overlapping matches count too: "aa" occurs twice in
// "aaa".
size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// What ResponseJSONError writes for an error that carries neither status nor key. The tests
// compare it in full, so a change to that response shows up here.
constexpr std::string_view kServerError = R"({"Body":{"result":"Error","error":"internal.server.error"}})";

TEST_F(Fixture, FailedBeginAnswers500AndLogsOnce) {
  // A second pool on the same database, which ends the first pool's server processes and counts
  // the rows at the end, when s_.db is closed.
  auto other = db_->NewPool();
  ASSERT_TRUE(other.ok());
  struct Case {
    std::string name;
    std::function<void()> break_db;
    bool swallow;  // the work lets its statement's error go
    core::Error is;
  } cases[] = {
      {"backend terminated",
       [&] {
         // Every connection the pool holds idle loses its server process; the pool
         // cannot tell until BEGIN goes out on one.
         ASSERT_TRUE(s_.db->Exec("SELECT 1").ok());
         // Ends the other sessions on this database but spares the one running the query. The 5000
         // is a wait in milliseconds for each process to be gone, so the BEGIN that follows meets
         // a dead connection and not a dying one.
         auto r = (*other)->Exec(
             "SELECT pg_terminate_backend(pid, 5000) FROM pg_stat_activity "
             "WHERE datname = current_database() AND pid <> pg_backend_pid()");
         ASSERT_TRUE(r.ok()) << r.error().Message();
       },
       false, nullptr},
      {"backend terminated, error swallowed",
       [&] {
         // Leaves a live connection idle in the pool, so there is one to terminate and the scope's
         // BEGIN has one to go out on.
         ASSERT_TRUE(s_.db->Exec("SELECT 1").ok());
         auto r = (*other)->Exec(
             "SELECT pg_terminate_backend(pid, 5000) FROM pg_stat_activity "
             "WHERE datname = current_database() AND pid <> pg_backend_pid()");
         ASSERT_TRUE(r.ok()) << r.error().Message();
       },
       true, nullptr},
      {"pool closed", [&] { s_.db->Close(); }, false, db::ErrPoolClosed},
  };
  // The case that closes the pool has to come last: the pool stays closed after it, and the cases
  // before need it open.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Emptied for each case, because the count of log entries below is taken per case.
    s_.sink->Clear();
    tc.break_db();
    bool hook_ran = false;
    core::Error seen;
    auto r = RunScope(
        s_,
        [&](TVCContext& c) -> core::Error {
          // This is the scope's first statement, so BEGIN goes out with it and the statement's
          // error reports the failed BEGIN.
          auto ins = c.GetTx().Exec("INSERT INTO t VALUES (1)");
          seen = ins.error();
          // Returning nullptr lets the scope go on to CommitTx, which then has to report the
          // failure by itself; otherwise a lost insert would be answered with 200.
          return tc.swallow ? nullptr : ins.error();
        },
        [&] { hook_ran = true; });
    EXPECT_EQ(r.panic, "");
    EXPECT_EQ(r.code, 500);
    EXPECT_EQ(r.body, kServerError);
    ASSERT_TRUE(seen) << "the statement answers the failed BEGIN";
    EXPECT_NE(seen.Message().find("begin transaction: "), std::string::npos) << seen.Message();
    if (tc.is) {
      EXPECT_TRUE(core::errors::Is(seen, tc.is)) << seen.Message();
    }
    EXPECT_FALSE(hook_ran);
    // The reply path logs the error once; a second hit would mean that the scope had logged it on
    // the way as well.
    EXPECT_EQ(Occurrences(Logs(), "begin transaction: "), 1u) << Logs();
  }
  auto check = (*other)->QueryRow("SELECT count(*) FROM t");
  int64_t n = -1;
  ASSERT_FALSE(check.Scan(n));
  EXPECT_EQ(n, 0);
}

TEST_F(Fixture, FailedCommitAnswers500AndLogsOnce) {
  // A deferred constraint is checked at COMMIT, so COMMIT itself fails.
  ASSERT_TRUE(s_.db->Exec("CREATE TABLE u (v int UNIQUE DEFERRABLE INITIALLY DEFERRED)").ok());
  bool hook_ran = false;
  auto r = RunScope(
      s_,
      [&](TVCContext& c) -> core::Error {
        // Both rows are accepted here, so the callback reports success and the duplicate comes to
        // light at COMMIT.
        TC_TRY(c.GetTx().Exec("INSERT INTO u VALUES (1), (1)"));
        return nullptr;
      },
      [&] { hook_ran = true; });
  EXPECT_EQ(r.panic, "");
  EXPECT_EQ(r.code, 500);
  EXPECT_EQ(r.body, kServerError);
  EXPECT_FALSE(hook_ran) << "hooks run only after a good commit";
  EXPECT_EQ(Occurrences(Logs(), "commit transaction: "), 1u) << Logs();
  // The database's message stays within the logged error, while the client gets the fixed body.
  EXPECT_NE(Logs().find("duplicate key"), std::string::npos) << Logs();
  int64_t n = -1;
  EXPECT_FALSE(s_.db->QueryRow("SELECT count(*) FROM u").Scan(n));
  // The failed COMMIT undid both rows, not just the duplicate.
  EXPECT_EQ(n, 0);
  // The context's next scope works.
  r = RunScope(s_, [&](TVCContext& c) -> core::Error {
    TC_TRY(c.GetTx().Exec("INSERT INTO u VALUES (2)"));
    return nullptr;
  });
  EXPECT_EQ(r.code, 200);
}

TEST_F(Fixture, DomainAndNodeFromPath) {
  AddDomains();
  http::Engine e;
  std::string seen;
  e.GET("/d/:domainId", {[&](http::Context& ec) {
          auto c = TVCContext::NewContext(ec, s_);
          // Starts as a successful result without a domain and is assigned inside the callback, so
          // it can still be read after the scope has ended.
          core::Result<std::optional<model::Domain>> d = std::optional<model::Domain>();
          (void)c->DoInCurrentContext([&]() -> core::Error {
            d = c->GetDomainFromPath();
            return d.ok() ? nullptr : d.error();
          });
          // Keeps three outcomes apart: a failed lookup, a domain that was found, and no such
          // domain.
          seen = !d.ok() ? "error" : (*d ? (*d)->Name : "none");
        }});
  e.GET("/n/:nodeId", {[&](http::Context& ec) {
          auto c = TVCContext::NewContext(ec, s_);
          // The getter panics before error() is evaluated, so the callback returns nothing; the
          // panic passes through the scope and its text is kept.
          seen = PanicText([&] { (void)c->DoInCurrentContext([&] { return c->GetNodeFromPath().error(); }); });
        }});
  Serve(e, "GET", "/d/10");
  EXPECT_EQ(seen, "live");
  // Domain 11 has a row but is deleted, and 99 was not inserted at all; both have to come out as
  // "none".
  Serve(e, "GET", "/d/11");
  EXPECT_EQ(seen, "none");
  Serve(e, "GET", "/d/99");
  EXPECT_EQ(seen, "none");
  s_.domains->fail = true;
  Serve(e, "GET", "/d/10");
  EXPECT_EQ(seen, "error") << "a database failure is not 'not found'";
  s_.domains->fail = false;
  // "x" is not an integer, so the getter panics before it asks the service for a node.
  Serve(e, "GET", "/n/x");
  EXPECT_EQ(seen, "node not in path");

  // The node belongs to the live domain 10. Node 6, asked for below, has no row and must come out
  // as "none", not as an error.
  ASSERT_TRUE(s_.db->Exec("INSERT INTO domain_node (id, domain_id, name, status) VALUES (5, 10, 'n1', 'on')").ok());
  e.GET("/node/:nodeId", {[&](http::Context& ec) {
          auto c = TVCContext::NewContext(ec, s_);
          core::Result<std::optional<model::DomainNode>> n = std::optional<model::DomainNode>();
          (void)c->DoInCurrentContext([&]() -> core::Error {
            n = c->GetNodeFromPath();
            return n.ok() ? nullptr : n.error();
          });
          seen = !n.ok() ? "error" : (*n ? (*n)->Name : "none");
        }});
  Serve(e, "GET", "/node/5");
  EXPECT_EQ(seen, "n1");
  Serve(e, "GET", "/node/6");
  EXPECT_EQ(seen, "none");
  s_.domains->fail = true;
  Serve(e, "GET", "/node/5");
  EXPECT_EQ(seen, "error");
  s_.domains->fail = false;
}

TEST(Sign, MatchesAnIndependentComputation) {
  // Computes the HMAC with the openssl command-line tool. The key is passed as hex digits, so
  // bytes such as zero survive the command line, and the data goes through a file for the same
  // reason. tr maps '+' and '/' to '-' and '_', the URL-safe alphabet; the '=' padding stays.
  auto openssl = [](const std::string& alg, const std::string& key, const std::string& data) {
    std::string path = ::testing::TempDir() + "/sign-data";
    std::ofstream(path, std::ios::binary) << data;
    std::string cmd = "openssl dgst -" + alg + " -mac HMAC -macopt hexkey:" + crypto::HexEncode(key) + " -binary " +
                      path + " | base64 -w0 | tr '+/' '-_'";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[256];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
    return out;
  };
  struct Case {
    std::string key, data;
  };
  // The second row gives explicit lengths because its strings contain zero bytes: built from the
  // bare literal, the key would be empty and the data would stop after "body".
  for (const auto& c : std::vector<Case>{{"secret", "/path?a=1"},
                                         {std::string("\x00\xff\x10", 3), std::string("body\0\n", 6)},
                                         {"k", std::string(1000, 'x')}}) {
    std::string v2 = CalculateSignV2(c.key, c.data);
    EXPECT_EQ(v2, openssl("sha256", c.key, c.data));
    // SHA-256 yields 32 bytes: ten groups of three make 40 characters, and the two bytes left over
    // make three more and one '=', 44 in all.
    EXPECT_EQ(v2.size(), 44u);
    EXPECT_EQ(v2.back(), '=');
    std::string v1 = CalculateSign(c.key, c.data);
    EXPECT_EQ(v1, openssl("sha1", c.key, c.data));
    // SHA-1 yields 20 bytes: six groups make 24 characters, and the last two bytes make three more
    // and one '=', 28 in all.
    EXPECT_EQ(v1.size(), 28u);
  }
  // An empty key is a valid key (OpenSSL's CLI cannot take one; RFC 4231-style check by length).
  EXPECT_EQ(CalculateSignV2("", "x").size(), 44u);
}

TEST(Sign, ExtractParamsForSign) {
  auto [t0, s0, e0] = ExtractParamsForSign({});
  EXPECT_EQ(t0, "");
  EXPECT_EQ(s0, "");
  // The first value of sign is returned as the signature, and none of its values enter the text to
  // be signed.
  auto [t1, s1, e1] = ExtractParamsForSign({{"sign", {"S", "T"}}});
  EXPECT_EQ(t1, "");
  EXPECT_EQ(s1, "S");
  // Names are taken in byte order, capitals first: B, a, b, c. Each contributes its first value,
  // so 0, 1 and 2 join to "012"; the second value of a is left out, c has none to give, and sign
  // is returned separately.
  auto [t2, s2, e2] = ExtractParamsForSign({{"b", {"2"}}, {"a", {"1", "9"}}, {"sign", {"S"}}, {"c", {}}, {"B", {"0"}}});
  EXPECT_EQ(t2, "012");
  EXPECT_EQ(s2, "S");
  EXPECT_FALSE(e2);
}

TEST_F(Fixture, SignaturePath) {
  AddDomains();
  http::Engine e;
  std::string after;  // what the route's handler read of the body
  int64_t seen_domain = 0;
  // Behaves like a handler behind the check: a refused request has already been answered and
  // aborted, so the route has to leave before it asks for the domain, which would panic.
  auto route = [&](http::Context& ec) {
    auto c = TVCContext::NewContext(ec, s_);
    CheckDomainAuthorization(*c);
    if (ec.IsAborted()) return;
    seen_domain = c->GetDomainFromContext().ID;
    // The check has to read the body to verify the signature, so this second read shows that the
    // body was put back for the handler.
    after = *io::ReadAll(*ec.Request().body);
    ec.String(200, "ok");
  };
  e.GET("/tvn/x", {route});
  e.POST("/tvn/x", {route});
  // A separate engine that calls CheckHmacV2 directly with a bound of 8 bytes for the body, so
  // short literals are enough to cross it.
  auto limited = std::make_shared<http::Engine>();
  limited->POST("/tvn/x", {[&](http::Context& ec) {
                  auto c = TVCContext::NewContext(ec, s_);
                  CheckHmacV2(*c, 8);
                }});

  const std::string body = R"({"a":1})";
  // The signed text is the body followed directly by path and query, here {"a":1}/tvn/x?q=1. A GET
  // has no body, so its path and query are signed alone.
  const std::string sig_post = CalculateSignV2("k10", body + "/tvn/x?q=1");
  const std::string sig_get = CalculateSignV2("k10", "/tvn/x?q=1");
  // Base64 is case-sensitive, so the lower-cased text is a different signature.
  std::string lower = core::strings::ToLower(sig_post);
  struct Case {
    std::string name, method, target, body;
    std::vector<std::pair<std::string, std::string>> headers;
    int want;
    std::string key;  // expected messageKey, or a body fragment
  };
  // Among the signature rows, a missing or malformed header gives 400 and names the header, while
  // a wrong signature and an unknown, deleted or secretless domain share one 403 key. The row with
  // the empty secret carries the very signature an empty key produces and is refused all the same.
  // A request that brings a token is judged by the token: the row with authToken=bad has a
  // matching signature and still gets 403.
  const std::vector<Case> cases = {
      {"post ok",
       "POST",
       "/tvn/x?q=1",
       body,
       {{"X-TarvoCloud-DomainId", "10"}, {"X-TarvoCloud-Sign", sig_post}},
       200,
       ""},
      {"get ok", "GET", "/tvn/x?q=1", "", {{"X-TarvoCloud-DomainId", "10"}, {"X-TarvoCloud-Sign", sig_get}}, 200, ""},
      {"get signature on post",
       "POST",
       "/tvn/x?q=1",
       body,
       {{"X-TarvoCloud-DomainId", "10"}, {"X-TarvoCloud-Sign", sig_get}},
       403,
       "not.authenticated"},
      {"letter case",
       "POST",
       "/tvn/x?q=1",
       body,
       {{"X-TarvoCloud-DomainId", "10"}, {"X-TarvoCloud-Sign", lower}},
       403,
       "not.authenticated"},
      {"other query",
       "POST",
       "/tvn/x?q=2",
       body,
       {{"X-TarvoCloud-DomainId", "10"}, {"X-TarvoCloud-Sign", sig_post}},
       403,
       "not.authenticated"},
      {"no id",
       "POST",
       "/tvn/x?q=1",
       body,
       {{"X-TarvoCloud-Sign", sig_post}},
       400,
       "X-TarvoCloud-DomainId.Header not found"},
      {"bad id",
       "POST",
       "/tvn/x?q=1",
       body,
       {{"X-TarvoCloud-DomainId", "1x"}, {"X-TarvoCloud-Sign", sig_post}},
       400,
       "X-TarvoCloud-DomainId.strconv.ParseInt: parsing \\\"1x\\\": invalid syntax"},
      {"unknown domain",
       "POST",
       "/tvn/x?q=1",
       body,
       {{"X-TarvoCloud-DomainId", "99"}, {"X-TarvoCloud-Sign", sig_post}},
       403,
       "not.authenticated"},
      {"deleted domain",
       "POST",
       "/tvn/x?q=1",
       body,
       {{"X-TarvoCloud-DomainId", "11"}, {"X-TarvoCloud-Sign", CalculateSignV2("k11", body + "/tvn/x?q=1")}},
       403,
       "not.authenticated"},
      {"empty secret",
       "POST",
       "/tvn/x?q=1",
       body,
       {{"X-TarvoCloud-DomainId", "12"}, {"X-TarvoCloud-Sign", CalculateSignV2("", body + "/tvn/x?q=1")}},
       403,
       "not.authenticated"},
      {"no sign",
       "POST",
       "/tvn/x?q=1",
       body,
       {{"X-TarvoCloud-DomainId", "10"}},
       400,
       "X-TarvoCloud-Sign.Header not found"},
      // Without the header an unknown or deleted domain is told from a live one no more than
      // with it.
      {"no sign, unknown domain",
       "POST",
       "/tvn/x?q=1",
       body,
       {{"X-TarvoCloud-DomainId", "99"}},
       400,
       "X-TarvoCloud-Sign.Header not found"},
      {"no sign, deleted domain",
       "POST",
       "/tvn/x?q=1",
       body,
       {{"X-TarvoCloud-DomainId", "11"}},
       400,
       "X-TarvoCloud-Sign.Header not found"},
      {"token refused, signature not looked at",
       "POST",
       "/tvn/x?q=1&authToken=bad",
       body,
       {{"X-TarvoCloud-DomainId", "10"},
        {"X-TarvoCloud-Sign", CalculateSignV2("k10", body + "/tvn/x?q=1&authToken=bad")}},
       403,
       "not.authenticated"},
      {"token ok", "GET", "/tvn/x", "", {{"Authorization", "Bearer domain:10"}}, 200, ""},
      {"token of a deleted domain",
       "GET",
       "/tvn/x",
       "",
       {{"Authorization", "Bearer domain:11"}},
       403,
       "active domain 11 not found by id from claims"},
  };
  for (const auto& c : cases) {
    // Reset for each case, so values left by an earlier accepted request cannot satisfy the checks
    // below.
    after.clear();
    seen_domain = 0;
    Reply r = Serve(e, c.method, c.target, c.body, c.headers);
    EXPECT_EQ(r.code, c.want) << c.name << ": " << r.body;
    if (c.want == 200) {
      EXPECT_EQ(seen_domain, 10) << c.name;
      // An empty body in the GET rows has to come back empty as well.
      EXPECT_EQ(after, c.body) << c.name << ": the handler reads the whole body again";
    } else {
      EXPECT_NE(r.body.find(c.key), std::string::npos) << c.name << ": " << r.body;
    }
  }

  // The request below is the accepted one from the table, so the failing lookup is the one
  // difference. It has to give 500, not the 403 of an unknown domain.
  s_.domains->fail = true;
  Reply r = Serve(e, "POST", "/tvn/x?q=1", body, {{"X-TarvoCloud-DomainId", "10"}, {"X-TarvoCloud-Sign", sig_post}});
  EXPECT_EQ(r.code, 500) << "database failure";
  EXPECT_NE(r.body.find("internal.server.error"), std::string::npos);
  s_.domains->fail = false;

  // Nine bytes against a bound of eight. The signature matches the body, so the size is the sole
  // ground for the refusal.
  r = Serve(*limited, "POST", "/tvn/x", "123456789",
            {{"X-TarvoCloud-DomainId", "10"}, {"X-TarvoCloud-Sign", CalculateSignV2("k10", "123456789/tvn/x")}});
  EXPECT_EQ(r.code, 413);
  r = Serve(*limited, "POST", "/tvn/x", "12345678",
            {{"X-TarvoCloud-DomainId", "10"}, {"X-TarvoCloud-Sign", CalculateSignV2("k10", "12345678/tvn/x")}});
  EXPECT_EQ(r.code, 200) << "a body of exactly the bound passes: " << r.body;
  // An unknown, a deleted and a secretless domain meet the same bound before their refusal.
  for (const char* id : {"99", "11", "12"}) {
    // The bound is applied before the verdict on the domain: nine bytes give 413 for each of the
    // three ids, and with eight bytes the request gets as far as the 403.
    r = Serve(*limited, "POST", "/tvn/x", "123456789", {{"X-TarvoCloud-DomainId", id}, {"X-TarvoCloud-Sign", "x"}});
    EXPECT_EQ(r.code, 413) << id << ": " << r.body;
    r = Serve(*limited, "POST", "/tvn/x", "12345678", {{"X-TarvoCloud-DomainId", id}, {"X-TarvoCloud-Sign", "x"}});
    EXPECT_EQ(r.code, 403) << id << ": " << r.body;
  }
}

}  // namespace
}  // namespace local_tarvocloud::service::helper

namespace local_tarvocloud::service::helper {
namespace {

// These replies open no scope, so the fake services are used without a database.
TEST(Replies, SignInAndRedirects) {
  testsupport::FakeServices s;
  http::Engine e;
  e.POST("/login", {[&](http::Context& ec) {
           auto c = TVCContext::NewContext(ec, s);
           model::User u;
           u.ID = 3;
           u.Email = "a@b";
           c->ResponseLoggedIn(u, "web");
         }});
  e.GET("/old", {[&](http::Context& ec) { TVCContext::NewContext(ec, s)->RedirectToOldDomainAddPage(); }});
  e.GET("/page", {[&](http::Context& ec) {
          // The page values are parsed from the request's query; the route prints them as
          // limit/offset.
          auto p = TVCContext::NewContext(ec, s)->ParsePageParamsFromContextOrDefault();
          ec.String(200, std::to_string(p->Limit()) + "/" + std::to_string(p->Offset()));
        }});
  auto r = Serve(e, "POST", "/login");
  EXPECT_EQ(r.code, 200);
  // JSONResponseOk writes the response's own body without the usual envelope, so there is no
  // messageKey, and without a warning that field is absent too.
  EXPECT_EQ(r.body,
            R"({"result":"Ok","statusCode":200,"resultObject":{"accessToken":"access","refreshToken":"refresh"}})");
  // The setting lasts for the following requests. The fake passes this error on as a warning next
  // to the tokens, so the sign-in still succeeds.
  s.auth->token_error = ErrSuspiciousActivityDetected;
  r = Serve(e, "POST", "/login");
  EXPECT_EQ(r.code, 200);
  EXPECT_NE(r.body.find(R"("warning":"suspicious.activity.detected")"), std::string::npos) << r.body;
  // The same text from another error value is a failure, not the warning.
  s.auth->token_error = core::errors::New("suspicious.activity.detected");
  EXPECT_EQ(Serve(e, "POST", "/login").code, 500);

  r = Serve(e, "GET", "/old?x=1");
  EXPECT_EQ(r.code, 302);
  EXPECT_FALSE(r.header.Get("Location").empty());
  // The limit is clamped: 500 comes out as 200, while 7 below is taken as it is. Without
  // parameters the limit is 20 and the offset 0.
  EXPECT_EQ(Serve(e, "GET", "/page?page[limit]=500&page[offset]=3").body, "200/3");
  EXPECT_EQ(Serve(e, "GET", "/page").body, "20/0");
  EXPECT_EQ(Serve(e, "GET", "/page?page[limit]=7").body, "7/0");
}

}  // namespace
}  // namespace local_tarvocloud::service::helper
