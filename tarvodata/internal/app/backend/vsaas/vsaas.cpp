/*
 * Applies customer, preset and domain-sharing events from a queue to the account and report
 * services. Start subscribes ProcessEvents, which decodes a payload into an EventsDto, and Apply
 * picks the change by the event's type. The outcome decides the message's fate: it is acknowledged
 * once applied or refused for good, and left unacknowledged when another delivery may succeed.
 * Unreachable and Redeliver make that distinction by looking through wrapped errors, so errors on
 * the way up are wrapped with %w. Failure counts live in deliveries_, guarded by mu_.
 */
#include "tarvodata/internal/app/backend/vsaas/vsaas.h"

#include "platform/core/fmt.h"
#include "platform/db/db.h"
#include "platform/json/json.h"
#include "tarvodata/internal/app/backend/report/report.h"
#include "tarvodata/internal/pkg/logger/logger.h"

namespace tarvodata::internal::app::backend::vsaas {

// createUser walks the whole array and turns each entry into a std::string. The size has to match
// the number of ids: with fewer, the remaining entries would be null pointers, which a std::string
// cannot be built from.
const char* const kCustomerPresets[10] = {
    "42b20f41-81e2-429d-bc3a-699b04f22e03", "00e2b668-af77-458c-acd9-78debc9e94da",
    "74e3b4a5-7c5e-4f09-b474-cdf3bb4d51aa", "c5335b44-8f38-4c45-ab22-38bb63f6f2b9",
    "68955233-314c-4ba8-946b-be188e5628bf", "71bfe27d-1465-4bb0-b7d4-fb7859c7907c",
    "29850751-b277-4943-b9cb-d8959fb93ab1", "5811d98e-eb1b-433d-8091-079b13e79c3c",
    "0ce5ee9c-a076-49cf-a971-4689439bff86", "4aeba262-c61b-4aa0-aa29-6e7e305cc2b4",
};

namespace {

namespace logger = pkg::logger;

// Returned when there is no report service to call. Redeliver lists it as a refusal, so such an
// event is acknowledged instead of coming back.
const core::Error ErrNoReports = core::errors::New("report service is not available");

// The payload's keys; matched exactly first, then without regard to case.
struct wireEvent {
  std::string type;
  int64_t orgID = 0;
  std::string orgName;
  int64_t userID = 0;
  // A list absent from the payload stays unset here; ProcessEvents turns it into an empty vector,
  // so the code behind it never deals with an optional.
  std::optional<std::vector<int64_t>> userIDs;
  std::string userName;
  std::string presetID;
  std::optional<std::vector<int64_t>> domainIDs;
  int64_t domainID = 0;
  int64_t sharedUserID = 0;
  int64_t policyID = 0;
  int64_t editorID = 0;
  // Ties each key to its member for the decoder. A new member has to be added here as well, or it
  // keeps its default whatever the payload says.
  static constexpr auto fields() {
    return std::make_tuple(
        dyn::F("type", &wireEvent::type, dyn::kNone), dyn::F("orgID", &wireEvent::orgID, dyn::kNone),
        dyn::F("orgName", &wireEvent::orgName, dyn::kNone), dyn::F("userID", &wireEvent::userID, dyn::kNone),
        dyn::F("userIDs", &wireEvent::userIDs, dyn::kNone), dyn::F("userName", &wireEvent::userName, dyn::kNone),
        dyn::F("presetID", &wireEvent::presetID, dyn::kNone), dyn::F("domainIDs", &wireEvent::domainIDs, dyn::kNone),
        dyn::F("domainID", &wireEvent::domainID, dyn::kNone),
        dyn::F("sharedUserID", &wireEvent::sharedUserID, dyn::kNone),
        dyn::F("policyID", &wireEvent::policyID, dyn::kNone), dyn::F("editorID", &wireEvent::editorID, dyn::kNone));
  }
};

// Forwards to account::Service and hands its errors back unchanged, so Redeliver can still
// recognise the service's refusals in them.
class accounts final : public AccountService {
 public:
  explicit accounts(std::shared_ptr<account::Service> s) : s_(std::move(s)) {}
  core::Error CreateSharedUserDomains(const ctx::Context& c, const std::vector<account::Domain>& d) override {
    return s_->CreateSharedUserDomains(c, d);
  }
  core::Error CreateUser(const ctx::Context& c, account::User& u, account::Team& t, bool a, bool r) override {
    return s_->CreateUser(c, u, t, a, r);
  }
  core::Error DeleteSharedDomains(const ctx::Context& c, int64_t o, std::optional<int64_t> sh,
                                  const std::vector<int64_t>& d) override {
    return s_->DeleteSharedDomains(c, o, sh, d);
  }
  core::Error DeleteUser(const ctx::Context& c, int64_t id) override { return s_->DeleteUser(c, id); }
  core::Result<account::Service::UserRoleTeam> GetUserRoleAndTeam(const ctx::Context& c, int64_t id) override {
    return s_->GetUserRoleAndTeam(c, id);
  }
  core::Error SetRoleRights(const ctx::Context& c, const std::string& role, bool a, bool r) override {
    return s_->SetRoleRights(c, role, a, r);
  }

