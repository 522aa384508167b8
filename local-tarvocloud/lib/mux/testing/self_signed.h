#pragma once
// Bench and test support: a self-signed certificate for "localhost", made once per process
// and trusted as the only root (SSL_CERT_FILE), for TLS over the loopback.
// Included by tests and benches only; they link testing_tlscert.
#include <stdlib.h>

#include <cstdlib>
#include <string>
#include <utility>

#include "testing/tlscert/tlscert.h"

namespace local_tarvocloud::lib::mux::testsupport {

// The certificate's and the key's PEM files.
inline std::pair<std::string, std::string> SelfSignedLocalhost() {
  static const auto cert = [] {
    auto c = tctest::tlscert::Certificate::Make({.common_name = "localhost", .alt_names = "DNS:localhost", .days = 1});
    if (!c.ok()) std::abort();
    ::setenv("SSL_CERT_FILE", (*c)->CertFile().c_str(), 1);
    return std::move(*c);
  }();
  return {cert->CertFile(), cert->KeyFile()};
}

}  // namespace local_tarvocloud::lib::mux::testsupport
