/*
 * Gathers the route texts in one class, so that the code that mounts a route and the code that
 * calls it can use the same method. Fixed routes are written inline; those that depend on
 * arguments are defined in the source file, and nearly all of both end in P, which adds the
 * address and group when the builder was made to do so. The constructor and SetPrefix fix the
 * three members, and every path method is const and reads them.
 */
#pragma once
// Paths of the cloud's own REST routes. A builder gives the route pattern (":domainId")
// or, with an id, the path of one object. UrlsOnly() gives bare paths, as the web API
// mounts them under its groups.
//
// A builder is set up once and then only read, by any thread at once; nothing here looks a
// record up.
#include <cstdint>
#include <string>
#include <vector>

#include "local-tarvocloud/model/records.h"

namespace local_tarvocloud::model {

// Each group begins with a slash and ends without one, and the paths begin with one too, so plain
// joining gives exactly one slash between them. A group ending in a slash would double it.
inline constexpr std::string_view kGroupAPIV1 = "/api/v1";
inline constexpr std::string_view kGroupTVN = "/tvn/api/v2";
inline constexpr std::string_view kGroupS2S = "/tvc/v1";
inline constexpr std::string_view kGroupBackend = "/api/v3/tvc-backend";

// Bare paths do not show their group: RestDomains and TvnDomains both give /domains when prefixes
// are off. Whoever mounts a bare path has to pick the group that the method names.
class Urls {
 public:
  // With add_prefix false the address and any prefix set later have no effect on the results.
  Urls(bool add_prefix, std::string server_addr) : addPrefix_(add_prefix), serverAddr_(std::move(server_addr)) {}
  // Replaces the group of every route that goes through P and is also put before the obsolete
  // ones. Routes that differ only by group, such as FaceLists and S2sFaceLists, then become the
  // same text. An empty string brings the groups back. This is the one method that changes the
  // object, so it must be called before other threads read it.
  void SetPrefix(std::string p) { prefix_ = std::move(p); }

  using Ids = std::vector<int64_t>;

