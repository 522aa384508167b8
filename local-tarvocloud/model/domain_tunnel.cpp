#include <array>
#include <map>

#include "local-tarvocloud/model/tunnel.h"
#include "local-tarvocloud/model/tunnel_fields.h"
#include "platform/core/strconv.h"
#include "platform/core/strings.h"
#include "platform/json/json.h"

namespace local_tarvocloud::model {

namespace {

// The prefix address "//<publicAddr>/<prefix>/" when the connection serves the prefix.
std::string PrefixURL(const ConnectionInfo& c, std::string_view prefix) {
  if (!c.PrivateURLPrefixes) return "";
  for (const auto& p : *c.PrivateURLPrefixes)
    if (p == prefix) return core::Sprintf("//%s/%s/", c.PublicAddr, p);
  return "";
}

struct DomainAndToken {
  model::Domain Domain;
  std::string Token;
  static constexpr auto fields() {
    return std::make_tuple(F("", &DomainAndToken::Domain, kInline), F("token", &DomainAndToken::Token));
  }
};
struct TokenOnly {
  std::string Token;
  static constexpr auto fields() { return std::make_tuple(F("token", &TokenOnly::Token)); }
};

bool IsDomainKey(std::string_view key) {
  bool found = false;
  dyn::ForEachField<model::Domain>([&](const auto& f) {
    if (!(f.opts & kNoJSON) && !f.json.empty() && core::strings::EqualFold(f.json, key)) found = true;
  });
  return found;
}

// Four decimal integers separated by points.
core::Result<std::array<int64_t, 4>> ParseVersion(std::string_view v) {
  std::array<int64_t, 4> out{};
  size_t parts = 0;
  while (true) {
    size_t dot = v.find('.');
    if (parts == out.size()) return core::errors::New("invalid version format");
    std::string_view p = v.substr(0, dot);
    auto n = core::strconv::ParseInt(p, 10, 64);
    if (!n.ok()) return core::Errorf("invalid version part %q", std::string(p));
    out[parts] = *n;
    parts++;
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  if (parts != out.size()) return core::errors::New("invalid version format");
  return out;
}

}  // namespace

std::string VMSVersionInfo::ToJSON() const { return json::Marshal(*this); }

std::string ConnectionInfo::GetWebClientURL() const {
  if (!PrivateURLPrefixes || PrivateURLPrefixes->empty()) return "//" + PublicAddr + "/";
  return PrefixURL(*this, "webclient");
}

std::string ConnectionInfo::GetFailoverURL() const { return PrefixURL(*this, "failover"); }

std::string TvrDomainWithToken::MarshalJSON() const {
  if (!Domain) return json::Marshal(TokenOnly{Token});
  return json::Marshal(DomainAndToken{*Domain, Token});
}

core::Error TvrDomainWithToken::UnmarshalJSON(std::string_view data) {
  std::map<std::string, json::RawMessage> keys;
  TC_CHECK(json::Unmarshal(data, keys));
  bool has_domain = false;
  for (const auto& [k, _] : keys) has_domain = has_domain || IsDomainKey(k);
  DomainAndToken both;
  if (Domain) both.Domain = *Domain;
  both.Token = Token;
  TC_CHECK(json::Unmarshal(data, both));
  Token = std::move(both.Token);
  if (has_domain) Domain = std::move(both.Domain);
  return nullptr;
}

bool IsTVNTokenAllowed(std::string_view vms_version_json) {
  VMSVersionInfo info;
  if (json::Unmarshal(vms_version_json, info)) info = VMSVersionInfo{};
  auto have = ParseVersion(info.Version);
  auto want = ParseVersion("4.5.0.0");
  if (!have.ok() || !want.ok()) return false;
  for (size_t i = 0; i < 4; i++)
    if ((*have)[i] != (*want)[i]) return (*have)[i] > (*want)[i];
  return true;
}

}  // namespace local_tarvocloud::model
