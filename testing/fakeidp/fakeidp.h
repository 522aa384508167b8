#pragma once
// Google, VK, Facebook, Apple and Azure AD on one loopback server: each path answers the
// reply scripted for it (404 until scripted) and every request is kept. Apple's token path
// first checks the client secret's ES256 signature against the test key with the openssl
// tool and answers 400 {"error":"invalid_client"} when it does not verify.
#include <map>
#include <string>
#include <vector>

#include "platform/core/mutex.h"
#include "testing/fakehttp/fakehttp.h"

namespace tctest::fakeidp {

class Server {
 public:
  Server();
  const std::string& URL() const { return http_.URL(); }
  void Script(const std::string& path, fakehttp::Reply r);
  // The public key (PEM) that Apple client secrets must verify with.
  void SetApplePublicKey(std::string pem);
  std::vector<fakehttp::Seen> Requests() const { return http_.Requests(); }
  // The requests to one path, in order.
  std::vector<fakehttp::Seen> RequestsTo(const std::string& path) const;
  void Clear() { http_.Clear(); }

 private:
  fakehttp::Reply Answer(const fakehttp::Seen& s);

  mutable core::Mutex mu_;
  std::map<std::string, fakehttp::Reply> replies_ TC_GUARDED_BY(mu_);
  std::string apple_public_key_ TC_GUARDED_BY(mu_);
  fakehttp::Server http_;
};

// Whether a compact ES256 token verifies with the public key, by `openssl dgst -sha256
// -verify`: "Verified OK", else the tool's words.
std::string VerifyES256WithOpenSSL(const std::string& token, const std::string& public_pem);

// The value of key in a query or form text, decoded; empty when absent.
std::string FormValue(const std::string& encoded, const std::string& key);

}  // namespace tctest::fakeidp
