#include "testing/tlscert/tlscert.h"

#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "testing/subprocess/subprocess.h"

namespace tctest::tlscert {

core::Error Write(const Options& o, const std::string& cert_file, const std::string& key_file) {
  std::vector<std::string> argv = {"/usr/bin/openssl", "req", "-x509", "-newkey"};
  if (o.key == Key::kRSA2048) {
    argv.insert(argv.end(), {"rsa:2048"});
  } else {
    argv.insert(argv.end(), {"ec", "-pkeyopt", "ec_paramgen_curve:P-256"});
  }
  argv.insert(argv.end(), {"-nodes", "-subj", "/CN=" + o.common_name, "-days", std::to_string(o.days)});
  if (!o.alt_names.empty()) argv.insert(argv.end(), {"-addext", "subjectAltName=" + o.alt_names});
  argv.insert(argv.end(), {"-keyout", key_file, "-out", cert_file});
  auto c = TC_TRY(subprocess::Child::Start(argv));
  c->CloseStdin();
  // An RSA key on a loaded machine takes a while; a minute is far beyond it.
  auto st = c->Wait(60 * core::Second);
  if (!st) {
    c->Kill(SIGKILL);
    (void)c->Wait(5 * core::Second);
    return core::errors::New("openssl req did not finish");
  }
  if (*st != 0) return core::Errorf("openssl req failed: %s", c->Stderr());
  return nullptr;
}

core::Result<std::unique_ptr<Certificate>> Certificate::Make(const Options& o) {
  char tmpl[] = "/tmp/tc-tlscert-XXXXXX";
  if (!::mkdtemp(tmpl)) return core::errors::New("mkdtemp failed");
  std::unique_ptr<Certificate> c(new Certificate());
  c->dir_ = tmpl;
  c->cert_ = c->dir_ + "/c.pem";
  c->key_ = c->dir_ + "/k.pem";
  TC_CHECK(Write(o, c->cert_, c->key_));
  return c;
}

Certificate::~Certificate() {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string Certificate::PEM() const {
  std::ifstream f(cert_);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

}  // namespace tctest::tlscert
