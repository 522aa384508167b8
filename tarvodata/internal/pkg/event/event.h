#pragma once
// The message on "tarvodata.events": the events of one push (or one audit event) with the
// team and domain they belong to. Every member is always written, in this order.
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "platform/dyn/fields.h"
#include "sharedutil/json/object.h"

namespace tarvodata::internal::pkg::event {

struct EventsDTO {
  std::string TeamID;
  int64_t TeamCloudID = 0;
  int64_t DomainID = 0;
  std::vector<sharedutil::json::Object> Events;
  std::string AccountNumber;

  static constexpr auto fields() {
    return std::make_tuple(dyn::F("team", &EventsDTO::TeamID), dyn::F("team_cloud_id", &EventsDTO::TeamCloudID),
                           dyn::F("domain_id", &EventsDTO::DomainID), dyn::F("events", &EventsDTO::Events),
                           dyn::F("account_number", &EventsDTO::AccountNumber));
  }
};

}  // namespace tarvodata::internal::pkg::event
