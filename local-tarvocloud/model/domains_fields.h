#pragma once
// The field tables of domains.h, for the sources that encode, decode or scan its records.
//
// Field tables are constant and read by any thread at once; nothing here looks a record up.
#include <tuple>

#include "local-tarvocloud/model/domains.h"
#include "local-tarvocloud/model/more_fields.h"
#include "local-tarvocloud/model/records_fields.h"
#include "platform/dyn/fields.h"

namespace local_tarvocloud::model {

constexpr auto FieldTable(const DomainWithRole*) {
  return std::make_tuple(F("", &DomainWithRole::Domain, kInline), F("Role", &DomainWithRole::Role, 0, "role"));
}

constexpr auto FieldTable(const DomainWithAdditionalData*) {
  using D = DomainWithAdditionalData;
  return std::make_tuple(F("", &D::DomainWithRole, kInline), F("", &D::ArmedMode, kNoJSON, "armed_mode"),
                         F("", &D::SecuritySynced, kNoJSON, "security_synced"));
}

constexpr auto FieldTable(const DomainAddParams*) {
  using P = DomainAddParams;
  return std::make_tuple(F("DomainName", &P::DomainName, 0, {}, "domainName"), F("UUID", &P::UUID, 0, {}, "uuid"),
                         F("PublicA", &P::PublicA, 0, {}, "A"), F("", &P::DecodedPubA, kNoJSON));
}

}  // namespace local_tarvocloud::model
