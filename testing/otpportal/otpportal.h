#pragma once
// The operator's one-time-password portal on loopback. POST <base>generateOTP with
// {"msisdn","app"} makes a code for the number (readable by the test as if it had reached
// the telephone); POST <base>validateOTP with {"msisdn","app","otp"} answers responseCode
// 200 (right, the code is used up), 401 (wrong) or 404 (no code or expired). Both need the
// portal's basic authentication, "Content-Type: application/json" and an "X-Msisdn" header
// equal to the number; otherwise HTTP 400 or 401 with that responseCode.
#include <map>
#include <string>

#include "platform/core/mutex.h"
#include "testing/fakehttp/fakehttp.h"

namespace tctest::otpportal {

class Server {
 public:
  Server(std::string login, std::string password);
  // The base address, ending with a slash.
  std::string BaseURL() const { return http_.URL() + "/portal/"; }
  // The code last made for the number, "" when none is live.
  std::string CodeFor(const std::string& msisdn) const;
  // The number's code expires.
  void Expire(const std::string& msisdn);
  // Answers every request with this HTTP status and body instead (0 ends it).
  void FailWith(int status, std::string body = "");
  size_t Count() const { return http_.Count(); }
  fakehttp::Seen Last() const { return http_.Last(); }

 private:
  fakehttp::Reply Answer(const fakehttp::Seen& s);

  std::string login_, password_;
  mutable core::Mutex mu_;
  std::map<std::string, std::string> codes_ TC_GUARDED_BY(mu_);
  int next_ TC_GUARDED_BY(mu_) = 0;
  int fail_status_ TC_GUARDED_BY(mu_) = 0;
  std::string fail_body_ TC_GUARDED_BY(mu_);
  fakehttp::Server http_;
};

}  // namespace tctest::otpportal