 private:
  std::shared_ptr<account::Service> s_;
};

class reports final : public ReportsService {
 public:
  explicit reports(std::shared_ptr<report::Service> s) : s_(std::move(s)) {}
  // Gives the user a copy of the preset in the team, leaving the preset itself untouched. Both
  // failures are wrapped, so a missing preset can still be recognised as
  // report::ErrReportNotFound.
  core::Error AddPresetToRole(const ctx::Context& c, const std::string& preset_id, const std::string& user_id,
                              const std::string&, const std::string& team_id, bool full) override {
    auto preset = s_->GetReportByID(c, preset_id);
    if (!preset.ok()) return core::Errorf("failed to get report by id: %w", preset.error());
    // Starts from an empty report rather than a copy of the whole preset, so nothing but the name,
    // content and template is taken over. The team is the customer's, and PresetID records where
    // the copy came from.
    report::Report copy;
    copy.Name = preset->Name;
    copy.Content = preset->Content;
    copy.Template = preset->Template;
    copy.TeamID = team_id;
    copy.PresetID = preset_id;
    // Reading is always granted. Binding a preset to a role passes full as false and gives {true,
    // false, false}; creating a customer with presets passes true and gives all three.
    report::Permissions p{.Read = true, .Update = full, .Delete = full};
    if (auto made = s_->ForceCreateReport(c, std::move(copy), user_id, p); !made.ok())
      return core::Errorf("failed to create report: %w", made.error());
    return nullptr;
  }
  core::Error DeleteTeamReportByPresetID(const ctx::Context& c, const std::string& preset_id,
                                         const std::string& role_id, const std::string& team_id) override {
    return s_->DeleteTeamReportByPresetID(c, preset_id, role_id, team_id);
  }
  core::Error DeleteUserReports(const ctx::Context& c, const std::string& user_id,
                                const std::string& team_id) override {
    return s_->DeleteUserReports(c, user_id, team_id);
  }

