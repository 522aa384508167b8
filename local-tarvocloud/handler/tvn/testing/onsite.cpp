/*
 * Plays the on-site server's side in tests: it signs requests, builds signed queries, runs a
 * Diffie-Hellman exchange and checks DSA signatures with the openssl program. Signed and
 * FormSignedQuery build on SignV2 and SignV1, which both go through Mac. Failures come back as
 * empty strings or false, not as errors. PublicA and Secret must be called on the same
 * KeyAgreement, since it holds the private key.
 */
#include "local-tarvocloud/handler/tvn/testing/onsite.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>

#include "local-tarvocloud/service/init/init.h"
#include "platform/crypto/dh.h"
#include "platform/crypto/hash.h"
#include "platform/url/url.h"

namespace local_tarvocloud::handler::tvn::testing {

namespace {

std::string Mac(crypto::Hash h, std::string_view secret, std::string_view data) {
  auto mac = crypto::HMAC(h, secret, data);
  return mac.ok() ? crypto::Base64URLEncode(*mac) : std::string();
}

// Returns the path of a new file, which the caller removes, or an empty string if none could be
// made. mkstemp writes the final name into p.
std::string TempFile(std::string_view content) {
  char p[] = "/tmp/tc-tvn-XXXXXX";
  int fd = ::mkstemp(p);
  if (fd < 0) return "";
  ::close(fd);
  std::ofstream(p, std::ios::binary) << content;
  return p;
}

}  // namespace

std::string SignV2(std::string_view secret, std::string_view body, std::string_view target) {
  return Mac(crypto::Hash::kSHA256, secret, std::string(body) + std::string(target));
}

std::string SignV1(std::string_view secret, std::string_view data) { return Mac(crypto::Hash::kSHA1, secret, data); }

Headers Signed(int64_t domain_id, std::string_view secret, std::string_view body, std::string_view target) {
  return {{"X-TarvoCloud-DomainId", std::to_string(domain_id)}, {"X-TarvoCloud-Sign", SignV2(secret, body, target)}};
}

std::string FormSignedQuery(std::string_view secret, const std::vector<std::pair<std::string, std::string>>& params) {
  std::vector<std::pair<std::string, std::string>> sorted;
  std::string query;
  for (const auto& param : params) {
    if (!query.empty()) query += "&";
    query += url::QueryEscape(param.first) + "=" + url::QueryEscape(param.second);
    // A repeated name stays in the query but only its first value is signed. For b=2, a=1, b=3 the
    // query keeps all three in that order, while the signed text is "12": raw values by name, with
    // no names or separators.
    if (std::none_of(sorted.begin(), sorted.end(), [&](const auto& p) { return p.first == param.first; }))
      sorted.push_back(param);
  }
  std::sort(sorted.begin(), sorted.end());
  std::string text;
  for (const auto& [k, v] : sorted) text += v;
  if (!query.empty()) query += "&";
  return query + "sign=" + url::QueryEscape(SignV1(secret, text));
}

// The key stays empty if reading the parameters, building the group or generating the key failed;
// PublicA and Secret then return an empty string.
struct KeyAgreement::State {
  crypto::DHGroup group;
  std::optional<crypto::DHKeyPair> key;
};

KeyAgreement::KeyAgreement() : s_(new State) {
  auto params = service::init::ReadDhParams();
  if (!params.ok()) return;
  auto group = crypto::DHGroup::FromDecimal(params->P, params->G);
  if (!group.ok()) return;
  s_->group = *group;
  auto key = s_->group.GenerateKey();
  if (key.ok()) s_->key = *key;
}

KeyAgreement::~KeyAgreement() { delete s_; }

std::string KeyAgreement::PublicA() const { return s_->key ? crypto::Base64URLEncode(s_->key->Public()) : ""; }

// The result is raw bytes, unlike the encoded text of PublicA.
std::string KeyAgreement::Secret(std::string_view public_b) const {
  auto b = crypto::Base64URLDecode(public_b);
  if (!b.ok() || !s_->key) return "";
  auto secret = s_->key->Agree(*b);
  return secret.ok() ? *secret : "";
}

bool VerifyDSAWithOpenSSL(const std::string& private_key_file, std::string_view text, std::string_view signature) {
  auto der = crypto::Base64URLDecode(signature);
  if (!der.ok()) return false;
  // The public key file starts empty, only to reserve a name for openssl to write to.
  std::string data = TempFile(text), sig = TempFile(*der), pub = TempFile("");
  std::string cmd = "/usr/bin/openssl pkey -in " + private_key_file + " -pubout -out " + pub +
                    " 2>/dev/null && /usr/bin/openssl dgst -sha1 -verify " + pub + " -signature " + sig + " " + data +
                    " >/dev/null 2>&1";
  // Zero needs both commands to succeed, so a failed key export also counts as not verified.
  bool ok = std::system(cmd.c_str()) == 0;
  for (const std::string& f : {data, sig, pub}) std::remove(f.c_str());
  return ok;
}

}  // namespace local_tarvocloud::handler::tvn::testing
