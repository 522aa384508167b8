#include <atomic>

#include "local-tarvocloud/model/domains.h"
#include "local-tarvocloud/model/domains_fields.h"
#include "local-tarvocloud/util/keys.h"
#include "platform/json/json.h"

namespace local_tarvocloud::model {

namespace {

std::atomic<int64_t> default_mm_size{0};
std::atomic<long long> default_event_limit{10000};

// The length of the white-space character at the start of s, 0 when there is none:
// ASCII blanks, NEL, no-break space and the Unicode space separators.
size_t SpaceAt(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = s[0];
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  auto is = [&](std::string_view seq) { return s.substr(0, seq.size()) == seq; };
  if (is("\xC2\x85") || is("\xC2\xA0")) return 2;
  if (is("\xE1\x9A\x80") || is("\xE2\x80\xA8") || is("\xE2\x80\xA9") || is("\xE2\x80\xAF") || is("\xE2\x81\x9F") ||
      is("\xE3\x80\x80"))
    return 3;
  if (s.size() >= 3 && is("\xE2\x80") && static_cast<unsigned char>(s[2]) >= 0x80 &&
      static_cast<unsigned char>(s[2]) <= 0x8A)
    return 3;  // U+2000 to U+200A
  return 0;
}

// The length of the white-space character that ends s, 0 when there is none.
size_t SpaceBefore(std::string_view s) {
  for (size_t n = 1; n <= 3 && n <= s.size(); n++)
    if (SpaceAt(s.substr(s.size() - n)) == n) return n;
  return 0;
}

std::string TrimSpace(std::string_view s) {
  while (size_t n = SpaceAt(s)) s.remove_prefix(n);
  while (size_t n = SpaceBefore(s)) s.remove_suffix(n);
  return std::string(s);
}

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

std::string DomainList::MarshalJSON() const { return json::Marshal(static_cast<const std::vector<Domain>&>(*this)); }

core::Error DomainList::UnmarshalJSON(std::string_view data) {
  return json::Unmarshal(data, static_cast<std::vector<Domain>&>(*this));
}

int64_t DomainPage::GetID(int i) const {
  if (i < 0 || static_cast<size_t>(i) >= Domains.size())
    core::Panic(core::Sprintf("domain page: index %d out of %d", i, Domains.size()));
  return Domains[static_cast<size_t>(i)].DomainWithRole.Domain.ID;
}

void SetDomainDefaults(int64_t mm_size, long long event_limit) {
  default_mm_size = mm_size;
  default_event_limit = event_limit;
}
int64_t DefaultMMSize() { return default_mm_size; }
long long DefaultEventLimit() { return default_event_limit; }

core::Error DomainCreateParams::ValidateAndClean() {
  DomainName = TrimSpace(DomainName);
  if (DomainName.empty()) return core::errors::New("empty domain name");
  if (DomainType != kDomainTypeManaged && DomainType != kDomainTypeOnSite && DomainType != kDomainTypeTunnelDevice)
    return core::errors::New("unknown domain type");
  if (CreatedAt.IsZero()) CreatedAt = core::Now();
  NodeName = TrimSpace(NodeName);
  MMSize = Limit(MMSize, DefaultMMSize());
  EmailLimit = Limit(EmailLimit, kDefaultEmailLimitPerDay);
  EventLimit = Limit(EventLimit, DefaultEventLimit());
  return nullptr;
}

std::optional<std::string> DomainCreateParams::NullablePrivateKey() const {
  if (PrivateKey.empty()) return std::nullopt;
  return PrivateKey;
}

std::optional<std::string> DomainCreateParams::NullablePublicKey() const {
  if (PublicKey.empty()) return std::nullopt;
  return PublicKey;
}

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
