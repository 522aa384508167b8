#include "uploader/internal/config/config.h"

#include "platform/json/json.h"

namespace uploader::internal::config {

namespace {
// Fixed at build time; the environment may override them.
struct VersionHolder {
  std::string PlanKey, BranchName, BuildNumber, RevisionNumber;
  static constexpr auto env() {
    using ::config::V;
    return std::make_tuple(V("", &VersionHolder::PlanKey, "PlanKey"), V("", &VersionHolder::BranchName, "BranchName"),
                           V("", &VersionHolder::BuildNumber, "BuildNumber"),
                           V("", &VersionHolder::RevisionNumber, "RevisionNumber"));
  }
};

// Drops the password of a postgres://user:password@host/db address.
std::string RedactURL(const std::string& url) {
  size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  size_t at = url.find('@', scheme + 3);
  if (at == std::string::npos) return url;
  size_t colon = url.find(':', scheme + 3);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + "xxxxx" + url.substr(at);
}
}  // namespace

std::string VersionInfo::String() const {
  return core::Sprintf("{PlanKey:%s BranchName:%s BuildNumber:%s RevisionNumber:%s}", PlanKey, BranchName, BuildNumber,
                       RevisionNumber);
}

core::Error SetEnvFromFile(std::span<const std::string> args, std::string* usage) {
  std::string diag;
  auto path = ::config::FindOption(args, "env-file", "Path to file with env values", &diag);
  if (!diag.empty()) {
    *usage = diag;
    return core::errors::New("usage");
  }
  if (!path || path->empty()) return nullptr;
  return ::config::LoadEnvFile(*path);
}

core::Result<Config> LoadConfig(::config::Lookup lookup) {
  Config c;
  ::config::Env env("UPLOADER", lookup);
  TC_CHECK(env.Fill(c));
  VersionHolder v;
  TC_CHECK(env.Fill(v));
  c.Version = {v.PlanKey, v.BranchName, v.BuildNumber, v.RevisionNumber};
  return c;
}

std::string RedactedJSON(const Config& c) {
  std::string out = "{";
  auto add = [&](const char* k, const std::string& v) {
    out += (out.size() > 1 ? "," : "") + json::Marshal(std::string(k)) + ":" + json::Marshal(v);
  };
  auto addn = [&](const char* k, int64_t v) {
    out += (out.size() > 1 ? "," : "") + json::Marshal(std::string(k)) + ":" + std::to_string(v);
  };
  auto addb = [&](const char* k, bool v) {
    out += (out.size() > 1 ? "," : "") + json::Marshal(std::string(k)) + ":" + (v ? "true" : "false");
  };
  add("LogDir", c.LogDir), add("LogLevel", c.LogLevel), add("DBType", c.DBType), add("DBURL", RedactURL(c.DBURL));
  add("StorageType", c.StorageType), add("LocalStorageDir", c.LocalStorageDir), add("MinioRegion", c.MinioRegion);
  add("MinioUserName", c.MinioUserName), add("MinioBucket", c.MinioBucket), add("MinioEndpoint", c.MinioEndpoint);
  addb("MinioSecured", c.MinioSecured), addb("NatsThumbsGroupDurable", c.NatsThumbsGroupDurable);
  addb("IsTest", c.IsTest), addn("PartialFilesTTLHours", c.PartialFilesTTLHours);
  addn("ExpiredFilesCleanPeriodHours", c.ExpiredFilesCleanPeriodHours);
  addn("KeepMMexportFilePeriod", c.KeepMMexportFilePeriod), add("HostName", c.HostName);
  add("NatsClusterID", c.NatsClusterID), add("NatsClientID", c.NatsClientID), add("NatsURL", c.NatsURL);
  add("NatsThumbsQueue", c.NatsThumbsQueue), add("NatsThumbsGroup", c.NatsThumbsGroup);
  addn("NatsThumbsWorkersCount", c.NatsThumbsWorkersCount);
  addn("GracefulShutdownTimeoutSec", c.GracefulShutdownTimeoutSec);
  addn("MediaThumbnailWidth", c.MediaThumbnailWidth), addn("MediaThumbnailHeight", c.MediaThumbnailHeight);
  addn("MaxAsyncThumbnailFails", c.MaxAsyncThumbnailFails), add("AuthorizerURL", c.AuthorizerURL);
  add("AuthorizerType", c.AuthorizerType);
  add("PlanKey", c.Version.PlanKey), add("BranchName", c.Version.BranchName);
  add("BuildNumber", c.Version.BuildNumber), add("RevisionNumber", c.Version.RevisionNumber);
  return out + "}";
}

}  // namespace uploader::internal::config
