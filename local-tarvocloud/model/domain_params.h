#pragma once
// What callers hand the domain service for managed domains and custom fields, and what some
// of its operations give back: plain records, so the service never sees an API's own types
// and the handlers adapt.
//
// Plain records: nothing here looks a record up, so no missing-record rule applies; a record
// belongs to whoever holds it and goes to other threads as a copy.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/core/error.h"

namespace local_tarvocloud::model {

// How many domains are live and how many are marked deleted.
struct DomainCounts {
  int64_t Live = 0;
  int64_t Deleted = 0;
};

// A managed domain made with its one site.
struct SingleNodeManagedDomain {
  int64_t DomainID = 0;
  int64_t SiteID = 0;
};

// A data-loader flag that was stored: whether the installation could be told of it too.
struct DataLoaderStateChange {
  core::Error TellError;  // nil when the installation was told
};

// One custom field value as a request gives it.
struct DomainFieldInput {
  int64_t ID = 0;
  std::string Value;
};

// A managed domain named by its id, or else by the value of one custom field.
struct ManagedDomainRef {
  std::optional<int64_t> DomainID;
  std::optional<std::string> FieldName;
  std::string FieldValue;
};

}  // namespace local_tarvocloud::model
