/*
 * Gives domain lists checked access to ids and their JSON form, and prepares the parameters of a
 * new domain. The default limits are shared by the whole process and read when `ValidateAndClean`
 * runs, so a later `SetDomainDefaults` does not touch records already cleaned. `WithKeys` changes
 * the record it is called on, while the other `With` methods leave it alone and return a changed
 * copy.
 */
#include <atomic>

#include "local-tarvocloud/model/domains.h"
#include "local-tarvocloud/model/domains_fields.h"
#include "local-tarvocloud/util/keys.h"
#include "platform/core/strings.h"
#include "platform/json/json.h"

namespace local_tarvocloud::model {

namespace {

// Atomic, so threads may read the defaults while they are being set; 0 and 10000 hold until then.
std::atomic<int64_t> default_mm_size{0};
std::atomic<long long> default_event_limit{10000};

// Zero means "not given" and a negative value means a limit of zero: with a fallback of 10000, -1
// gives 0, 0 gives 10000 and 50 stays 50. Both arguments must have exactly the same type, or N
// cannot be deduced.
template <class N>
N Limit(N v, N fallback) {
  if (v < 0) return 0;
  return v == 0 ? fallback : v;
}

}  // namespace

int64_t DomainList::GetID(int i) const {
  if (i < 0 || static_cast<size_t>(i) >= size())
    core::Panic(core::Sprintf("domain list: index %d out of %d", i, size()));
  return (*this)[static_cast<size_t>(i)].ID;
}

// The cast hands the JSON code the plain vector instead of the class whose own method this is.
std::string DomainList::MarshalJSON() const { return json::Marshal(static_cast<const std::vector<Domain>&>(*this)); }

core::Error DomainList::UnmarshalJSON(std::string_view data) {
  return json::Unmarshal(data, static_cast<std::vector<Domain>&>(*this));
}

int64_t DomainPage::GetID(int i) const {
  if (i < 0 || static_cast<size_t>(i) >= Domains.size())
    core::Panic(core::Sprintf("domain page: index %d out of %d", i, Domains.size()));
  return Domains[static_cast<size_t>(i)].DomainWithRole.Domain.ID;
}

// Two separate stores: a concurrent reader may see the new size together with the old event limit.
void SetDomainDefaults(int64_t mm_size, long long event_limit) {
  default_mm_size = mm_size;
  default_event_limit = event_limit;
}
int64_t DefaultMMSize() { return default_mm_size; }
long long DefaultEventLimit() { return default_event_limit; }

// Clean a record once only: a negative limit becomes 0, which a second pass would replace with the
// default. On an error the name is already trimmed, but the fields after the type check are
// unchanged.
core::Error DomainCreateParams::ValidateAndClean() {
  // Trimmed before the test, so a name of blanks alone is refused as empty.
  DomainName = std::string(core::strings::TrimSpace(DomainName));
  if (DomainName.empty()) return core::errors::New("empty domain name");
  if (DomainType != kDomainTypeManaged && DomainType != kDomainTypeOnSite && DomainType != kDomainTypeTunnelDevice)
    return core::errors::New("unknown domain type");
  if (CreatedAt.IsZero()) CreatedAt = core::Now();
  NodeName = std::string(core::strings::TrimSpace(NodeName));
  MMSize = Limit(MMSize, DefaultMMSize());
  EmailLimit = Limit(EmailLimit, kDefaultEmailLimitPerDay);
  EventLimit = Limit(EventLimit, DefaultEventLimit());
  return nullptr;
}

// An empty key becomes nullopt, so callers can tell "no key" from a stored text.
std::optional<std::string> DomainCreateParams::NullablePrivateKey() const {
  if (PrivateKey.empty()) return std::nullopt;
  return PrivateKey;
}

std::optional<std::string> DomainCreateParams::NullablePublicKey() const {
  if (PublicKey.empty()) return std::nullopt;
  return PublicKey;
}

// Both keys are assigned only after the pair was made, so a failure leaves the old ones in place.
core::Error DomainCreateParams::WithKeys() {
  util::RSAKeyPair keys = TC_TRY(util::CreateRSAKeys());
  PrivateKey = std::move(keys.private_pem);
  PublicKey = std::move(keys.public_pem);
  return nullptr;
}

DomainCreateParams DomainCreateParams::WithSecret(std::vector<uint8_t> secret) const {
  DomainCreateParams p = *this;
  p.Secret = std::move(secret);
  return p;
}

DomainCreateParams DomainCreateParams::WithName(std::string name) const {
  DomainCreateParams p = *this;
  p.DomainName = std::move(name);
  return p;
}

DomainCreateParams DomainCreateParams::WithMMSize(int64_t mm_size) const {
  DomainCreateParams p = *this;
  p.MMSize = mm_size;
  return p;
}

DomainCreateParams DomainCreateParams::WithVmsVersion(std::optional<std::string> version) const {
  DomainCreateParams p = *this;
  p.VMSVersionInfo = std::move(version);
  return p;
}

}  // namespace local_tarvocloud::model
