/*
 * Turns decimal text, PEM and byte strings into OpenSSL keys for Diffie-Hellman and for DSA over
 * SHA-1. Both DH constructors end in Group, which range-checks the generator and builds a
 * parameters-only key; GenerateKey draws a pair from that key, and Agree checks the peer's value
 * before deriving the secret. DSA values are checked as a matching pair and then bound to two
 * digest contexts that signing and verifying copy. Groups, pairs and keys each hold an FFCKey
 * through a shared_ptr, filled in completely before it is handed out and only read afterwards.
 */
#include "platform/crypto/dh.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/dh.h>
#include <openssl/param_build.h>

#include <vector>

#include "platform/core/scope_exit.h"
#include "platform/crypto/internal.h"

namespace crypto {

// Agree returns this very object, so callers can recognise the case with == instead of comparing
// message text.
const core::Error ErrDHOutOfBounds = core::errors::New("DH parameter out of bounds");

// Owns the OpenSSL objects behind a group, a DH pair or a DSA key. DH keys leave sign, verify and
// sig_max unset; DSA keys leave p, g and p_minus_1 null, because pkey already holds their numbers.
struct internal::FFCKey {
  EVP_PKEY* pkey = nullptr;
  BIGNUM* p = nullptr;
  BIGNUM* g = nullptr;
  // Kept ready so that Agree can test its upper bound without computing P-1 on each call.
  BIGNUM* p_minus_1 = nullptr;
  // DSA only: SHA-1 signing and verifying contexts initialised once with the key. Each call
  // works on a copy, so the algorithm and key are not looked up again; the originals are only
  // ever read, so concurrent calls share them.
  EVP_MD_CTX* sign = nullptr;
  EVP_MD_CTX* verify = nullptr;
  // Upper bound in bytes of a DER signature by this key; SignSHA1 sizes its buffer with it.
  size_t sig_max = 0;
  FFCKey() = default;
  // The OpenSSL free functions accept null, so a key abandoned halfway through construction is
  // released correctly too.
  ~FFCKey() {
    EVP_MD_CTX_free(sign);
    EVP_MD_CTX_free(verify);
    EVP_PKEY_free(pkey);
    BN_free(p);
    BN_free(g);
    BN_free(p_minus_1);
  }
  // The members are raw owning pointers; a copied struct would free them twice.
  FFCKey(const FFCKey&) = delete;
  FFCKey& operator=(const FFCKey&) = delete;
};

namespace {

using internal::FFCKey;
using internal::LastError;

// Call it right after the failing OpenSSL call: LastError takes the reason from the thread's error
// queue and empties the queue.
core::Error Fail(std::string_view what) { return core::errors::New(LastError(what)); }

// Owns the big numbers of one call. Pointers from Dec stay valid until this object goes out of
// scope, so whatever outlives the call has to duplicate them. The numbers are wiped as they are
// freed, since a DSA private value may be among them.
struct BNs {
  std::vector<BIGNUM*> v;
  ~BNs() {
    for (BIGNUM* b : v) BN_clear_free(b);
  }
  // Returns a borrowed pointer, or null if the text is not wholly a number. For "12x" BN_dec2bn
  // reports 2 characters against a size of 3, so it is refused. "-5" does parse, sign included,
  // and is left to the range checks.
  BIGNUM* Dec(std::string_view text) {
    std::string s(text);
    BIGNUM* b = nullptr;
    // BN_dec2bn stops at the first non-digit; the whole text must be the number.
    if (s.empty() || BN_dec2bn(&b, s.c_str()) != static_cast<int>(s.size())) {
      // A partly read text such as "12x" has already allocated a number, which is not in v yet.
      BN_free(b);
      return nullptr;
    }
    v.push_back(b);
    return b;
  }
};

std::string Decimal(const BIGNUM* b) {
  char* s = BN_bn2dec(b);
  std::string out = s ? s : "";
  OPENSSL_free(s);
  return out;
}

// Big-endian and of minimal length: 256 gives the two bytes 01 00, and zero gives an empty string.
std::string Bytes(const BIGNUM* b) {
  std::string out(static_cast<size_t>(BN_num_bytes(b)), '\0');
  BN_bn2bin(b, reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

// Makes a key of the given kind from named big-number parameters.
core::Result<EVP_PKEY*> FromData(const char* kind, int selection,
                                 const std::vector<std::pair<const char*, const BIGNUM*>>& values) {
  // The builder keeps pointers to the pushed numbers and copies them only in
  // OSSL_PARAM_BLD_to_param, so the values must stay alive until then. The resulting key belongs
  // to the caller.
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  if (!bld) return Fail("crypto: parameters");
  core::ScopeExit free_bld([&] { OSSL_PARAM_BLD_free(bld); });
  for (const auto& [name, bn] : values)
    if (!OSSL_PARAM_BLD_push_BN(bld, name, bn)) return Fail("crypto: parameters");
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  if (!params) return Fail("crypto: parameters");
  core::ScopeExit free_params([&] { OSSL_PARAM_free(params); });
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, kind, nullptr);
  if (!ctx) return Fail("crypto: key context");
  core::ScopeExit free_ctx([&] { EVP_PKEY_CTX_free(ctx); });
  EVP_PKEY* pkey = nullptr;
  if (EVP_PKEY_fromdata_init(ctx) <= 0 || EVP_PKEY_fromdata(ctx, &pkey, selection, params) <= 0)
    return Fail(std::string("crypto: bad ") + kind + " values");
  return pkey;
}

// Duplicates P and G because the caller's numbers die with its BNs. The generator must satisfy 1 <
// G < P-1: with P = 23, p_minus_1 is 22 and 2 to 21 pass. A P of 0 makes the bound -1, so no
// generator passes.
core::Result<std::shared_ptr<FFCKey>> Group(BIGNUM* p, BIGNUM* g) {
  auto k = std::make_shared<FFCKey>();
  k->p = BN_dup(p);
  k->g = BN_dup(g);
  k->p_minus_1 = BN_dup(p);
  if (!k->p || !k->g || !k->p_minus_1 || !BN_sub_word(k->p_minus_1, 1)) return Fail("crypto: big number");
  if (BN_cmp(k->g, BN_value_one()) <= 0 || BN_cmp(k->g, k->p_minus_1) >= 0)
    return core::errors::New("crypto: DH generator out of range");
  k->pkey = TC_TRY(FromData("DH", EVP_PKEY_KEY_PARAMETERS, {{OSSL_PKEY_PARAM_FFC_P, p}, {OSSL_PKEY_PARAM_FFC_G, g}}));
  return k;
}

}  // namespace

core::Result<DHGroup> DHGroup::FromDecimal(std::string_view p, std::string_view g) {
  BNs bn;
  BIGNUM* P = bn.Dec(p);
  BIGNUM* G = bn.Dec(g);
  if (!P || !G) return core::errors::New("crypto: DH group values are not decimal numbers");
  return DHGroup(TC_TRY(Group(P, G)));
}

core::Result<DHGroup> DHGroup::FromPEM(std::string_view pem) {
  EVP_PKEY* key = nullptr;
  OSSL_DECODER_CTX* d =
      OSSL_DECODER_CTX_new_for_pkey(&key, "PEM", nullptr, "DH", OSSL_KEYMGMT_SELECT_ALL_PARAMETERS, nullptr, nullptr);
  if (!d) return Fail("crypto: DH decoder");
  const unsigned char* data = reinterpret_cast<const unsigned char*>(pem.data());
  size_t len = pem.size();
  int ok = OSSL_DECODER_from_data(d, &data, &len);
  // The decoder writes the key through the pointer it was given and does not own it, so it can be
  // freed before the result is examined.
  OSSL_DECODER_CTX_free(d);
  if (ok != 1 || !key) return Fail("crypto: no DH parameters in the PEM text");
  core::ScopeExit free_key([&] { EVP_PKEY_free(key); });
  BNs bn;
  BIGNUM *P = nullptr, *G = nullptr;
  // With a null pointer passed in, OpenSSL allocates the number and the caller owns it, hence the
  // push into bn straight afterwards.
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_FFC_P, &P) != 1) return Fail("crypto: DH prime");
  bn.v.push_back(P);
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_FFC_G, &G) != 1) return Fail("crypto: DH generator");
  bn.v.push_back(G);
  // The group is rebuilt from P and G alone, so it gets the same generator check as decimal input,
  // and other parameters in the PEM are not carried over.
  return DHGroup(TC_TRY(Group(P, G)));
}

