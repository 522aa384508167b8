#pragma once
// What an on-site server does on the wire, for tests of the routes it calls: the request
// signatures with its domain's secret, the older form and content signatures, and the key
// agreement with which it connects.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace local_tarvocloud::handler::tvn::testing {

using Headers = std::map<std::string, std::string>;

// HMAC-SHA256 of body followed by target, base64 URL alphabet with padding.
std::string SignV2(std::string_view secret, std::string_view body, std::string_view target);
// HMAC-SHA1 of data, base64 URL alphabet with padding.
std::string SignV1(std::string_view secret, std::string_view data);
// "X-TarvoCloud-DomainId" and "X-TarvoCloud-Sign" of a request with that body and target.
Headers Signed(int64_t domain_id, std::string_view secret, std::string_view body, std::string_view target);

// A query of the older routes: the parameters escaped in the given order, then "sign" over
// the first value of each name in byte order.
std::string FormSignedQuery(std::string_view secret, const std::vector<std::pair<std::string, std::string>>& params);

// The on-site half of the key agreement in the cloud's group ("dh.pem").
class KeyAgreement {
 public:
  KeyAgreement();
  ~KeyAgreement();
  // A = G^a mod P, big-endian bytes, base64 URL alphabet with padding.
  std::string PublicA() const;
  // B^a mod P left-padded to the length of P, from the cloud's "publicB"; empty on failure.
  std::string Secret(std::string_view public_b) const;

 private:
  struct State;
  State* s_;
};

// Whether the DSA signature (base64 URL, DER) of text verifies with the public half of the
// private key in the PEM file, checked by the openssl tool.
bool VerifyDSAWithOpenSSL(const std::string& private_key_file, std::string_view text, std::string_view signature);

}  // namespace local_tarvocloud::handler::tvn::testing
