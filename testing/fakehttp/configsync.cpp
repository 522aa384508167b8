#include "testing/fakehttp/configsync.h"

namespace tctest::fakehttp {

ConfigSync::ConfigSync() {
  server.AnswerWith([this](const Seen& s) {
    if (s.method != "GET" || s.path != kPath) return Reply{.status = 404, .body = R"({"description":"not found"})"};
    std::string auth = s.header.Get("Authorization");
    core::MutexLock l(mu_);
    if (auth.starts_with("Bearer ")) {
      if (auto it = replies_.find(auth.substr(7)); it != replies_.end()) return it->second;
    }
    return Reply{.status = 403, .body = R"({"description":"access denied","key":"forbidden"})"};
  });
}

void ConfigSync::SetCameras(const std::string& token, std::string body) {
  SetReply(token, Reply{.body = std::move(body)});
}

void ConfigSync::SetReply(const std::string& token, Reply r) {
  core::MutexLock l(mu_);
  replies_[token] = std::move(r);
}

size_t ConfigSync::CameraRequests() const {
  size_t n = 0;
  for (const auto& s : server.Requests())
    if (s.path == kPath) n++;
  return n;
}

}  // namespace tctest::fakehttp
