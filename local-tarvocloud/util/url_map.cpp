/*
 * Formats links from BasePath, a fixed path and the caller's values. The methods are const, share
 * nothing but BasePath and don't call each other, so they can be used in any order.
 */
#include "local-tarvocloud/util/url_map.h"

#include "local-tarvocloud/util/general.h"

namespace local_tarvocloud::util {

// The whole of u travels as one query value, so it is escaped: a "&b=2" inside it becomes
// "%26b%3D2" and can't end redirectUrl early.
std::string URLMap::URLOldDomainAdd(const url::URL& u) const {
  // The random tail keeps caches from serving the page.
  return core::Sprintf("%s/addDomainOld?redirectUrl=%s&_=%s", BasePath, url::QueryEscape(u.String()), RandString(10));
}

std::string URLMap::URLOldDomainDrop(const url::URL& u) const {
  return core::Sprintf("%s/dropDomainOld?redirectUrl=%s&_=%s", BasePath, url::QueryEscape(u.String()), RandString(10));
}

std::string URLMap::URLConfirmRegistration(std::string_view token) const {
  return core::Sprintf("%s/emailConfirmation?token=%s", BasePath, token);
}

std::string URLMap::RecoveryConfirmRegistration(std::string_view token) const {
  return core::Sprintf("%s/recoveryConfirmation?token=%s", BasePath, token);
}

std::string URLMap::ReactivationConfirmation(std::string_view token) const {
  return core::Sprintf("%s/reactivationConfirmation?token=%s", BasePath, token);
}

std::string URLMap::URLAuthHomePage() const { return core::Sprintf("%s/", BasePath); }

// Same page as URLDomainFileExports, with the file chosen in the query: ids 5 and 9 give
// /dashboard/5/exports?file=9 after BasePath.
std::string URLMap::URLExportDownload(int64_t domain_id, int64_t file_id) const {
  return core::Sprintf("%s/dashboard/%d/exports?file=%d", BasePath, domain_id, file_id);
}

std::string URLMap::URLDomainFileExports(int64_t domain_id) const {
  return core::Sprintf("%s/dashboard/%d/exports", BasePath, domain_id);
}

std::string URLMap::URLDashboard() const { return core::Sprintf("%s/dashboard", BasePath); }

}  // namespace local_tarvocloud::util
