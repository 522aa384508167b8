#pragma once
// Bench and test support: a self-signed certificate for "localhost", made once per process
// with openssl and trusted as the only root (SSL_CERT_FILE), for TLS over the loopback.
// Included by tests and benches only.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

namespace local_tarvocloud::lib::mux::testsupport {

// The certificate's and the key's PEM files.
inline std::pair<std::string, std::string> SelfSignedLocalhost() {
  static const auto files = [] {
    auto dir = std::filesystem::temp_directory_path() / ("muxtls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto key = (dir / "key.pem").string(), cert = (dir / "cert.pem").string();
    std::string gen =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=localhost "
        "-addext subjectAltName=DNS:localhost -days 1 -keyout " +
        key + " -out " + cert + " >/dev/null 2>&1";
    if (std::system(gen.c_str()) != 0) std::abort();
    ::setenv("SSL_CERT_FILE", cert.c_str(), 1);
    return std::make_pair(cert, key);
  }();
  return files;
}

}  // namespace local_tarvocloud::lib::mux::testsupport
