#pragma once
// The account handlers of the client API besides signing in. The user handler asks the
// group's sign-in limiter before a sign-up or a recovery request.
#include <memory>

#include "local-tarvocloud/handler/shared/shared.h"

namespace local_tarvocloud::handler::rest {

using shared::TVCContext;

class UserHandler {
 public:
  explicit UserHandler(std::shared_ptr<shared::RateLimiter> limiter) : limiter_(std::move(limiter)) {}
  void MakeUserRegisterRequest(TVCContext& c) const;
  void ConfirmEmail(TVCContext& c) const;
  void PasswordRecoveryRequest(TVCContext& c) const;
  void PassRecoveryConfirm(TVCContext& c) const;
  void CurrentUser(TVCContext& c) const;
  void UpdateUser(TVCContext& c) const;
  void GetOrGenerateDomainAddTokenForUser(TVCContext& c) const;
  void ListByDomain(TVCContext& c) const;
  void PutUserData(TVCContext& c) const;
  void GetUserData(TVCContext& c) const;
  void DeleteUserData(TVCContext& c) const;
  void EnableReports(TVCContext& c) const;

 private:
  std::shared_ptr<shared::RateLimiter> limiter_;
};

class SessionHandler {
 public:
  void ListUserSessions(TVCContext& c) const;
  void CloseUserSessions(TVCContext& c) const;
};

}  // namespace local_tarvocloud::handler::rest
