#include "uploader/internal/config/config.h"

#include <cctype>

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

// The password of a keyword/value connection string ("host=h password='p w'"), or of a
// URL's query ("?password=..."), replaced by xxxxx. Values may be quoted with '...' and
// hold \' and \\; blanks may surround the "=".
std::string RedactKeywords(const std::string& s, bool url_query) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    size_t word = i;
    while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '_')) ++i;
    bool password =
        i - word == 8 && s.compare(word, 8, "password") == 0 &&
        (word == 0 || s[word - 1] == ' ' || s[word - 1] == '\t' || s[word - 1] == '?' || s[word - 1] == '&');
    size_t eq = i;
    if (!url_query)
      while (eq < s.size() && (s[eq] == ' ' || s[eq] == '\t')) ++eq;
    if (!password || eq >= s.size() || s[eq] != '=') {
      out.append(s, word, std::max(i, word + 1) - word);
      i = std::max(i, word + 1);
      continue;
    }
    ++eq;
    if (!url_query)
      while (eq < s.size() && (s[eq] == ' ' || s[eq] == '\t')) ++eq;
    size_t end = eq;
    if (url_query) {
      while (end < s.size() && s[end] != '&' && s[end] != '#') ++end;
    } else if (end < s.size() && s[end] == '\'') {
      for (++end; end < s.size() && s[end] != '\''; ++end)
        if (s[end] == '\\') ++end;
      if (end < s.size()) ++end;
    } else {
      while (end < s.size() && s[end] != ' ' && s[end] != '\t') ++end;
    }
    out.append(s, word, eq - word).append("xxxxx");
    i = end;
  }
  return out;
}

// Drops the password of a database address: postgres://user:password@host/db, a
// password in its query, or the keyword form.
std::string RedactURL(const std::string& url) {
  size_t scheme = url.find("://");
  if (scheme == std::string::npos) return RedactKeywords(url, false);
  std::string out = url;
  size_t at = out.find('@', scheme + 3), slash = out.find('/', scheme + 3);
  if (at != std::string::npos && (slash == std::string::npos || at < slash)) {
    size_t colon = out.find(':', scheme + 3);
    if (colon != std::string::npos && colon < at) out = out.substr(0, colon + 1) + "xxxxx" + out.substr(at);
  }
  size_t q = out.find('?');
  if (q == std::string::npos) return out;
  return out.substr(0, q) + RedactKeywords(out.substr(q), true);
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
