#pragma once
// A fresh self-signed certificate and its unencrypted key, both PEM, made with the openssl
// program, for tests that serve TLS and trust the certificate as the only root.
#include <memory>
#include <string>

#include "platform/core/core.h"

namespace tctest::tlscert {

enum class Key { kECP256, kRSA2048 };

struct Options {
  std::string common_name = "localhost";
  std::string alt_names;  // the subjectAltName, e.g. "DNS:localhost,IP:127.0.0.1"; none when empty
  Key key = Key::kECP256;
  int days = 2;
};

// Writes the certificate to cert_file and its key to key_file.
core::Error Write(const Options& o, const std::string& cert_file, const std::string& key_file);

// A certificate and key in a folder of their own under /tmp, removed with it.
class Certificate {
 public:
  static core::Result<std::unique_ptr<Certificate>> Make(const Options& o = {});
  ~Certificate();
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;

  const std::string& Dir() const { return dir_; }
  const std::string& CertFile() const { return cert_; }
  const std::string& KeyFile() const { return key_; }
  // The certificate's text, for a client's roots.
  std::string PEM() const;

 private:
  Certificate() = default;
  std::string dir_, cert_, key_;
};

}  // namespace tctest::tlscert
