/*
 * Answers token checks from a table the test fills. A request goes through Answer, which tries the
 * forced failure first, then path and method, then the secret, then the token. The test changes
 * the table while the HTTP server may be calling Answer, so both sides take the same mutex.
 */
#include "testing/recaptcha/recaptcha.h"

#include "platform/json/json.h"
#include "platform/url/url.h"

namespace tctest::recaptcha {
namespace {

struct Reply {
  bool Success = false;
  std::string ChallengeTS, Hostname, Action;
  double Score = 0;
  std::vector<std::string> ErrorCodes;
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("success", &Reply::Success), dyn::F("challenge_ts", &Reply::ChallengeTS),
                           dyn::F("hostname", &Reply::Hostname), dyn::F("action", &Reply::Action),
                           dyn::F("score", &Reply::Score), dyn::F("error-codes", &Reply::ErrorCodes, dyn::kOmitEmpty));
  }
};

// The status is 200 even when a token is refused: the outcome is in the body's "success" and
// "error-codes".
fakehttp::Reply JSON(const Reply& r) { return {200, "application/json", json::Marshal(r)}; }

}  // namespace

// The callback keeps `this`, so the object has to stay at one address while http_ can still call
// it.
Server::Server(std::string secret) : secret_(std::move(secret)) {
  http_.AnswerWith([this](const fakehttp::Seen& s) { return Answer(s); });
}

// Setting a token again replaces its verdict. Answer does not use a verdict up, so a token can be
// checked repeatedly.
void Server::Set(const std::string& token, Verdict v) {
  core::MutexLock l(mu_);
  verdicts_[token] = std::move(v);
}

// Status 0 switches the forced failure off again, since Answer tests for non-zero.
void Server::FailWith(int status, std::string body) {
  core::MutexLock l(mu_);
  fail_status_ = status;
  fail_body_ = std::move(body);
}

fakehttp::Reply Server::Answer(const fakehttp::Seen& s) {
  core::MutexLock l(mu_);
  if (fail_status_) return {fail_status_, "text/plain", fail_body_};
  if (s.path != "/recaptcha/api/siteverify") return {404, "text/plain", "not found"};
  if (s.method != "POST") return {405, "text/plain", "method not allowed"};
  // The service takes its parameters from a form body or from the query.
  bool form = s.header.Get("Content-Type").rfind("application/x-www-form-urlencoded", 0) == 0;
  // The type is matched by prefix, so one followed by "; charset=utf-8" still counts as a form.
  auto q = url::ParseQuery(form ? s.body : s.raw_query).first;
  Reply r;
  r.ChallengeTS = "2026-01-02T03:04:05Z";
  r.Hostname = "localhost";
  if (q.Get("secret") != secret_) {
    r.ErrorCodes = {"invalid-input-secret"};
    return JSON(r);
  }
  auto it = verdicts_.find(q.Get("response"));
  if (it == verdicts_.end()) {
    r.ErrorCodes = {q.Get("response").empty() ? "missing-input-response" : "invalid-input-response"};
    return JSON(r);
  }
  r.Success = it->second.success;
  r.Score = it->second.score;
  r.ErrorCodes = it->second.error_codes;
  return JSON(r);
}

}  // namespace tctest::recaptcha
