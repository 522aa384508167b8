#pragma once
// The reCAPTCHA site-verification service on loopback: POST /recaptcha/api/siteverify with
// "secret" and "response" (a form body, else the query) answers the verdict scripted for that response
// token; a wrong secret or an unknown token fail as the real service does.
#include <map>
#include <string>
#include <vector>

#include "platform/core/mutex.h"
#include "testing/fakehttp/fakehttp.h"

namespace tctest::recaptcha {

struct Verdict {
  bool success = false;
  double score = 0;
  std::vector<std::string> error_codes;
};

class Server {
 public:
  explicit Server(std::string secret);
  // The base address the verifier is given.
  const std::string& URL() const { return http_.URL(); }
  void Set(const std::string& token, Verdict v);
  // Requests received, for checking what the client sent.
  size_t Count() const { return http_.Count(); }
  fakehttp::Seen Last() const { return http_.Last(); }
  // Answers every request with this status and body instead.
  void FailWith(int status, std::string body);

 private:
  fakehttp::Reply Answer(const fakehttp::Seen& s);

  std::string secret_;
  mutable core::Mutex mu_;
  std::map<std::string, Verdict> verdicts_ TC_GUARDED_BY(mu_);
  int fail_status_ TC_GUARDED_BY(mu_) = 0;
  std::string fail_body_ TC_GUARDED_BY(mu_);
  fakehttp::Server http_;
};

}  // namespace tctest::recaptcha