size_t DHGroup::PrimeBytes() const { return static_cast<size_t>(BN_num_bytes(k_->p)); }
std::string DHGroup::PDecimal() const { return Decimal(k_->p); }
std::string DHGroup::GDecimal() const { return Decimal(k_->g); }

// The pair gets its own copies of P, G and P-1, so it does not depend on the group's lifetime. The
// private value stays inside pkey.
core::Result<DHKeyPair> DHGroup::GenerateKey() const {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, k_->pkey, nullptr);
  if (!ctx) return Fail("crypto: DH context");
  core::ScopeExit free_ctx([&] { EVP_PKEY_CTX_free(ctx); });
  EVP_PKEY* pkey = nullptr;
  if (EVP_PKEY_keygen_init(ctx) <= 0 || EVP_PKEY_generate(ctx, &pkey) <= 0) return Fail("crypto: DH key generation");
  auto k = std::make_shared<FFCKey>();
  // From here the FFCKey owns the new key, so the early return below releases it.
  k->pkey = pkey;
  k->p = BN_dup(k_->p);
  k->g = BN_dup(k_->g);
  k->p_minus_1 = BN_dup(k_->p_minus_1);
  if (!k->p || !k->g || !k->p_minus_1) return Fail("crypto: big number");
  return DHKeyPair(std::move(k));
}

