/*
 * Answers each request the HTTP server receives through Pick, which looks up the script for the
 * path; the setters replace scripts under the same mutex, so a test can change an answer while the
 * server runs.
 */
#include "testing/calcfake/calcfake.h"

namespace tctest::calcfake {

Calculator::Calculator() {
  http_.AnswerWith([this](const fakehttp::Seen& s) { return Pick(s); });
}

void Calculator::Calc(Script s) {
  core::MutexLock lk(mu_);
  calc_ = std::move(s);
}
void Calculator::Detectors(Script s) {
  core::MutexLock lk(mu_);
  detectors_ = std::move(s);
}
void Calculator::Resolutions(Script s) {
  core::MutexLock lk(mu_);
  resolutions_ = std::move(s);
}

std::vector<std::string> Calculator::CalcBodies() const {
  std::vector<std::string> out;
  for (const auto& s : http_.Requests())
    if (s.path == "/calc/api/v1/calc") out.push_back(s.body);
  return out;
}

fakehttp::Reply Calculator::Pick(const fakehttp::Seen& s) {
  Script sc;
  {
    // The method is checked before the path, so a POST to an unknown path gets 405, not 404. The
    // script is copied out, so its reply is built without the lock.
    core::MutexLock lk(mu_);
    if (s.method != "GET") return {.status = 405, .body = R"({"error":"method not allowed"})"};
    if (s.path == "/calc/api/v1/calc")
      sc = calc_;
    else if (s.path == "/calc/api/v1/detectors")
      sc = detectors_;
    else if (s.path == "/calc/api/v1/resolutions")
      sc = resolutions_;
    else
      return {.status = 404, .body = R"({"error":"not found"})"};
  }
  return {.status = sc.status, .body = sc.body, .delay = sc.delay};
}

}  // namespace tctest::calcfake
