#pragma once
// The scheduler's outside services: the report exporter and the upload service. No report
// task is run here yet, so neither is called; each keeps the addresses it was made with.
#include <optional>
#include <string>

#include "platform/core/core.h"
#include "platform/url/url.h"

namespace tarvodata::internal::app::scheduler::client {

struct ExporterClient {
  url::URL base;
  core::Duration timeout;
};

// Fails only when the URL does not parse.
core::Result<ExporterClient> NewExporterClient(const std::string& exporter_url, int64_t timeout_sec);

struct UploaderClient {
  url::URL api;
  // Scheme and host of the download links the client makes.
  std::string linkScheme, linkHost;
  std::string signSecret;
  std::optional<core::Duration> expiration;
};

// Fails when either URL does not parse.
core::Result<UploaderClient> NewUploaderClient(const std::string& api_url, const std::string& link_base_url,
                                               std::string sign_secret, std::optional<core::Duration> expiration);

}  // namespace tarvodata::internal::app::scheduler::client