// Gives "" if OpenSSL cannot supply the public value.
std::string DHKeyPair::Public() const {
  BIGNUM* pub = nullptr;
  if (EVP_PKEY_get_bn_param(k_->pkey, OSSL_PKEY_PARAM_PUB_KEY, &pub) != 1) return "";
  std::string out = Bytes(pub);
  BN_free(pub);
  return out;
}

core::Result<std::string> DHKeyPair::Agree(std::string_view peer_public) const {
  BNs bn;
  BIGNUM* peer = BN_bin2bn(reinterpret_cast<const unsigned char*>(peer_public.data()),
                           static_cast<int>(peer_public.size()), nullptr);
  if (!peer) return Fail("crypto: big number");
  bn.v.push_back(peer);
  // With P = 23 this accepts 2 to 21. A peer value of 22 is -1 mod P, whose powers are only 1 and
  // 22. Empty input reads as 0 and is refused here as well.
  if (BN_cmp(peer, BN_value_one()) <= 0 || BN_cmp(peer, k_->p_minus_1) >= 0) return ErrDHOutOfBounds;
  // The peer's number is combined with this side's P and G, so both keys given to the derivation
  // are in the same group.
  EVP_PKEY* peer_key = TC_TRY(
      FromData("DH", EVP_PKEY_PUBLIC_KEY,
               {{OSSL_PKEY_PARAM_FFC_P, k_->p}, {OSSL_PKEY_PARAM_FFC_G, k_->g}, {OSSL_PKEY_PARAM_PUB_KEY, peer}}));
  core::ScopeExit free_peer([&] { EVP_PKEY_free(peer_key); });
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, k_->pkey, nullptr);
  if (!ctx) return Fail("crypto: DH context");
  core::ScopeExit free_ctx([&] { EVP_PKEY_CTX_free(ctx); });
  // Padded: the secret always has the byte length of P, as both sides store it.
  if (EVP_PKEY_derive_init(ctx) <= 0 || EVP_PKEY_CTX_set_dh_pad(ctx, 1) <= 0 ||
      EVP_PKEY_derive_set_peer(ctx, peer_key) <= 0)
    return Fail("crypto: DH peer");
  size_t len = 0;
  // A null buffer asks only for the length; the second call writes the secret and sets len to the
  // bytes written.
  if (EVP_PKEY_derive(ctx, nullptr, &len) <= 0) return Fail("crypto: DH derive");
  std::string out(len, '\0');
  if (EVP_PKEY_derive(ctx, reinterpret_cast<unsigned char*>(out.data()), &len) <= 0) return Fail("crypto: DH derive");
  out.resize(len);
  return out;
}

