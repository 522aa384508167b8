/*
 * Draws sixteen random bytes, stamps the version and variant bits over them, and prints the result
 * as dashed hex.
 */
#include "local-tarvocloud/lib/saml2/uuid/uuid.h"

#include "platform/crypto/hash.h"
#include "platform/crypto/random.h"

namespace local_tarvocloud::lib::saml2::uuid {

std::string UUID::String() const {
  std::string hex = crypto::HexEncode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

core::Result<UUID> NewV4() {
  std::string r = TC_TRY(crypto::RandomBytes(16));
  UUID u;
  for (size_t i = 0; i < 16; i++) u.bytes[i] = static_cast<uint8_t>(r[i]);
  // The high nibble becomes the version, 4: a random 0xab turns into 0x4b.
  u.bytes[6] = (u.bytes[6] & 0x0f) | 0x40;
  // The top two bits become binary 10: 0xff turns into 0xbf.
  u.bytes[8] = (u.bytes[8] & 0x3f) | 0x80;
  return u;
}

}  // namespace local_tarvocloud::lib::saml2::uuid
