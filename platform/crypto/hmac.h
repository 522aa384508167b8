#pragma once
// An HMAC key prepared once for many messages: the key schedule and the algorithm look-up
// are done at construction, so each message costs only its own hashing. Safe for use by
// many threads.
#include <memory>
#include <string>
#include <string_view>

#include "platform/core/result.h"
#include "platform/crypto/hash.h"

namespace crypto {

class HMACKey {
 public:
  // Fails for kNone or an unavailable hash.
  static core::Result<HMACKey> New(Hash h, std::string_view key);
  Hash hash() const { return hash_; }
  // The same bytes as HMAC(hash(), key, data).
  core::Result<std::string> Sum(std::string_view data) const;

  struct State;

 private:
  HMACKey(Hash h, std::shared_ptr<const State> s) : hash_(h), s_(std::move(s)) {}
  Hash hash_;
  std::shared_ptr<const State> s_;
};

}  // namespace crypto