core::Result<DSAKey> DSAKey::FromDecimal(std::string_view p, std::string_view q, std::string_view g,
                                         std::string_view pub, std::string_view priv) {
  BNs bn;
  BIGNUM* P = bn.Dec(p);
  BIGNUM* Q = bn.Dec(q);
  BIGNUM* G = bn.Dec(g);
  BIGNUM* Y = bn.Dec(pub);
  BIGNUM* X = bn.Dec(priv);
  if (!P || !Q || !G || !Y || !X) return core::errors::New("crypto: DSA key values are not decimal numbers");
  auto k = std::make_shared<FFCKey>();
  k->pkey = TC_TRY(FromData("DSA", EVP_PKEY_KEYPAIR,
                            {{OSSL_PKEY_PARAM_FFC_P, P},
                             {OSSL_PKEY_PARAM_FFC_Q, Q},
                             {OSSL_PKEY_PARAM_FFC_G, G},
                             {OSSL_PKEY_PARAM_PUB_KEY, Y},
                             {OSSL_PKEY_PARAM_PRIV_KEY, X}}));
  // A private value that does not belong to the public one would sign what nobody verifies.
  EVP_PKEY_CTX* check = EVP_PKEY_CTX_new_from_pkey(nullptr, k->pkey, nullptr);
  if (!check) return Fail("crypto: DSA context");
  // Runs before the digest contexts are made, so a mismatched pair never becomes a usable key.
  int pair_ok = EVP_PKEY_pairwise_check(check);
  EVP_PKEY_CTX_free(check);
  if (pair_ok != 1) return Fail("crypto: DSA private and public values do not match");
  k->sign = EVP_MD_CTX_new();
  k->verify = EVP_MD_CTX_new();
  if (!k->sign || !k->verify) return Fail("crypto: digest context");
  if (EVP_DigestSignInit(k->sign, nullptr, EVP_sha1(), nullptr, k->pkey) <= 0) return Fail("crypto: DSA sign");
  if (EVP_DigestVerifyInit(k->verify, nullptr, EVP_sha1(), nullptr, k->pkey) <= 0) return Fail("crypto: DSA verify");
  // This is the maximum DER size; a particular signature can be shorter.
  int size = EVP_PKEY_get_size(k->pkey);
  if (size <= 0) return Fail("crypto: DSA signature size");
  k->sig_max = static_cast<size_t>(size);
  return DSAKey(std::move(k));
}

namespace {
// A working copy of a context initialised once.
core::Result<EVP_MD_CTX*> CopyOf(const EVP_MD_CTX* tmpl) {
  EVP_MD_CTX* m = EVP_MD_CTX_new();
  if (!m) return Fail("crypto: digest context");
  if (EVP_MD_CTX_copy_ex(m, tmpl) != 1) {
    EVP_MD_CTX_free(m);
    return Fail("crypto: digest context");
  }
  return m;
}
}  // namespace

// Signs on a private copy of the prepared context, so k_ is left untouched. The buffer starts at
// sig_max bytes and is cut to the real length: with a 160-bit q the maximum is 48 bytes, and a
// signature with a short r or s takes fewer.
core::Result<std::string> DSAKey::SignSHA1(std::string_view text) const {
  EVP_MD_CTX* m = TC_TRY(CopyOf(k_->sign));
  core::ScopeExit free_m([&] { EVP_MD_CTX_free(m); });
  std::string sig(k_->sig_max, '\0');
  size_t len = sig.size();
  if (EVP_DigestSign(m, reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(text.data()), text.size()) <= 0)
    return Fail("crypto: DSA sign");
  sig.resize(len);
  return sig;
}

core::Error DSAKey::VerifySHA1(std::string_view text, std::string_view der_signature) const {
  EVP_MD_CTX* m = TC_TRY(CopyOf(k_->verify));
  core::ScopeExit free_m([&] { EVP_MD_CTX_free(m); });
  int ok = EVP_DigestVerify(m, reinterpret_cast<const unsigned char*>(der_signature.data()), der_signature.size(),
                            reinterpret_cast<const unsigned char*>(text.data()), text.size());
  // EVP_DigestVerify returns 1 only for a match. A wrong signature (0) and one that cannot be
  // parsed (possibly negative) both end as the same kind of error.
  if (ok != 1) return Fail("crypto: DSA signature does not verify");
  return nullptr;
}

}  // namespace crypto
