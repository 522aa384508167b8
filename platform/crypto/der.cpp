#include "platform/crypto/der.h"

#include <openssl/bn.h>

#include "platform/core/core.h"
#include "platform/crypto/hash.h"

namespace crypto {

core::Result<std::string> DecodeFirstPEMBlock(std::string_view pem) {
  size_t begin = pem.find("-----BEGIN ");
  if (begin == std::string_view::npos) return core::errors::New("no PEM block found");
  size_t head_end = pem.find("-----", begin + 11);
  if (head_end == std::string_view::npos) return core::errors::New("no PEM block found");
  size_t body = pem.find('\n', head_end);
  if (body == std::string_view::npos) return core::errors::New("no PEM block found");
  size_t end = pem.find("-----END ", body);
  if (end == std::string_view::npos) return core::errors::New("no PEM block found");
  std::string text;
  for (char ch : pem.substr(body + 1, end - body - 1))
    if (ch != '\r' && ch != '\n' && ch != ' ' && ch != '\t') text.push_back(ch);
  auto der = Base64Decode(text);
  if (!der.ok()) return core::Errorf("PEM body: %v", der.error());
  return *der;
}

namespace {

// One DER header: tag, then the length in short or long form.
bool Header(std::string_view& in, unsigned char& tag, size_t& len) {
  if (in.size() < 2) return false;
  tag = static_cast<unsigned char>(in[0]);
  unsigned char first = static_cast<unsigned char>(in[1]);
  in.remove_prefix(2);
  if (first < 0x80) {
    len = first;
  } else {
    size_t n = first & 0x7f;
    if (n == 0 || n > sizeof(size_t) || in.size() < n) return false;
    len = 0;
    for (size_t i = 0; i < n; i++) len = (len << 8) | static_cast<unsigned char>(in[i]);
    in.remove_prefix(n);
  }
  return len <= in.size();
}

}  // namespace

core::Result<std::vector<std::string>> DERIntegerSequence(std::string_view der) {
  unsigned char tag = 0;
  size_t len = 0;
  if (!Header(der, tag, len) || tag != 0x30) return core::errors::New("asn1: structure error: not a sequence");
  std::string_view body = der.substr(0, len);
  std::vector<std::string> out;
  while (!body.empty()) {
    if (!Header(body, tag, len) || tag != 0x02 || len == 0)
      return core::Errorf("asn1: structure error: element %d is not an integer", static_cast<int>(out.size()));
    std::string_view v = body.substr(0, len);
    body.remove_prefix(len);
    if (static_cast<unsigned char>(v[0]) & 0x80)
      return core::Errorf("asn1: structure error: element %d is negative", static_cast<int>(out.size()));
    BIGNUM* bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(v.data()), static_cast<int>(v.size()), nullptr);
    char* dec = bn ? BN_bn2dec(bn) : nullptr;
    if (dec) out.emplace_back(dec);
    OPENSSL_free(dec);
    BN_free(bn);
    if (!dec) return core::errors::New("asn1: integer out of range");
  }
  return out;
}

}  // namespace crypto
