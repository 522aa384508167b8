/*
 * Turns configured addresses and settings into plain client records; an address that does not
 * parse ends the call with the parser's error.
 */
#include "tarvodata/internal/app/scheduler/client/client.h"

namespace tarvodata::internal::app::scheduler::client {

core::Result<ExporterClient> NewExporterClient(const std::string& exporter_url, int64_t timeout_sec) {
  auto u = TC_TRY(url::Parse(exporter_url));
  // The count of seconds becomes a duration here: 300 is kept as 300 * core::Second.
  return ExporterClient{std::move(u), timeout_sec * core::Second};
}

core::Result<UploaderClient> NewUploaderClient(const std::string& api_url, const std::string& link_base_url,
                                               std::string sign_secret, std::optional<core::Duration> expiration) {
  auto api = TC_TRY(url::Parse(api_url));
  auto link = TC_TRY(url::Parse(link_base_url));
  return UploaderClient{std::move(api), link.scheme, link.host, std::move(sign_secret), expiration};
}

}  // namespace tarvodata::internal::app::scheduler::client
