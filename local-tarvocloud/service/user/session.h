#pragma once
// Sessions of signed-in clients, one row of "user_session" per user and client id. Every
// operation that changes a session drops its memoized activity once the change commits,
// so neither a stale "active" nor a stale "finished" outlives the row it describes.
#include <string>

#include "local-tarvocloud/model/identity_services.h"
#include "platform/core/clock.h"

namespace local_tarvocloud::service::user {

// The cache key of a session's activity: "<user id>:<client id>" (the separator keeps user
// 2 with client "web1" apart from user 12 with client "web").
std::string SessionMemoKey(int64_t user_id, std::string_view client_id);

// The fixed errors of the session service; callers compare against these values.
extern const core::Error ErrNoSuchSession;  // "no.such.session"

class SessionService : public model::SessionService {
 public:
  explicit SessionService(const core::Clock& clock = core::SystemClock()) : clock_(clock) {}

  core::Error CreateSession(model::DBContext& c, const model::UserSession& s) override;
  core::Error DeleteSessionsByUser(model::DBContext& c, const model::User& u) override;
  core::Error FinishAllSessions(model::DBContext& c, const model::User& u) override;
  core::Error FinishSession(model::DBContext& c, const std::string& client_id, int64_t user_id) override;
  core::Result<bool> IsSessionActive(model::DBContext& c, const std::string& client_id, int64_t user_id) override;
  core::Result<model::UserSessionsPage> ListSessionsByUser(model::DBContext& c, const model::User& u,
                                                           const util::ListPageParams& page) override;
  core::Error ReplaceSession(model::DBContext& c, const model::UserSession& s) override;

 private:
  const core::Clock& clock_;
};

}  // namespace local_tarvocloud::service::user
