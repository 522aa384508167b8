#include "local-tarvocloud/model/sync.h"

#include "local-tarvocloud/model/sync_fields.h"
#include "local-tarvocloud/util/errors.h"
#include "platform/json/json.h"

namespace local_tarvocloud::model {

namespace {

// The one step through which a half's status changes. A final status is taken only by a
// half without status or a pending one, and stamps the half's sync time.
core::Error SetHalf(TvnSyncArmedMode& rec, bool on_half, std::string_view status) {
  std::string present = on_half ? rec.TurnedOnStatus : rec.TurnedOffStatus.value_or("");
  if (AfterSynchronization(status)) {
    if (!present.empty() && present != kSyncPending)
      return util::NewServerError(core::Errorf("Could not transit from %v to %s", present, status));
    (on_half ? rec.TurnedOnSyncTime : rec.TurnedOffSyncTime) = core::Now();
  }
  if (on_half)
    rec.TurnedOnStatus = std::string(status);
  else
    rec.TurnedOffStatus = std::string(status);
  rec.Changed = true;
  return nullptr;
}

core::Error Toggle(ArmedModeInterval& i, const User& user, std::string_view status) {
  TvnSyncArmedMode& r = i.Record;
  if (i.InArmedMode()) {
    r.TurnedOffTime = core::Now();
    r.TurnedOffUserID = user.ID;
    return SetHalf(r, false, status);
  }
  r.TurnedOnTime = core::Now();
  r.TurnedOnUserID = user.ID;
  return SetHalf(r, true, status);
}

}  // namespace

SyncCommandStatus ArmedModeInterval::GetCurrentSyncStatus() const {
  if (InArmedMode()) return Record.TurnedOnStatus;
  if (!IsFresh()) return Record.TurnedOffStatus.value_or("");
  return Previous ? Previous->TurnedOffStatus.value_or("") : "";
}

std::optional<core::Time> ArmedModeInterval::GetCurrentSyncTime() const {
  if (InArmedMode()) return Record.TurnedOnSyncTime;
  if (!IsFresh()) return Record.TurnedOffSyncTime;
  return Previous ? Previous->TurnedOffSyncTime : std::nullopt;
}

std::optional<SyncCommandStatus> ArmedModeInterval::GetPreviousSyncStatus() const {
  if (InArmedMode()) return Previous ? Previous->TurnedOffStatus : std::nullopt;
  return Record.TurnedOnStatus;
}

std::optional<core::Time> ArmedModeInterval::GetPreviousSyncTime() const {
  if (InArmedMode()) return Previous ? Previous->TurnedOffSyncTime : std::nullopt;
  return Record.TurnedOnSyncTime;
}

core::Error ArmedModeInterval::SetArmedMode(bool wanted, const User& user) {
  if (wanted == InArmedMode())
    return util::AsError(std::make_shared<util::Error>("invalid.armed.mode", "invalid.armed.mode", 400));
  bool waiting = (!IsFresh() || Previous) && GetCurrentSyncStatus() == kSyncExpect;
  if (!waiting) return Toggle(*this, user, kSyncExpect);
  // The on-site server never took up the withdrawn change, so its reverse needs no applying.
  if (InArmedMode())
    TC_CHECK(SetHalf(Record, true, kSyncCancelled));
  else
    TC_CHECK(SetHalf(*Previous, false, kSyncCancelled));
  return Toggle(*this, user, kSyncDone);
}

core::Error ArmedModeInterval::TransitToPending() {
  if (GetCurrentSyncStatus() == kSyncPending) return nullptr;
  return SetHalf(Record, InArmedMode(), kSyncPending);
}

core::Error ArmedModeInterval::TransitFromPendingTo(std::string_view status) {
  if (Record.TurnedOnStatus == kSyncPending) return SetHalf(Record, true, status);
  if (Record.TurnedOffStatus) return SetHalf(Record, false, status);
  return nullptr;
}

std::string JSONTextList::MarshalJSON() const {
  return json::Marshal(static_cast<const std::vector<std::string>&>(*this));
}

core::Error JSONTextList::UnmarshalJSON(std::string_view data) {
  return json::Unmarshal(data, static_cast<std::vector<std::string>&>(*this));
}

}  // namespace local_tarvocloud::model

namespace db {

core::Error Codec<local_tarvocloud::model::JSONTextList>::Decode(const Cell& c,
                                                                 local_tarvocloud::model::JSONTextList& v) {
  v.clear();
  if (c.null) return nullptr;
  return v.UnmarshalJSON(c.text);
}

}  // namespace db
