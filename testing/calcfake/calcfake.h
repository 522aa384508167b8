#pragma once
// A stand-in platform calculator on loopback: answers the calculation (a GET with a JSON
// body) and the two catalogues with what the test scripted, records every request, and can
// answer with another status or hold the reply back for a while.
#include <string>
#include <vector>

#include "platform/core/core.h"
#include "platform/core/mutex.h"
#include "testing/fakehttp/fakehttp.h"

namespace tctest::calcfake {

// What one operation answers.
struct Script {
  int status = 200;
  std::string body;  // JSON
  core::Duration delay{};
};

class Calculator {
 public:
  Calculator();
  // "127.0.0.1:port"; the calculator serves under "/calc".
  const std::string& Addr() const { return http_.Addr(); }

  void Calc(Script s);
  void Detectors(Script s);
  void Resolutions(Script s);

  std::vector<fakehttp::Seen> Requests() const { return http_.Requests(); }
  fakehttp::Seen Last() const { return http_.Last(); }
  size_t Count() const { return http_.Count(); }
  void Clear() { http_.Clear(); }
  // The bodies of the calculations received, in order.
  std::vector<std::string> CalcBodies() const;

 private:
  fakehttp::Reply Pick(const fakehttp::Seen& s);

  mutable core::Mutex mu_;
  Script calc_ TC_GUARDED_BY(mu_){.body = "{}"};
  Script detectors_ TC_GUARDED_BY(mu_){.body = "[]"};
  Script resolutions_ TC_GUARDED_BY(mu_){.body = "[]"};
  fakehttp::Server http_;  // last, so it stops before the scripts go
};

}  // namespace tctest::calcfake
