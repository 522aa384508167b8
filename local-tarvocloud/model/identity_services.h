#pragma once
// Identity and access: users, sign-in and tokens, sessions, roles, confirmations, the classifier.
#include "local-tarvocloud/model/context_fwd.h"

namespace local_tarvocloud::model {

// Tokens and outside identities.
class AuthService {
 public:
  virtual ~AuthService() = default;
  // Verifies a domain token: signature, validity times, and a type of "domainToken" or empty.
  virtual core::Result<TarvoCloudClaims> ParseDomainToken(DBContext& c, const std::string& token) = 0;
  // The tokens go to out; with the suspicious-activity error they are still issued.
  virtual core::Error GenerateTokens(TVCContext& c, const User& u, const std::string& client_id, const std::string& ip,
                                     OAuthTokens& out) = 0;
};

// Sessions of signed-in clients.
class SessionService {
 public:
  virtual ~SessionService() = default;
  // May give the suspicious-activity error while still storing the session.
  virtual core::Error CreateSession(DBContext& c, const UserSession& s) = 0;
  virtual core::Error DeleteSessionsByUser(DBContext& c, const User& u) = 0;
  virtual core::Error FinishAllSessions(DBContext& c, const User& u) = 0;
  virtual core::Error FinishSession(DBContext& c, const std::string& client_id, int64_t user_id) = 0;
  virtual core::Result<bool> IsSessionActive(DBContext& c, const std::string& client_id, int64_t user_id) = 0;
  virtual core::Result<UserSessionsPage> ListSessionsByUser(DBContext& c, const User& u,
                                                            const util::ListPageParams& page) = 0;
  virtual core::Error ReplaceSession(DBContext& c, const UserSession& s) = 0;
};

// Roles of domains and their assignment to users.
class RoleService {
 public:
  virtual ~RoleService() = default;
  virtual core::Result<User> AssignDemoRoleIfNeeded(DBContext& c, const User& u) = 0;
  virtual core::Result<UserRole> AssignRole(DBContext& c, const User& acting, const User& target, const Role& r) = 0;
  virtual core::Error AssignServiceDomainRole(DBContext& c, const User& u) = 0;
  virtual core::Error AssignServiceDomainRoleToAllUsers(DBContext& c, const Domain& d) = 0;
  virtual core::Result<std::vector<Role>> BulkAssignRoles(DBContext& c, const User& acting,
                                                          const std::vector<Domain>& domains,
                                                          const std::string& target_email,
                                                          const std::string& role_name) = 0;
  virtual core::Result<UserRole> CreateAndAssignDefaultRole(DBContext& c, core::Time t, const User& u,
                                                            const Domain& d) = 0;
  virtual core::Result<Role> CreateAndAssignRole(DBContext& c, const User& acting, const User& target, const Domain& d,
                                                 const std::string& role_name) = 0;
  virtual core::Result<Role> CreateRoleSingle(DBContext& c, const User& u, const Domain& d,
                                              const std::string& role_name) = 0;
  virtual core::Result<Role> FindOrCreateDefaultRole(DBContext& c, const Domain& d) = 0;
  // The assignment and the role found or made.
  virtual core::Error FindOrCreateRoleAndAssign(DBContext& c, const User& acting, const User& target, const Domain& d,
                                                const std::string& role_name, UserRole& assignment, Role& role) = 0;
  virtual core::Result<Role> GetActiveRoleByUserAndDomain(DBContext& c, const User& u, const Domain& d) = 0;
  virtual core::Result<Role> GetRoleByNameAndDomain(DBContext& c, const std::string& role_name, const Domain& d) = 0;
  virtual core::Result<bool> IsUserHasAdminRoleInDomain(DBContext& c, const Domain& d, const User& u) = 0;
  virtual core::Result<bool> IsUserHasRoleInDomain(DBContext& c, const Domain& d, const User& u) = 0;
  virtual core::Result<std::vector<UserRoleInfo>> ListActiveRolesByUser(DBContext& c, const User& u) = 0;
  virtual core::Result<std::vector<UserRoleInfo>> ListActiveUserRolesByDomain(DBContext& c, const Domain& d) = 0;
  virtual core::Result<std::vector<Role>> ListAllRolesByUser(DBContext& c, const User& u) = 0;
  virtual core::Result<std::vector<UserRole>> ListAllUserRolesByUser(DBContext& c, const User& u) = 0;
  virtual core::Result<std::vector<Role>> ListRolesByDomain(DBContext& c, const Domain& d) = 0;
  virtual core::Result<std::vector<std::string>> ListUniqueRoleNamesByDomains(DBContext& c, const User& u,
                                                                              const std::vector<Domain>& domains) = 0;
  virtual core::Result<UsersWithRelationshipsPage> ListUserWithRolePageByDomainID(
      DBContext& c, int64_t domain_id, const util::ListPageParams& page, const std::vector<std::string>& relations) = 0;
  virtual core::Result<Role> LoadRole(DBContext& c, const Role& r) = 0;
  virtual core::Error SystemUpdateUserRole(DBContext& c, int64_t assignment_id, int64_t role_id) = 0;
  virtual core::Error UnassignRole(DBContext& c, const User& acting, const User& target, const Role& r) = 0;
  virtual core::Result<Role> UpdateRole(DBContext& c, const Domain& d, const std::string& new_name,
                                        int64_t role_id) = 0;
};

// Confirmation tokens of sign-up, password recovery and reactivation.
class ConfirmTokenService {
 public:
  virtual ~ConfirmTokenService() = default;
  virtual core::Result<TokenConfirm> CreateEmailConfirmToken(DBContext& c, const std::string& email,
                                                             const std::string& password, const std::string& locale,
                                                             const std::optional<std::string>& phone_number) = 0;
  virtual core::Result<TokenConfirm> CreateEmailConfirmTokenWithTTL(DBContext& c,
                                                                    const CreateTokenConfirmParams& p) = 0;
  virtual core::Result<TokenConfirm> CreateRecoveryConfirmToken(DBContext& c, const std::string& email,
                                                                const std::string& locale) = 0;
  virtual core::Result<TokenConfirm> CreateUserReactivationToken(DBContext& c, const std::string& email,
                                                                 const std::string& locale) = 0;
  virtual core::Result<TokenConfirm> FindAndCheckValidByToken(DBContext& c, const std::string& token,
                                                              const std::string& token_type) = 0;
  virtual core::Result<std::vector<TokenConfirm>> FindByEmail(DBContext& c, const std::string& email) = 0;
  virtual core::Result<TokenConfirm> MarkAsUsed(DBContext& c, const TokenConfirm& t) = 0;
};

// Events for the permission classifier; a failure to publish is only logged.
class ClassifierService {
 public:
  virtual ~ClassifierService() = default;
  virtual void SendCreateUser(TVCContext& c, const User& u) = 0;
  virtual void SendDeleteUser(TVCContext& c, const User& u) = 0;
  virtual void SendUpdateUser(TVCContext& c, const User& u) = 0;
};

// Users and their sign-in.
class UserService {
 public:
  virtual ~UserService() = default;
};

}  // namespace local_tarvocloud::model
