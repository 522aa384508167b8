/*
 * Holds a UUID as sixteen raw bytes, zero until filled, and formats them only on request.
 */
#pragma once
#include <array>
#include <cstdint>
#include <string>

#include "platform/core/result.h"

namespace local_tarvocloud::lib::saml2::uuid {

// A random (version 4) UUID.
struct UUID {
  std::array<uint8_t, 16> bytes{};
  std::string String() const;
};

core::Result<UUID> NewV4();

}  // namespace local_tarvocloud::lib::saml2::uuid
