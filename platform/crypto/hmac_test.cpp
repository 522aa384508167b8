#include "platform/crypto/hmac.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

// The prepared key gives what the one-shot HMAC gives, for every hash and for keys that
// are empty, shorter or longer than a block (a longer one is hashed first).
TEST(HMACKey, MatchesTheOneShotHMAC) {
  const std::string keys[] = {"", "k", std::string(64, 'x'), std::string(200, 'y')};
  const std::string messages[] = {"", "abc", std::string(1000, 'm')};
  for (auto h : {crypto::Hash::kSHA1, crypto::Hash::kSHA256, crypto::Hash::kSHA384, crypto::Hash::kSHA512}) {
    for (const auto& k : keys) {
      auto key = crypto::HMACKey::New(h, k);
      ASSERT_TRUE(key.ok()) << key.error().Message();
      for (const auto& m : messages) {
        // Twice: a working copy restarts from the key, never from the last message.
        for (int i = 0; i < 2; i++)
          EXPECT_EQ(crypto::HexEncode(*key->Sum(m)), crypto::HexEncode(*crypto::HMAC(h, k, m)))
              << crypto::HashName(h) << " key " << k.size() << " message " << m.size();
      }
    }
  }
  // RFC 4231, case 2.
  auto key = crypto::HMACKey::New(crypto::Hash::kSHA256, "Jefe");
  EXPECT_EQ(crypto::HexEncode(*key->Sum("what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_FALSE(crypto::HMACKey::New(crypto::Hash::kNone, "k").ok());
}

// More keys than a thread keeps working copies of, used from several threads at once.
TEST(HMACKey, ManyKeysAcrossThreads) {
  std::vector<crypto::HMACKey> keys;
  for (int i = 0; i < 20; i++) keys.push_back(*crypto::HMACKey::New(crypto::Hash::kSHA256, std::to_string(i)));
  std::vector<std::thread> threads;
  std::vector<int> bad(4, 0);
  for (int t = 0; t < 4; t++)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; round++) {
        int i = (round * 7 + t) % 20;
        std::string m = "message " + std::to_string(round);
        if (*keys[i].Sum(m) != *crypto::HMAC(crypto::Hash::kSHA256, std::to_string(i), m)) bad[t]++;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad, std::vector<int>(4, 0));
}

}  // namespace
