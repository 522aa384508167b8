#pragma once
// Domains as the lists of a user show them.
#include <optional>
#include <string>
#include <vector>

#include "local-tarvocloud/model/more.h"
#include "local-tarvocloud/model/records.h"

namespace local_tarvocloud::model {

using DomainList = std::vector<Domain>;

// A domain with the caller's role in it; the role's columns come as "role.<column>" and
// stay absent when the caller has none.
struct DomainWithRole {
  model::Domain Domain;
  std::optional<model::Role> Role;
  static constexpr auto fields() {
    return std::make_tuple(F("", &DomainWithRole::Domain, kInline), F("Role", &DomainWithRole::Role, 0, "role"));
  }
};

// A domain with what a domain list shows besides the row; the handlers present it, so it
// has no JSON form of its own.
struct DomainWithAdditionalData {
  model::DomainWithRole DomainWithRole;
  std::string PublicURL;
  std::string WebClientURL;  // empty for a "device/tunnel" domain
  std::string FailoverURL;
  std::string WebConfiguratorURL;
  std::string Status;  // "online" or "offline"
  bool ArmedMode = false;
  std::string CloudAuthority;
  std::string CloudConnKey;
  std::vector<DomainField> DomainManagedFields;
  std::optional<model::CameraDomainProperties> CameraProperties;
  static constexpr auto fields() {
    using D = DomainWithAdditionalData;
    return std::make_tuple(F("", &D::DomainWithRole, kInline), F("", &D::ArmedMode, kNoJSON, "armed_mode"));
  }
};

struct DomainPage {
  CommonPage Page;
  std::vector<DomainWithAdditionalData> Domains;
  long long CountInPage() const { return Page.Count; }
  int64_t TotalCount() const { return Page.Total; }
  const std::vector<DomainWithAdditionalData>& Content() const { return Domains; }
};

}  // namespace local_tarvocloud::model