 private:
  std::shared_ptr<report::Service> s_;
};

}  // namespace

std::shared_ptr<ReportsService> Reports(std::shared_ptr<report::Service> s) {
  return std::make_shared<reports>(std::move(s));
}

std::shared_ptr<AccountService> Accounts(std::shared_ptr<account::Service> s) {
  return std::make_shared<accounts>(std::move(s));
}

// Tells failures of the database itself from failures caused by the event. No error gives false.
bool Unreachable(const core::Error& err) {
  if (!err) return false;
  // A server state settles the question by its first two characters, and the message text is then
  // not looked at: "08006" gives true, "23505" gives false.
  std::string state = db::SQLState(err);
  if (!state.empty())
    // Connection loss, cancellation or shutdown, exhausted resources, lost serialisation.
    return state.starts_with("08") || state.starts_with("57") || state.starts_with("53") || state.starts_with("40");
  if (core::errors::Is(err, db::ErrPoolClosed)) return true;
  // A connection the driver could not open or lost carries no server state.
  std::string m = err.Message();
  // Matched anywhere in the text, so the prefixes added by wrapping do not matter. The match is
  // case-sensitive and depends on the driver's wording.
  for (std::string_view s : {"dial tcp", "connection refused", "connection reset", "broken pipe", "i/o timeout",
                             "server closed the connection", "no such host"})
    if (m.find(s) != std::string::npos) return true;
  return false;
}

// Decides whether a failed event is worth another delivery. The default is yes: an error that is
// not recognised as a refusal is tried again, within the limit ProcessEvents sets.
bool Redeliver(const core::Error& err) {
  if (!err) return false;
  if (Unreachable(err)) return true;
  // Data errors and broken constraints are the data's refusals, as are the services' own.
  std::string state = db::SQLState(err);
  // "23505", a duplicate key, would fail the same way each time and gives false. "42P01", an
  // undefined table, is in neither list and gives true.
  if (state.starts_with("22") || state.starts_with("23")) return false;
  // A new refusal in the account or report service belongs in this list; without it, an event that
  // cannot succeed keeps coming back until its deliveries run out.
  for (const core::Error& refusal : {account::ErrUserNotFound, account::ErrTeamNotFound, account::ErrRoleNotFound,
                                     account::ErrNoDomains, ErrNoReports, report::ErrReportNotFound})
    if (core::errors::Is(err, refusal)) return false;
  return true;
}

// The callback captures this, so the Service has to outlive the subscription; Stop ends it.
core::Error Service::Start() {
  return queue_->Subscribe(10, [this](pkg::queue::MessageReader& m) { ProcessEvents(m); });
}

// Without a queue there is nothing to end, and that counts as success.
core::Error Service::Stop() { return queue_ ? queue_->Unsubscribe() : nullptr; }

// Returning without Ack is what asks for another delivery, so each early return here is a decision
// about the message and not just a way out.
void Service::ProcessEvents(pkg::queue::MessageReader& m) {
  logger::Log().With("events_data", std::string(m.Payload())).Debug("got vsaas event");
  wireEvent w;
  if (core::Error err = json::Unmarshal(m.Payload(), w)) {
    // The same bytes would fail to decode again, so the message is acknowledged at once. Ack
    // returns an error, so the branch runs when acknowledging failed.
    if (m.Ack()) metrics_->RegisterMessageAckError();
    logger::Log().WithError(err).Error("failed to unmarshal events");
    return;
  }
  // Filled by position, so the order must follow EventsDto's members. The last four are all 64-bit
  // ids, and the compiler would not notice two of them swapped.
  EventsDto e{w.type,
              w.orgID,
              w.orgName,
              w.userID,
              w.userIDs.value_or(std::vector<int64_t>{}),
              w.userName,
              w.presetID,
              w.domainIDs.value_or(std::vector<int64_t>{}),
              w.domainID,
              w.sharedUserID,
              w.policyID,
              w.editorID};
  // Counts deliveries, not distinct events: a message that comes back is counted again.
  metrics_->RegisterEvent(e.Type);
  if (core::Error err = Apply(e)) {
    logger::Log().WithError(err).Error("failed to handle vsaas event");
    metrics_->RegisterError(e.Type);
    // The database's failures are not the message's: it comes again and is applied then.
    if (Unreachable(err)) return;
    // A refusal skips this block and goes on to the acknowledgement below; only errors that may
    // pass are counted.
    if (Redeliver(err)) {
      // Held to the end of this block and no further, as the block below locks mu_ again. Apply
      // has already returned, so no service call runs under the lock.
      core::MutexLock l(mu_);
      // Bounded: past 10,000 distinct failing messages every count starts afresh; no message is lost.
      if (deliveries_.size() >= 10000) deliveries_.clear();
      // A new key starts at 0, so the first failure gives 1. If kMaxDeliveries were 3, failures 1
      // and 2 would return unacknowledged and the third would be logged and acknowledged. The key
      // is the whole payload, so two messages with identical bytes share one count.
      int n = ++deliveries_[std::string(m.Payload())];
      if (n < kMaxDeliveries) return;
      logger::Log()
          .WithError(err)
          .WithFields({{"type", e.Type}, {"events_data", std::string(m.Payload())}, {"deliveries", n}})
          .Error("vsaas event acknowledged unapplied after its last delivery");
    }
  }
  {
    // Reached when the event was applied, refused or given up. Dropping the count lets a later
    // message with the same payload start from 1 again. The check for an empty map spares copying
    // the payload when nothing has failed.
    core::MutexLock l(mu_);
    if (!deliveries_.empty()) deliveries_.erase(std::string(m.Payload()));
  }
  if (m.Ack()) metrics_->RegisterMessageAckError();
}

// A type matched by none of the branches falls through to the final return and counts as applied,
// so the message is acknowledged without effect.
core::Error Service::Apply(const EventsDto& e) {
  const ctx::Context c = ctx::Context::Background();
  const std::string& t = e.Type;
  if (t == "tvdEventCreateCustomer") return createUser(e, false);
  if (t == "tvdEventCreateCustomerWithPresets") return createUser(e, true);
  if (t == "tvdEventDeleteCustomer") return deleteUser(e.OrgID);
  if (t == "tvdEventBindRoleToPreset") return addReportToUser(e.OrgID, e.PresetID, false);
  if (t == "tvdEventUnbindRoleFromPreset") return removeReportFromUser(e.OrgID, e.PresetID);
  if (t == "tvdEventShareDomain" || t == "tvdEventCreatePolicy") {
    bool policy = t == "tvdEventCreatePolicy";
    // A policy event names its owner in EditorID and carries a list of users; a plain share has
    // its owner in UserID and exactly one user in SharedUserID.
    int64_t owner = policy ? e.EditorID : e.UserID;
    std::vector<int64_t> users = policy ? e.UsersIDs : std::vector<int64_t>{e.SharedUserID};
    logger::Log()
        .With("domain_owner_id", owner)
        .With("domains", core::Sprintf("%v", e.DomainIDs))
        .Debug(policy ? "trying to create a shared domains with policy" : "trying to create a shared domains");
    // One row for each pair of user and domain, in the order owner, domain, user. Owner 5 with
    // users {7, 8} and domains {1, 2} gives {5,1,7}, {5,2,7}, {5,1,8}, {5,2,8}. They go to the
    // service in a single call.
    std::vector<account::Domain> rows;
    for (int64_t u : users)
      for (int64_t d : e.DomainIDs) rows.push_back({owner, d, u});
    if (core::Error err = accounts_->CreateSharedUserDomains(c, rows))
      return core::Errorf("failed to create shared user domains: %w", err);
    logger::Log().Debug("shared domains successfully created");
    return nullptr;
  }
  if (t == "tvdEventDeleteShareDomain" || t == "tvdEventDeleteDomain" || t == "tvdEventDeletePolicy") {
    bool policy = t == "tvdEventDeletePolicy";
    int64_t owner = policy ? e.EditorID : e.UserID;
    // Deleting a domain concerns no particular user, so that event passes a single nullopt. A
    // policy without users leaves the vector empty, and the loop below then makes no call and
    // reports success.
    std::vector<std::optional<int64_t>> users;
    if (policy)
      for (int64_t u : e.UsersIDs) users.emplace_back(u);
    else if (t == "tvdEventDeleteShareDomain")
      users.emplace_back(e.SharedUserID);
    else
      users.emplace_back(std::nullopt);
    logger::Log()
        .With("domain_owner_id", owner)
        .With("domains", core::Sprintf("%v", e.DomainIDs))
        .Debug(policy ? "trying to delete a shared domains with policy" : "trying to delete a shared domains");
    // One call for each user, stopping at the first failure. Users already handled are not
    // restored here, and a redelivered event goes through all of them again.
    for (const auto& u : users)
      if (core::Error err = accounts_->DeleteSharedDomains(c, owner, u, e.DomainIDs))
        return core::Errorf("failed to delete shared domains: %w", err);
    logger::Log().Debug("shared domain successfully deleted from user");
    return nullptr;
  }
  return nullptr;
}

// The customer is looked up by the team's cloud id, e.OrgID, not by the user's. The result of that
// lookup matters only when presets are to be added.
core::Error Service::createUser(const EventsDto& e, bool with_presets) {
  const ctx::Context c = ctx::Context::Background();
  auto log = logger::Log()
                 .With("team_cloud_id", e.OrgID)
                 .With("user_cloud_id", e.UserID)
                 .With("user_name", e.UserName)
                 .With("team_name", e.OrgName);
  if (with_presets) log.Debug("trying to create a newuser with all reports");
  // A customer whose user and team are there already is completed, not created twice: a
  // redelivered or repeated event then ends as the first one would have.
  auto known = accounts_->GetUserRoleAndTeam(c, e.OrgID);
  if (with_presets && known.ok()) {
    // Grants the existing role the same two rights that CreateUser is given below when
    // with_presets is true.
    if (core::Error err = accounts_->SetRoleRights(c, known->RoleID, true, true))
      return core::Errorf("failed to create user: %w", err);
  } else {
    account::User u{.Name = e.UserName, .CloudID = e.UserID};
    account::Team team{.Name = e.OrgName, .CloudID = e.OrgID};
    if (core::Error err = accounts_->CreateUser(c, u, team, with_presets, with_presets))
      return core::Errorf(with_presets ? "failed to create user: %w" : "failed to create auser: %w", err);
  }
  if (!with_presets) {
    log.Debug("user successfully created");
    return nullptr;
  }
  // Stops at the first preset that fails, keeping those already added; a redelivered event starts
  // again from the first entry. The customer has to exist by now, because addReportToUser looks it
  // up for each preset.
  for (const char* preset : kCustomerPresets)
    if (core::Error err = addReportToUser(e.OrgID, preset, true))
      return core::Errorf("faield to add report touser: %w", err);
  log.Debug("user with reports successfully created");
  return nullptr;
}

// The report service works with the account service's own ids, so the cloud id from the event is
// first exchanged for the user, role and team ids.
core::Error Service::addReportToUser(int64_t team_cloud_id, const std::string& preset_id, bool full) {
  const ctx::Context c = ctx::Context::Background();
  auto who = accounts_->GetUserRoleAndTeam(c, team_cloud_id);
  if (!who.ok()) return who.error();
  // Checked after the lookup, so an unknown customer is reported as such even when there is no
  // report service.
  if (!reports_) return core::Errorf("failed to get report by id: %w", ErrNoReports);
  if (core::Error err = reports_->AddPresetToRole(c, preset_id, who->UserID, who->RoleID, who->TeamID, full))
    return err;
  logger::Log()
      .With("team_cloud_id", team_cloud_id)
      .With("preset_id", preset_id)
      .Debug("report successfully added to user");
  return nullptr;
}

// The lookup comes first because deleting the reports needs the user and team ids. The reports go
// before the user: if that step fails, the account is still there for the next delivery to find.
core::Error Service::deleteUser(int64_t team_cloud_id) {
  const ctx::Context c = ctx::Context::Background();
  logger::Log().With("team_cloud_id", team_cloud_id).Debug("trying to delete user ");
  auto who = accounts_->GetUserRoleAndTeam(c, team_cloud_id);
  if (!who.ok()) return core::Errorf("failed to get user role and team: %w", who.error());
  // Unlike adding or removing a report, deleting a customer goes on without a report service.
  if (reports_)
    if (core::Error err = reports_->DeleteUserReports(c, who->UserID, who->TeamID))
      return core::Errorf("failed to delete user reports: %w", err);
  if (core::Error err = accounts_->DeleteUser(c, team_cloud_id)) return core::Errorf("failed to delete user: %w", err);
  logger::Log().Debug("user successfully deleted");
  return nullptr;
}

// Removes the team's copy of a preset by role and team, where addReportToUser creates it for the
// user. Each failure is wrapped with %w, so Redeliver can still see the cause.
core::Error Service::removeReportFromUser(int64_t team_cloud_id, const std::string& preset_id) {
  const ctx::Context c = ctx::Context::Background();
  auto who = accounts_->GetUserRoleAndTeam(c, team_cloud_id);
  if (!who.ok()) return core::Errorf("failed to get user role and team by cloud id: %w", who.error());
  if (!reports_) return core::Errorf("failed to delete report from user: %w", ErrNoReports);
  if (core::Error err = reports_->DeleteTeamReportByPresetID(c, preset_id, who->RoleID, who->TeamID))
    return core::Errorf("failed to delete report from user: %w", err);
  logger::Log().Debug("report successfully deleted from user");
  return nullptr;
}

}  // namespace tarvodata::internal::app::backend::vsaas
