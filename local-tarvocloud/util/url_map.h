/*
 * Declares a struct whose one field prefixes the links that its methods return as new strings.
 */
#pragma once
// Links into the web client that mails and redirects carry.
#include <string>

#include "platform/url/url.h"

namespace local_tarvocloud::util {

struct URLMap {
  // Put in front of the paths unchanged. They begin with a slash themselves, so a value ending in
  // one gives "//dashboard".
  std::string BasePath;

  std::string URLOldDomainAdd(const url::URL& request_url) const;
  std::string URLOldDomainDrop(const url::URL& request_url) const;
  std::string URLConfirmRegistration(std::string_view token) const;
  std::string RecoveryConfirmRegistration(std::string_view token) const;
  std::string ReactivationConfirmation(std::string_view token) const;
  std::string URLAuthHomePage() const;
  std::string URLExportDownload(int64_t domain_id, int64_t file_id) const;
  std::string URLDomainFileExports(int64_t domain_id) const;
  std::string URLDashboard() const;
};

}  // namespace local_tarvocloud::util
