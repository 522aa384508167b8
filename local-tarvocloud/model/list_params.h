#pragma once
// What callers hand the list, sharing and quota services: plain records, so the services
// never see an API's own types and the handlers adapt between the two.
//
// Plain records: nothing here looks a record up, so no missing-record rule applies; a record
// belongs to whoever holds it and goes to other threads as a copy.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/time.h"

namespace local_tarvocloud::model {

// A plate number to add to a list, with its comment when it has one.
struct NewLPRNumber {
  std::string Number;
  std::optional<std::string> Comment;
};

struct CreateLPRListParams {
  std::string Name;
  std::string Description;
  std::optional<double> Score;  // 0.85 when absent
};

// Only what is given changes.
struct UpdateLPRListParams {
  std::optional<std::string> Name;
  std::optional<std::string> Description;
  std::optional<double> Score;
};

// Absent paging: 20 rows from the first.
struct LPRListsPageParams {
  std::optional<int64_t> PageLimit;
  std::optional<int64_t> PageOffset;
};

struct LPRListNumbersParams {
  int64_t LPRListID = 0;
  std::optional<std::string> FilterAny;  // a substring of the normalised number
  std::optional<int64_t> PageLimit;
  std::optional<int64_t> PageOffset;
};

// A user to share lists with, by address, under a role ("view", "add" or "edit").
struct ShareUserItem {
  std::string Email;
  std::string Role;
};

// A user whose shares end, by address.
struct DeleteShareUserItem {
  std::string Email;
};

// Whose quotas a report covers: the domains named and the user.
struct QuotaRequestParams {
  std::vector<int64_t> DomainsID;
  std::optional<int64_t> UserID;
};

// Planned and used upload quota of one domain or user.
struct QuotaReport {
  int64_t DailySize = 0;
  std::optional<core::Time> DailyStarted;
  std::optional<int64_t> DailyUsed;
  std::string EntityID;    // decimal text
  std::string EntityType;  // "domain" or "user"
  int64_t MonthlySize = 0;
  std::optional<core::Time> MonthlyStarted;
  std::optional<int64_t> MonthlyUsed;
};

}  // namespace local_tarvocloud::model
