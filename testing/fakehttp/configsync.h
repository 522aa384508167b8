#pragma once
// A stand-in configuration synchronizer: GET /api/v1/configsync/camerasDomain answers each
// bearer token with the camera list the test gave it and 403 to any other token; every
// other route is 404. The recording server underneath is there for the test to inspect.
#include <map>
#include <string>

#include "testing/fakehttp/fakehttp.h"

namespace tctest::fakehttp {

class ConfigSync {
 public:
  static constexpr const char* kPath = "/api/v1/configsync/camerasDomain";

  ConfigSync();
  // The reply to "Bearer <token>": a JSON body, 200.
  void SetCameras(const std::string& token, std::string body);
  // Any reply for the token (a status of the synchronizer's own choosing).
  void SetReply(const std::string& token, Reply r);

  const std::string& URL() const { return server.URL(); }
  // The number of requests that reached the camera route.
  size_t CameraRequests() const;

  Server server;

 private:
  mutable core::Mutex mu_;
  std::map<std::string, Reply> replies_ TC_GUARDED_BY(mu_);
};

}  // namespace tctest::fakehttp
