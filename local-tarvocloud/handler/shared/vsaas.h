#pragma once
// What an operator's services do with the cloud objects of its VSaaS customers (a user
// and a managed domain named after the customer id), and the domain fields the analytics
// program reads.
#include <string>
#include <utility>

#include "local-tarvocloud/handler/shared/shared.h"

namespace local_tarvocloud::model {
struct AuthUserInfo;
}

namespace local_tarvocloud::handler::shared {

// The plain handlers of the server-to-server group; successful replies are bare JSON.
class VSAASHandler {
 public:
  // mail_domain: the domain of the e-mail addresses made for customers' users.
  explicit VSAASHandler(std::string mail_domain) : mail_domain_(std::move(mail_domain)) {}
  void CreateUserAndDomain(TVCContext& c) const;
  void GetCustomerDomainUserID(TVCContext& c) const;
  void DeleteDomain(TVCContext& c) const;
  void UnMarkDomainAsDeleted(TVCContext& c) const;
  void DeleteUser(TVCContext& c) const;
  void UnMarkUserAsDeleted(TVCContext& c) const;
  void MigrateOldSiteResources(TVCContext& c) const;
  void GetDomainFieldsValues(TVCContext& c) const;

 private:
  std::string mail_domain_;
};

// The operator's user of a sign-in and the customer's domain: the user is made when new,
// given the domain's default role when it has none there, and becomes the domain's
// creator. Runs inside the caller's transaction; 401 "domain not found for customer" when
// the customer has no domain.
core::Result<std::pair<model::User, model::Domain>> VsaasCreateObjects(TVCContext& c, const model::AuthUserInfo& info);

}  // namespace local_tarvocloud::handler::shared
