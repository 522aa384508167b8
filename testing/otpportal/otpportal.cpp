/*
 * Imitates a one-time password portal with a route that issues a code for a phone number and one
 * that checks it. Every request goes through Server::Answer, which applies a forced failure first,
 * then checks method, credentials, body and number before it looks at the path. Codes live in
 * codes_ under mu_, where tests can read them with CodeFor or drop them with Expire.
 */
#include "testing/otpportal/otpportal.h"

#include "platform/http/request.h"
#include "platform/json/json.h"

namespace tctest::otpportal {
namespace {

struct Body {
  std::string Msisdn, App, Otp;
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("msisdn", &Body::Msisdn), dyn::F("app", &Body::App), dyn::F("otp", &Body::Otp));
  }
};

// The reference and timestamp are constants, so replies are the same on every run.
struct Header {
  std::string RequestRefID = "ref-1";
  long long ResponseCode = 0;
  std::string ResponseMessage, CustomerMessage, Timestamp = "2026-01-02T03:04:05Z";
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("requestRefId", &Header::RequestRefID), dyn::F("responseCode", &Header::ResponseCode),
                           dyn::F("responseMessage", &Header::ResponseMessage),
                           dyn::F("customerMessage", &Header::CustomerMessage),
                           dyn::F("timestamp", &Header::Timestamp));
  }
};

struct RespBody {
  long long ValidationCounter = 0;
  std::string ExtraDetails;
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("validationCounter", &RespBody::ValidationCounter),
                           dyn::F("extraDetails", &RespBody::ExtraDetails));
  }
};

struct Reply {
  Header header;
  RespBody body;
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("header", &Reply::header), dyn::F("body", &Reply::body));
  }
};

// The code serves as both the HTTP status and responseCode in the body, so the two always agree.
fakehttp::Reply Answer(int code, std::string message, std::string details = "") {
  Reply r;
  r.header.ResponseCode = code;
  r.header.ResponseMessage = std::move(message);
  r.body.ExtraDetails = std::move(details);
  return {code, "application/json", json::Marshal(r)};
}

}  // namespace

Server::Server(std::string login, std::string password) : login_(std::move(login)), password_(std::move(password)) {
  http_.AnswerWith([this](const fakehttp::Seen& s) { return Answer(s); });
}

std::string Server::CodeFor(const std::string& msisdn) const {
  core::MutexLock l(mu_);
  auto it = codes_.find(msisdn);
  return it == codes_.end() ? "" : it->second;
}

void Server::Expire(const std::string& msisdn) {
  core::MutexLock l(mu_);
  codes_.erase(msisdn);
}

// Takes effect for every later request, before any other check, until it is called with status 0.
void Server::FailWith(int status, std::string body) {
  core::MutexLock l(mu_);
  fail_status_ = status;
  fail_body_ = std::move(body);
}

fakehttp::Reply Server::Answer(const fakehttp::Seen& s) {
  core::MutexLock l(mu_);
  if (fail_status_) return {fail_status_, "text/plain", fail_body_};
  if (s.method != "POST") return {405, "text/plain", "method not allowed"};
  // Credentials come before the path, so an unknown path with a wrong login gets 401 and not 404.
  // The replies are built with the qualified otpportal::Answer because the plain name would find
  // this member function.
  if (s.header.Get("Authorization") != http::BasicAuthorization(login_, password_))
    return otpportal::Answer(401, "unauthorized");
  Body b;
  if (s.header.Get("Content-Type") != "application/json" || json::Unmarshal(s.body, b) || b.App.empty())
    return otpportal::Answer(400, "bad request");
  if (s.header.Get("X-Msisdn") != b.Msisdn) return otpportal::Answer(400, "msisdn mismatch");
  if (s.path == "/portal/generateOTP") {
    char code[8];
    // Multiplying a counter gives codes that are predictable yet differ from one request to the
    // next: a counter of 2 gives "015838". The padding keeps six digits, which fit the buffer with
    // their terminator.
    std::snprintf(code, sizeof code, "%06d", (++next_ * 7919) % 1000000);
    // A new code replaces the number's earlier one, which then no longer validates.
    codes_[b.Msisdn] = code;
    return otpportal::Answer(200, "otp sent");
  }
  if (s.path == "/portal/validateOTP") {
    auto it = codes_.find(b.Msisdn);
    // Never issued, already used and expired look the same here, since each means no entry.
    if (it == codes_.end()) return otpportal::Answer(404, "otp not found", "expired");
    // A wrong code leaves the entry in place, so the right one still works afterwards. The
    // attempts text is fixed; nothing is counted here.
    if (it->second != b.Otp) return otpportal::Answer(401, "otp invalid", "attempts left 2");
    // A code is good for one use; validating it again gives 404.
    codes_.erase(it);
    return otpportal::Answer(200, "otp valid", "ok");
  }
  return {404, "text/plain", "not found"};
}

}  // namespace tctest::otpportal
