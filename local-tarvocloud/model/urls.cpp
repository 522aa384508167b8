/*
 * Builds each route as a path beginning with a slash and hands it to P or Obsolete, which decide
 * whether the server address and a group or prefix go in front. Where a builder takes a list, the
 * list serves as an optional argument: without a usable element the result is the route pattern or
 * the path without its query. With one, the element is written into the path as text. The builders
 * change no member, so the same object gives the same text until its prefix is set anew.
 */
#include "local-tarvocloud/model/urls.h"

#include "local-tarvocloud/model/records_fields.h"
#include "platform/core/strings.h"

namespace local_tarvocloud::model {

namespace {
std::string Id(int64_t v) { return std::to_string(v); }
// Joins ids with commas and no spaces: 3 and 7 give "3,7". An empty list gives empty text.
std::string IdList(const std::vector<int64_t>& ids) {
  std::vector<std::string> texts;
  texts.reserve(ids.size());
  for (int64_t id : ids) texts.push_back(Id(id));
  return core::strings::Join(texts, ",");
}
}  // namespace

// With the flag off, P and Obsolete return the path before they look at the address or the prefix,
// so the empty address given here is not used.
Urls UrlsOnly() { return Urls(false, ""); }

std::string CompactTime(const core::Time& t) {
  core::Civil c = t.Fields();
  std::string out = core::Sprintf("%04d%02d%02dT%02d%02d%02d", c.year, c.month, c.day, c.hour, c.minute, c.second);
  // Whole seconds get no fraction at all, not even a point.
  if (c.nanosecond != 0) {
    // Padding to nine digits keeps the leading zeros that give the fraction its size: 5000000
    // nanoseconds become "005000000", and after the trailing zeros are cut, ".005". Without the
    // padding it would read ".5". The value is not zero here, so at least one digit is left.
    std::string frac = core::Sprintf("%09d", c.nanosecond);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out;
}

// A set prefix replaces the group, it is not added to it. With the address "srv", the group
// /tvn/api/v2 and the path /sync the result is srv/tvn/api/v2/sync; after SetPrefix("/x") it is
// srv/x/sync. No separator is put in, so each part has to bring its own leading slash.
std::string Urls::P(std::string_view group, const std::string& path) const {
  if (!addPrefix_) return path;
  return serverAddr_ + (prefix_.empty() ? std::string(group) : prefix_) + path;
}

// Unlike P, there is no group to fall back on: with no prefix set the path follows the server
// address directly.
std::string Urls::Obsolete(const std::string& path) const {
  if (!addPrefix_) return path;
  return serverAddr_ + prefix_ + path;
}

// Only the first time is used. With none the query is left out, which gives the bare route.
std::string Urls::TvnUserRolesSync(const std::vector<core::Time>& since) const {
  if (since.empty()) return P(kGroupTVN, "/sync");
  return P(kGroupTVN, "/sync?since=" + CompactTime(since.front()));
}

// Only the ID of the first user is read; the rest of the record plays no part in the path.
std::string Urls::UserPath(const std::vector<User>& users) const {
  if (users.empty()) return P(kGroupAPIV1, "/users/:userId");
  return P(kGroupAPIV1, "/users/" + Id(users.front().ID));
}

std::string Urls::UserSessions(const User& u) const { return P(kGroupAPIV1, "/users/" + Id(u.ID) + "/sessions"); }

std::string Urls::RestDomainsWithID(const Ids& ids) const {
  return P(kGroupAPIV1, ids.empty() ? "/domains/:domainId" : "/domains/" + Id(ids.front()));
}

// The role comes first in the arguments but last in the path: UserRole(5, 9) gives
// /users/9/roles/5. Both are int64_t, so the compiler does not notice a swap.
std::string Urls::UserRole(int64_t role_id, int64_t user_id) const {
  return P(kGroupAPIV1, "/users/" + Id(user_id) + "/roles/" + Id(role_id));
}

// Ids 3 and 7 give /roles?filter[domainId]=3,7&filter[type]=union. An empty list leaves the
// filter's value empty; there is no pattern form here.
std::string Urls::RolesByDomainIds(const Ids& domain_ids) const {
  return P(kGroupAPIV1, "/roles?filter[domainId]=" + IdList(domain_ids) + "&filter[type]=union");
}

std::string Urls::RolesByDomainID(int64_t domain_id) const {
  return P(kGroupAPIV1, "/domains/" + Id(domain_id) + "/roles");
}

std::string Urls::AssignRole(int64_t user_id) const { return P(kGroupAPIV1, "/users/" + Id(user_id) + "/role"); }

// Here the domain comes first in both the arguments and the path, unlike UserRole, which takes its
// ids in the reverse of path order.
std::string Urls::CreateAndAssignRole(int64_t domain_id, int64_t user_id) const {
  return P(kGroupAPIV1, "/domains/" + Id(domain_id) + "/users/" + Id(user_id) + "/role");
}

std::string Urls::AddDomainRequestObsolete(const std::string& a, const std::string& name,
                                           const std::string& uuid) const {
  return Obsolete("/domain/add?A=" + a + "&domainName=" + name + "&uuid=" + uuid);
}

std::string Urls::CompleteDomainRequestObsolete(const std::string& s) const { return Obsolete("/domain/add/" + s); }

std::string Urls::DomainDropObsolete(int64_t domain_id) const { return Obsolete("/domain/" + Id(domain_id) + "/drop"); }

std::string Urls::SendEmailObsolete(const Ids& ids) const {
  return Obsolete(ids.empty() ? "/domain/:domainId/simpleSendmail" : "/domain/" + Id(ids.front()) + "/simpleSendmail");
}

// This is the one builder in the backend group. The pattern and the path with an id both end in
// the same include query.
std::string Urls::DomainUsers(const Ids& ids) const {
  return P(kGroupBackend, ids.empty() ? "/domains/:domainId/users?include=roles"
                                      : "/domains/" + Id(ids.front()) + "/users?include=roles");
}

std::string Urls::DomainNodes(const Ids& ids) const {
  return P(kGroupAPIV1, ids.empty() ? "/domains/:domainId/nodes" : "/domains/" + Id(ids.front()) + "/nodes");
}

// The empty token plays the part that an empty list plays elsewhere and selects the pattern.
std::string Urls::DeleteDomainDevice(const std::string& token) const {
  return P(kGroupTVN, token.empty() ? "/deviceTokens/:tokenId" : "/deviceTokens/" + token);
}

std::string Urls::MmExportList(int64_t domain_id) const {
  return P(kGroupAPIV1, "/domains/" + Id(domain_id) + "/files");
}
std::string Urls::MMFiles(int64_t file_id) const { return P(kGroupAPIV1, "/files/" + Id(file_id)); }
std::string Urls::ShareFileData(int64_t file_id) const { return P(kGroupAPIV1, "/download/files/" + Id(file_id)); }
std::string Urls::MmExportObsolete(int64_t domain_id) const {
  return Obsolete("/domain/" + Id(domain_id) + "/mmexport");
}
// The obsolete upload routes name the domain in the path, while MmExportPartial and
// MmExportPartialCommit in the tvn group do not.
std::string Urls::MmExportPartialObsolete(int64_t domain_id) const {
  return Obsolete("/domain/" + Id(domain_id) + "/mmexport/partial_upload");
}
std::string Urls::MmExportPartialCommitObsolete(int64_t domain_id) const {
  return Obsolete("/domain/" + Id(domain_id) + "/mmexport/partial_upload_commit");
}
std::string Urls::MmExportFile(int64_t file_id) const { return P(kGroupTVN, "/mmexport/" + Id(file_id)); }

std::string Urls::ListUsersByDomain(int64_t domain_id, const std::vector<std::string>& include) const {
  std::string path = "/domains/" + Id(domain_id) + "/users";
  // The query is added only when there is something to include, so the path never ends in a bare
  // "?include=". Names are joined by commas in the order given.
  if (!include.empty()) {
    path += "?include=";
    for (size_t i = 0; i < include.size(); i++) path += (i ? "," : "") + include[i];
  }
  return P(kGroupAPIV1, path);
}

// The argument order differs from the order in the path: DomainEventsByDomain(50, 100, 7) gives
// /domains/7/events?page[limit]=50&page[offset]=100.
std::string Urls::DomainEventsByDomain(long long limit, long long offset, int64_t domain_id) const {
  return P(kGroupAPIV1, core::Sprintf("/domains/%d/events?page[limit]=%d&page[offset]=%d", domain_id, limit, offset));
}

// Exactly one version is needed to get the query. Two or more give the plain route, where
// TvnUserRolesSync would take the first.
std::string Urls::FaceSync(const std::vector<std::string>& version) const {
  return P(kGroupTVN, version.size() == 1 ? "/face/sync?version=" + version.front() : "/face/sync");
}

// This and the next three builders want exactly one id. Given 3 and 7 they return the pattern, not
// the path of 3, which differs from the builders that test for an empty list.
std::string Urls::FaceListsByID(const Ids& ids) const {
  return P(kGroupAPIV1, ids.size() == 1 ? "/faceLists/" + Id(ids.front()) : "/faceLists/:faceListId");
}
std::string Urls::FacesByFaceList(const Ids& ids) const {
  return P(kGroupAPIV1, ids.size() == 1 ? "/faceLists/" + Id(ids.front()) + "/faces" : "/faceLists/:faceListId/faces");
}
std::string Urls::BulkFacesByFaceList(const Ids& ids) const {
  return P(kGroupAPIV1,
           ids.size() == 1 ? "/faceLists/" + Id(ids.front()) + "/faces/bulk" : "/faceLists/:faceListId/faces/bulk");
}
std::string Urls::Faces(const Ids& ids) const {
  return P(kGroupAPIV1, ids.size() == 1 ? "/faces/" + Id(ids.front()) : "/faces/:faceId");
}

std::string Urls::Backups(const Ids& ids) const {
  return P(kGroupAPIV1,
           ids.empty() ? "/domains/:domainId/backups/files" : "/domains/" + Id(ids.front()) + "/backups/files");
}
std::string Urls::BackupDeleteWithParams(int64_t domain_id, int64_t backup_id) const {
  return P(kGroupAPIV1, "/domains/" + Id(domain_id) + "/backups/files/" + Id(backup_id));
}
std::string Urls::CommandsByDomain(const Ids& ids) const {
  return P(kGroupAPIV1,
           ids.empty() ? "/domains/:domainId/backups/commands" : "/domains/" + Id(ids.front()) + "/backups/commands");
}
// The path ends in the singular "command"; NodeCommand below has the same shape with "commands".
// They are two separate routes.
std::string Urls::CommandByNode(const Ids& ids) const {
  return P(kGroupAPIV1,
           ids.empty() ? "/nodes/:nodeId/backups/command" : "/nodes/" + Id(ids.front()) + "/backups/command");
}
std::string Urls::NodeCommand(const Ids& ids) const {
  return P(kGroupAPIV1,
           ids.empty() ? "/nodes/:nodeId/backups/commands" : "/nodes/" + Id(ids.front()) + "/backups/commands");
}
std::string Urls::CommandCancelByNodeWithParams(int64_t node_id, int64_t command_id) const {
  return P(kGroupAPIV1, "/nodes/" + Id(node_id) + "/backups/commands/" + Id(command_id));
}

// The patterns of the next five are always bare: the web API mounts them as they are.
std::string Urls::S2sVSAASGetDomainUserID(const std::vector<std::string>& ids) const {
  // The return goes around P, so this pattern stays bare even in a builder that adds prefixes.
  // With an id the path does go through P: in a prefixing builder without a set prefix, "7" gives
  // the server address followed by /tvc/v1/vsaas/7/domainUser.
  if (ids.empty()) return "/vsaas/:customerId/domainUser";
  return P(kGroupS2S, "/vsaas/" + ids.front() + "/domainUser");
}
std::string Urls::S2sGetDomainCameras(const std::vector<std::string>& ids) const {
  if (ids.empty()) return "/cameras/:domainId";
  return P(kGroupS2S, "/cameras/" + ids.front());
}
// The ids of this builder and the two after it are numbers, while the two before it take text and
// put it into the path unchanged.
std::string Urls::S2sVSAASDeleteUser(const Ids& ids) const {
  if (ids.empty()) return "/vsaas/user/:userId";
  return P(kGroupS2S, "/vsaas/user/" + Id(ids.front()));
}
std::string Urls::S2sVSAASUnMarkUserAsDeleted(const Ids& ids) const {
  if (ids.empty()) return "/vsaas/user/:userId/unmark";
  return P(kGroupS2S, "/vsaas/user/" + Id(ids.front()) + "/unmark");
}
std::string Urls::S2sMigrateOldSiteResources(const Ids& ids) const {
  if (ids.empty()) return "/vsaas/site/migrate/:siteId";
  return P(kGroupS2S, "/vsaas/site/migrate/" + Id(ids.front()));
}

}  // namespace local_tarvocloud::model
