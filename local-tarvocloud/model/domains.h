#pragma once
// Domains as the lists of a user show them.
//
// Plain records: nothing here looks a record up, so no missing-record rule applies; a record
// belongs to whoever holds it and goes to other threads as a copy.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local-tarvocloud/model/domain_ids.h"
#include "local-tarvocloud/model/more.h"
#include "local-tarvocloud/model/records.h"

namespace local_tarvocloud::model {

// A list of domains that also serves as the list of their ids; its JSON form is the array.
class DomainList : public std::vector<Domain>, public IDGettersList {
 public:
  using std::vector<Domain>::vector;
  DomainList() = default;
  DomainList(std::vector<Domain> v) : std::vector<Domain>(std::move(v)) {}  // implicit: query results convert

  // A position outside the list is a broken invariant.
  int64_t GetID(int i) const override;
  int Len() const override { return static_cast<int>(size()); }
  std::string MarshalJSON() const;
  core::Error UnmarshalJSON(std::string_view data);
};

// A domain with the caller's role in it; the role's columns come as "role.<column>" and
// stay absent when the caller has none.
struct DomainWithRole {
  model::Domain Domain;
  std::optional<model::Role> Role;
  using FieldsApart = void;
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
  // Whether the installation holds the domain's latest security change; read with the
  // lists' page so that no statement of its own is needed.
  bool SecuritySynced = false;
  std::vector<DomainField> DomainManagedFields;
  std::optional<model::CameraDomainProperties> CameraProperties;
  using FieldsApart = void;
};

// A page of domains; as a list of ids it is as long as its count says.
struct DomainPage : IDGettersList {
  CommonPage Page;
  std::vector<DomainWithAdditionalData> Domains;
  long long CountInPage() const { return Page.Count; }
  int64_t TotalCount() const { return Page.Total; }
  const std::vector<DomainWithAdditionalData>& Content() const { return Domains; }
  // A position outside Domains is a broken invariant.
  int64_t GetID(int i) const override;
  int Len() const override { return static_cast<int>(Page.Count); }
};

// The defaults that ValidateAndClean fills in: the daily storage quota and the event limit
// come from the configuration and are set once at start, before any service runs.
inline constexpr long long kDefaultEmailLimitPerDay = 10;
void SetDomainDefaults(int64_t mm_size, long long event_limit);
int64_t DefaultMMSize();
long long DefaultEventLimit();

inline constexpr std::string_view kDomainTypeManaged = "vms/managed";
inline constexpr std::string_view kDomainTypeOnSite = "vms/on-site";
inline constexpr std::string_view kDomainTypeTunnelDevice = "device/tunnel";

// What creating a domain takes; in memory only. MMSize becomes the domain's MmSize,
// EmailLimit its EmailLimitPerDay.
struct DomainCreateParams {
  core::Time CreatedAt;  // zero means now
  std::string DomainName;
  std::vector<uint8_t> Secret;
  std::string NodeName;
  int64_t MMSize = 0;
  long long EmailLimit = 0;
  long long EventLimit = 0;
  std::string DomainType;
  std::string PrivateKey;  // PEM
  std::string PublicKey;   // PEM
  std::optional<bool> RunProxy;
  std::optional<std::string> Description;
  std::optional<std::string> VMSVersionInfo;  // JSON text of the server's version

  // Trims the name and node name, checks the type, fills the time and the limits
  // (negative is 0, 0 is the default). Stops at the first error.
  core::Error ValidateAndClean();
  std::optional<std::string> NullablePrivateKey() const;
  std::optional<std::string> NullablePublicKey() const;
  std::optional<std::string> NullableDescription() const { return Description; }
  bool GetRunProxy() const { return RunProxy.value_or(true); }
  // A fresh 2048-bit RSA key pair in PKCS #1 PEM; nothing changes when generation fails.
  core::Error WithKeys();
  DomainCreateParams WithSecret(std::vector<uint8_t> secret) const;
  DomainCreateParams WithName(std::string name) const;
  DomainCreateParams WithMMSize(int64_t mm_size) const;
  DomainCreateParams WithVmsVersion(std::optional<std::string> version) const;
};

// The first step of adding a domain by key agreement, bound from the query or form.
struct DomainAddParams {
  std::string DomainName;            // required
  std::string UUID;                  // required; names the pending request
  std::string PublicA;               // the on-site side's public value
  std::vector<uint8_t> DecodedPubA;  // filled from PublicA by the handler
  using FieldsApart = void;
};

// What the first step of the key agreement leaves for the second; in memory only.
struct FirstStepAddInfo {
  std::optional<model::User> User;
  std::vector<uint8_t> PubKeyB;  // the cloud's public value
  std::vector<uint8_t> Secret;   // the agreed secret
  std::string DomainName;
};

// The DSA key the domain service signs with, big integers as decimal text. Never serialised.
struct DsaParams {
  std::string Alg, P, Q, G, Pub, Priv;
};

}  // namespace local_tarvocloud::model
