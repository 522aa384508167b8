#include "platform/crypto/hmac.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <atomic>
#include <cstdint>

#include "platform/core/thread_owned.h"
#include "platform/crypto/internal.h"

namespace crypto {

struct HMACKey::State {
  EVP_MAC_CTX* ctx = nullptr;  // keyed; only ever duplicated, never used itself
  uint64_t id = 0;             // names the key in the threads' working copies
  ~State() { EVP_MAC_CTX_free(ctx); }
};

namespace {

EVP_MAC* HMACAlgorithm() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

std::atomic<uint64_t> next_id{1};

// Each thread keeps a working copy of the keys it used last; re-initialising a copy with
// no key restarts it from its stored key without allocating.
struct WorkingCopies {
  static constexpr size_t kSlots = 8;
  uint64_t ids[kSlots] = {};
  EVP_MAC_CTX* ctx[kSlots] = {};
  size_t next = 0;
  ~WorkingCopies() {
    for (auto* c : ctx) EVP_MAC_CTX_free(c);
  }
  EVP_MAC_CTX* For(const HMACKey::State& s) {
    for (size_t i = 0; i < kSlots; i++)
      if (ids[i] == s.id) return EVP_MAC_init(ctx[i], nullptr, 0, nullptr) == 1 ? ctx[i] : nullptr;
    EVP_MAC_CTX* c = EVP_MAC_CTX_dup(s.ctx);
    if (!c) return nullptr;
    size_t i = next++ % kSlots;
    EVP_MAC_CTX_free(ctx[i]);
    ctx[i] = c;
    ids[i] = s.id;
    return c;
  }
};

}  // namespace

core::Result<HMACKey> HMACKey::New(Hash h, std::string_view key) {
  const EVP_MD* md = internal::MD(h);
  EVP_MAC* mac = HMACAlgorithm();
  if (!md || !mac) return core::errors::New("crypto: requested hash function is unavailable");
  auto s = std::make_shared<State>();
  s->id = next_id.fetch_add(1);
  s->ctx = EVP_MAC_CTX_new(mac);
  if (!s->ctx) return core::errors::New(internal::LastError("crypto: hmac failed"));
  std::string name = EVP_MD_get0_name(md);
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, name.data(), 0),
                         OSSL_PARAM_construct_end()};
  // An empty key is a valid HMAC key; OpenSSL wants a non-null pointer for it.
  static const unsigned char kEmpty = 0;
  const unsigned char* k = key.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(key.data());
  if (EVP_MAC_init(s->ctx, k, key.size(), params) != 1)
    return core::errors::New(internal::LastError("crypto: hmac failed"));
  return HMACKey(h, std::move(s));
}

core::Result<std::string> HMACKey::Sum(std::string_view data) const {
  constinit thread_local core::ThreadOwned<WorkingCopies> copies;
  EVP_MAC_CTX* c = copies.Get().For(*s_);
  if (!c) return core::errors::New(internal::LastError("crypto: hmac failed"));
  unsigned char out[EVP_MAX_MD_SIZE];
  size_t n = 0;
  bool ok = EVP_MAC_update(c, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1 &&
            EVP_MAC_final(c, out, &n, sizeof out) == 1;
  if (!ok) return core::errors::New(internal::LastError("crypto: hmac failed"));
  return std::string(reinterpret_cast<char*>(out), n);
}

}  // namespace crypto
