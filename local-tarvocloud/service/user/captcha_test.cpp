/*
 * Runs the captcha verifier against a test reCAPTCHA server that is told which verdict to give for
 * each token. A verifier is built from a type, a secret and a base URL, and what Verify returns is
 * compared as text or inspected as an error. The cases cover how the type changes the verdict,
 * what the request carries, and what comes back when the service gives no usable reply. Replies
 * must be set on the server before Verify is called.
 */
#include "local-tarvocloud/service/user/captcha.h"

#include <gtest/gtest.h>

#include "local-tarvocloud/util/provider_error.h"
#include "platform/url/url.h"
#include "testing/recaptcha/recaptcha.h"

namespace local_tarvocloud::service::user {
namespace {

// Folds the three outcomes into one string, so a table row can expect a verdict or an exact error
// message in the same column.
std::string Outcome(const core::Result<bool>& r) {
  if (!r.ok()) return r.error().Message();
  return *r ? "pass" : "fail";
}

TEST(Captcha, VerdictsByType) {
  tctest::recaptcha::Server srv("site-secret");
  srv.Set("ok", {true, 0.9, {}});
  srv.Set("refused", {false, 0.9, {}});
  srv.Set("doubted", {true, 0.9, {"timeout-or-duplicate"}});
  // The score check is strictly greater than 0.5: exactly 0.5 fails and 0.51 passes, which pins
  // the boundary from both sides.
  srv.Set("half", {true, 0.5, {}});
  srv.Set("above-half", {true, 0.51, {}});
  srv.Set("zero", {true, 0, {}});
  struct Case {
    std::string type, token, want;
  } cases[] = {
      {"reCAPTCHAv2", "ok", "pass"},
      {"reCAPTCHAv2", "refused", "fail"},
      {"reCAPTCHAv2", "zero", "pass"},  // no score is asked of the checkbox kind
      {"reCAPTCHAv2", "doubted", "verify failed with errors [timeout-or-duplicate]"},
      {"reCAPTCHAv3", "half", "fail"},
      {"reCAPTCHAv3", "above-half", "pass"},
      {"reCAPTCHAv3", "refused", "fail"},
      {"reCAPTCHAv3", "doubted", "verify failed with errors [timeout-or-duplicate]"},
      {"reCAPTCHAv3", "unknown", "verify failed with errors [invalid-input-response]"},
      {"reCAPTCHAv3", "", "verify failed with errors [missing-input-response]"},
      // Any other type is the score-based check.
      {"recaptchav2", "half", "fail"},
      {"", "above-half", "pass"},
  };
  for (const auto& tc : cases) {
    auto v = NewCaptchaVerifier(tc.type, "site-secret", srv.URL());
    EXPECT_EQ(Outcome(v->Verify(tc.token)), tc.want) << tc.type << " " << tc.token;
  }
}

TEST(Captcha, TheRequestCarriesSecretAndAnswerInAFormBody) {
  // Secret and token hold &, =, + and a space, which would split or change the form fields if they
  // were not encoded.
  tctest::recaptcha::Server srv("s&c=ret");
  srv.Set("a+b c&d", {true, 1, {}});
  auto v = NewCaptchaVerifier("reCAPTCHAv3", "s&c=ret", srv.URL() + "/");
  // Passing also shows that the base URL's trailing slash is dropped before the path is appended.
  EXPECT_EQ(Outcome(v->Verify("a+b c&d")), "pass");
  auto seen = srv.Last();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.path, "/recaptcha/api/siteverify");
  // Nothing in the query, where proxies and logs would keep the secret.
  EXPECT_EQ(seen.raw_query, "");
  EXPECT_EQ(seen.header.Get("Content-Type"), "application/x-www-form-urlencoded");
  auto q = url::ParseQuery(seen.body).first;
  EXPECT_EQ(q.Get("secret"), "s&c=ret");
  EXPECT_EQ(q.Get("response"), "a+b c&d");

  auto wrong = NewCaptchaVerifier("reCAPTCHAv2", "other", srv.URL());
  EXPECT_EQ(Outcome(wrong->Verify("a+b c&d")), "verify failed with errors [invalid-input-secret]");
}

TEST(Captcha, TransportAndStatusFailuresFail) {
  tctest::recaptcha::Server srv("k");
  srv.FailWith(500, "down");
  auto v = NewCaptchaVerifier("reCAPTCHAv3", "k", srv.URL());
  auto r = v->Verify("x");
  ASSERT_FALSE(r.ok());
  // No verdict: a call failure, which the sign-in logs and does not show.
  EXPECT_TRUE(core::errors::As<util::ProviderCallError>(r.error())) << r.error().Message();
  // A redirect counts as a failure because the verifier's client does not follow it.
  srv.FailWith(302, "");
  EXPECT_FALSE(v->Verify("x").ok());
  srv.FailWith(200, "not json");
  EXPECT_FALSE(v->Verify("x").ok());
  // A long, distinctive secret makes the text search below meaningful; "k" could turn up in any
  // message.
  auto nowhere = NewCaptchaVerifier("reCAPTCHAv3", "k-secret-value", "http://127.0.0.1:1");
  auto failed = nowhere->Verify("x");
  ASSERT_FALSE(failed.ok());
  // The failure's text, which the sign-in logs, never names the secret.
  EXPECT_EQ(failed.error().Message().find("k-secret-value"), std::string::npos) << failed.error().Message();
}

}  // namespace
}  // namespace local_tarvocloud::service::user
