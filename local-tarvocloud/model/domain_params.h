#pragma once
// What callers hand the domain service for managed domains and custom fields: plain
// records, so the service never sees an API's own types and the handlers adapt.
#include <cstdint>
#include <optional>
#include <string>

namespace local_tarvocloud::model {

// How many domains are live and how many are marked deleted.
struct DomainCounts {
  int64_t Live = 0;
  int64_t Deleted = 0;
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
