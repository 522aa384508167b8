#pragma once
// The consumer of the cloud's customer events ("tarvodata.vsaas"): customers created and
// deleted, presets granted and taken, domains shared and unshared. Each message is handled on
// the subscription's delivery thread; it is acknowledged unless applying it failed because
// the database could not be reached or the statement was cut, so that it comes again.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/core.h"
#include "platform/core/mutex.h"
#include "tarvodata/internal/app/backend/account/account.h"
#include "tarvodata/internal/pkg/queue/queue.h"

namespace tarvodata::internal::app::backend::report {
class Service;
}  // namespace tarvodata::internal::app::backend::report

namespace tarvodata::internal::app::backend::vsaas {

struct EventsDto {
  std::string Type;
  int64_t OrgID = 0;
  std::string OrgName;
  int64_t UserID = 0;
  std::vector<int64_t> UsersIDs;
  std::string UserName;
  std::string PresetID;
  std::vector<int64_t> DomainIDs;
  int64_t DomainID = 0;
  int64_t SharedUserID = 0;
  int64_t PolicyID = 0;
  int64_t EditorID = 0;
};

// The ten presets a customer created with its presets gets, in order.
extern const char* const kCustomerPresets[10];

class AccountService {
 public:
  virtual ~AccountService() = default;
  virtual core::Error CreateSharedUserDomains(const ctx::Context& c, const std::vector<account::Domain>& d) = 0;
  virtual core::Error CreateUser(const ctx::Context& c, account::User& u, account::Team& t, bool is_admin,
                                 bool can_create_reports) = 0;
  virtual core::Error DeleteSharedDomains(const ctx::Context& c, int64_t owner, std::optional<int64_t> shared,
                                          const std::vector<int64_t>& domains) = 0;
  virtual core::Error DeleteUser(const ctx::Context& c, int64_t team_cloud_id) = 0;
  virtual core::Result<account::Service::UserRoleTeam> GetUserRoleAndTeam(const ctx::Context& c,
                                                                          int64_t team_cloud_id) = 0;
  virtual core::Error SetRoleRights(const ctx::Context& c, const std::string& role_id, bool is_admin,
                                    bool can_create_reports) = 0;
};

// The account service as the consumer uses it.
std::shared_ptr<AccountService> Accounts(std::shared_ptr<account::Service> s);

// The report operations the consumer needs: a preset granted to a team's role, a team's copy
// unbound from the role, and every binding of a user's role removed.
class ReportsService {
 public:
  virtual ~ReportsService() = default;
  virtual core::Error AddPresetToRole(const ctx::Context& c, const std::string& preset_id, const std::string& user_id,
                                      const std::string& role_id, const std::string& team_id, bool full) = 0;
  virtual core::Error DeleteTeamReportByPresetID(const ctx::Context& c, const std::string& preset_id,
                                                 const std::string& role_id, const std::string& team_id) = 0;
  virtual core::Error DeleteUserReports(const ctx::Context& c, const std::string& user_id,
                                        const std::string& team_id) = 0;
};

// The report service as the consumer uses it: a grant reads the preset and has the service
// make the team's copy, or find the one the team has, and bind the role to it.
std::shared_ptr<ReportsService> Reports(std::shared_ptr<report::Service> s);

class MetricsRegisterer {
 public:
  virtual ~MetricsRegisterer() = default;
  virtual void RegisterEvent(const std::string& event_type) = 0;
  virtual void RegisterError(const std::string& event_type) = 0;
  virtual void RegisterMessageAckError() = 0;
};

using QueueSubscriber = pkg::queue::QueueSubscriber;

class Service {
 public:
  // Without a report service the steps that need one fail (and are acknowledged).
  Service(std::shared_ptr<AccountService> accounts, std::shared_ptr<ReportsService> reports,
          std::shared_ptr<QueueSubscriber> queue, std::shared_ptr<MetricsRegisterer> metrics)
      : accounts_(std::move(accounts)),
        reports_(std::move(reports)),
        queue_(std::move(queue)),
        metrics_(std::move(metrics)) {}
  core::Error Start();
  core::Error Stop();
  void ProcessEvents(pkg::queue::MessageReader& m);
  // The step of one event: nullptr when applied or when the type is not known.
  core::Error Apply(const EventsDto& e);

 private:
  core::Error createUser(const EventsDto& e, bool with_presets);
  core::Error addReportToUser(int64_t team_cloud_id, const std::string& preset_id, bool full);
  core::Error deleteUser(int64_t team_cloud_id);
  core::Error removeReportFromUser(int64_t team_cloud_id, const std::string& preset_id);

  std::shared_ptr<AccountService> accounts_;
  std::shared_ptr<ReportsService> reports_;
  std::shared_ptr<QueueSubscriber> queue_;
  std::shared_ptr<MetricsRegisterer> metrics_;
  // Deliveries so far of the messages whose step failed for another reason, by payload.
  core::Mutex mu_;
  std::map<std::string, int> deliveries_ TC_GUARDED_BY(mu_);
};

// A message whose step fails for a reason that is neither the data's refusal nor an
// unreachable database is acknowledged at this delivery, so a few such messages cannot hold
// the subscription's in-flight window for ever.
inline constexpr int kMaxDeliveries = 5;

// Whether a failure is not the data's: the message is left for redelivery.
bool Redeliver(const core::Error& err);
// Whether a failure is an unreachable or overloaded database: redelivered without a limit.
bool Unreachable(const core::Error& err);

}  // namespace tarvodata::internal::app::backend::vsaas