  // Users below returns the same path, so a change to one has to be made in both.
  std::string RegisterUser() const { return P(kGroupAPIV1, "/users"); }
  // The key is appended even when it is empty; there is no pattern form as in DeleteDomainDevice.
  std::string UserDataWithKey(const std::string& key) const { return P(kGroupAPIV1, "/userData/" + key); }
  std::string GoogleLogin() const { return P(kGroupAPIV1, "/users/googleLogin"); }
  std::string VkLoginMobile() const { return P(kGroupAPIV1, "/users/vkLogin"); }
  std::string SAMLLogin() const { return P(kGroupAPIV1, "/users/loginBySAML"); }
  std::string FbLoginMobile() const { return P(kGroupAPIV1, "/users/fbLogin"); }
  std::string EmailConfirm() const { return P(kGroupAPIV1, "/users/emailConfirmation"); }
  std::string EnableReportsMigration() const { return P(kGroupAPIV1, "/users/enableReports"); }
  std::string MailjetEvents() const { return P(kGroupAPIV1, "/mailjetEvents"); }
  std::string PassRecoveryRequest() const { return P(kGroupAPIV1, "/users/passwordRecovery"); }
  std::string RecoveryConfirm() const { return P(kGroupAPIV1, "/users/recoveryConfirmation"); }
  std::string Login() const { return P(kGroupAPIV1, "/users/login"); }
  std::string AuthTokens() const { return P(kGroupAPIV1, "/auth/tokens"); }
  std::string Introspect() const { return P(kGroupAPIV1, "/auth/introspect"); }
  std::string UserDevices() const { return P(kGroupAPIV1, "/userDevices"); }
  std::string SaveDomainDevice() const { return P(kGroupTVN, "/deviceTokens"); }
  // The default argument stands for "no time given" and yields the route without its since query.
  std::string TvnUserRolesSync(const std::vector<core::Time>& since = {}) const;
  std::string TvnBackup() const { return P(kGroupTVN, "/backup"); }
  std::string Users() const { return P(kGroupAPIV1, "/users"); }
  std::string UserPath(const std::vector<User>& users = {}) const;  // the builder `User`
  std::string UserSessions(const User& u) const;
  std::string RestDomains() const { return P(kGroupAPIV1, "/domains"); }
  std::string TvnDomains() const { return P(kGroupTVN, "/domains"); }
  // Called with no argument this yields the pattern for mounting, and with a list the path for its
  // first id. The other methods with an Ids default work in the same way, except that the face
  // builders ask for exactly one id.
  std::string RestDomainsWithID(const Ids& ids = {}) const;
  std::string RolesTVN() const { return P(kGroupTVN, "/roles"); }
  std::string UserRolesTVN() const { return P(kGroupTVN, "/userRoles"); }
  std::string UserRole(int64_t role_id, int64_t user_id) const;
  std::string Roles() const { return P(kGroupAPIV1, "/roles"); }
  // There is no default here, since this route has no pattern form; the ids go into the query.
  std::string RolesByDomainIds(const Ids& domain_ids) const;
  std::string RolesBulk() const { return P(kGroupAPIV1, "/roles/bulk"); }
  std::string RolesByDomainID(int64_t domain_id) const;
  std::string UserRoles() const { return P(kGroupAPIV1, "/userRoles"); }
  std::string AssignRole(int64_t user_id) const;
  std::string CreateAndAssignRole(int64_t domain_id, int64_t user_id) const;
  std::string AddDomainRequestObsolete(const std::string& a, const std::string& name, const std::string& uuid) const;
  std::string CompleteDomainRequestObsolete(const std::string& s) const;
  std::string DomainDropObsolete(int64_t domain_id) const;
  std::string SendEmailObsolete(const Ids& ids = {}) const;
  std::string DomainUsers(const Ids& ids = {}) const;
  std::string DomainNodes(const Ids& ids = {}) const;
  std::string TvrNonce() const { return P(kGroupTVN, "/tvrNonce"); }
  std::string MasterNode() const { return P(kGroupTVN, "/masterNode"); }
  std::string AuthToken() const { return P(kGroupTVN, "/authToken"); }
  std::string UpdateSyncStatus() const { return P(kGroupTVN, "/syncDomainStatus"); }
  std::string DeleteDomainDevice(const std::string& token) const;
  std::string GenerateDomainAddToken() const { return P(kGroupAPIV1, "/domainAddTokens"); }
  // Same text as TvnDomains; the two have to change together.
  std::string DomainResource() const { return P(kGroupTVN, "/domains"); }
  std::string SaveDomainEvent() const { return P(kGroupTVN, "/events"); }
  std::string MmExportList(int64_t domain_id) const;
  std::string MMFiles(int64_t file_id) const;
  std::string ShareFileData(int64_t file_id) const;
  std::string MmExportObsolete(int64_t domain_id) const;
  std::string MmExportPartialObsolete(int64_t domain_id) const;
  std::string MmExportPartialCommitObsolete(int64_t domain_id) const;
  std::string MmExportFile(int64_t file_id) const;
  std::string MmExportFiles() const { return P(kGroupTVN, "/mmexport"); }
  std::string MmExportPartial() const { return P(kGroupTVN, "/mmexport/partial_upload"); }
  std::string MmExportPartialCommit() const { return P(kGroupTVN, "/mmexport/partial_upload_commit"); }
  std::string ListUsersByDomain(int64_t domain_id, const std::vector<std::string>& include) const;
  // Three whole numbers in a row convert into one another silently, so check the order at each
  // call: limit, offset, then domain.
  std::string DomainEventsByDomain(long long limit, long long offset, int64_t domain_id) const;
  std::string FaceSync(const std::vector<std::string>& version = {}) const;
  std::string FaceLists() const { return P(kGroupAPIV1, "/faceLists"); }
  std::string S2sFaceLists() const { return P(kGroupS2S, "/faceLists"); }
  // The lists for lpr differ in path as well as group: /lprLists here, /lists/lpr in LPRLists. The
  // face lists differ in group alone.
  std::string S2sLPRLists() const { return P(kGroupS2S, "/lprLists"); }
  std::string FaceListsByID(const Ids& ids = {}) const;
  std::string LPRLists() const { return P(kGroupAPIV1, "/lists/lpr"); }
  std::string FacesByFaceList(const Ids& ids = {}) const;
  std::string BulkFacesByFaceList(const Ids& ids = {}) const;
  std::string Faces(const Ids& ids = {}) const;
  std::string Backups(const Ids& ids = {}) const;
  // Two ids are needed here, so the pattern and the filled path are two methods rather than one
  // with a default. The text must keep the same shape as BackupDeleteWithParams: with ids 7 and 12
  // that one gives /domains/7/backups/files/12.
  std::string BackupDelete() const { return P(kGroupAPIV1, "/domains/:domainId/backups/files/:backupId"); }
  std::string BackupDeleteWithParams(int64_t domain_id, int64_t backup_id) const;
  std::string CommandsByDomain(const Ids& ids = {}) const;
  std::string CommandByNode(const Ids& ids = {}) const;
  std::string NodeCommand(const Ids& ids = {}) const;
  // Paired in the same way with CommandCancelByNodeWithParams, which takes the node first and the
  // command second, as in the path.
  std::string CommandCancelByNode() const { return P(kGroupAPIV1, "/nodes/:nodeId/backups/commands/:commandId"); }
  std::string CommandCancelByNodeWithParams(int64_t node_id, int64_t command_id) const;
  std::string S2sDomainLocations() const { return P(kGroupS2S, "/tvr/domainLocations"); }
  std::string S2sVSAAS() const { return P(kGroupS2S, "/vsaas"); }
  std::string S2sVSAASUnMarkDelete() const { return P(kGroupS2S, "/vsaas/unmarkDelete"); }
  std::string UploaderAuth() const { return P(kGroupAPIV1, "/uploader/auth"); }
  // Without an argument this and four others below (S2sGetDomainCameras, S2sVSAASDeleteUser,
  // S2sVSAASUnMarkUserAsDeleted, S2sMigrateOldSiteResources) return a bare pattern even when
  // prefixes are on.
  std::string S2sVSAASGetDomainUserID(const std::vector<std::string>& customer_ids = {}) const;
  std::string S2sGetDomainCameras(const std::vector<std::string>& domain_ids = {}) const;
  // This pattern does go through P and gets the address and group when prefixes are on. There is
  // no form with the id filled in.
  std::string S2sGetDomainFields() const { return P(kGroupS2S, "/domains/:domainId/fields"); }
  std::string S2sVSAASDeleteUser(const Ids& user_ids = {}) const;
  std::string S2sVSAASGetFacesPreviews() const { return P(kGroupS2S, "/faces/previews"); }
  std::string S2sVSAASUnMarkUserAsDeleted(const Ids& user_ids = {}) const;
  std::string S2sMigrateOldSiteResources(const Ids& site_ids = {}) const;

 private:
  // The path alone, or the server address, the group (or the set prefix) and the path.
  std::string P(std::string_view group, const std::string& path) const;
  // The obsolete routes have no group of their own.
  std::string Obsolete(const std::string& path) const;

  // Decides alone whether anything is put before a path; the two strings below matter only when it
  // is true.
  bool addPrefix_;
  std::string serverAddr_;
  // Empty means that each route uses its own group.
  std::string prefix_;
};

// Builders that return paths alone.
Urls UrlsOnly();

// The compact timestamp: 20210304T050607.5 in the time's own zone, no trailing zeros.
std::string CompactTime(const core::Time& t);

}  // namespace local_tarvocloud::model
