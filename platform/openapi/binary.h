#pragma once
// MarshalBinary and UnmarshalBinary of generated records: their JSON form as bytes.
#include <string>
#include <string_view>

#include "platform/core/result.h"
#include "platform/core/strings.h"
#include "platform/json/json.h"

namespace openapi {

template <class T>
core::Result<std::string> MarshalBinary(const T& m) {
  return json::TryMarshal(m);
}

// An absent record gives no bytes and no failure.
template <class T>
core::Result<std::string> MarshalBinary(const T* m) {
  if (m == nullptr) return std::string();
  return MarshalBinary(*m);
}

// Bytes padded with 0x00 (fixed-size buffers) are read without the padding.
inline std::string_view TrimZeroBytes(std::string_view b) { return core::strings::Trim(b, std::string_view("\0", 1)); }

// Reads into a fresh record and replaces m only when that succeeds; no validation.
template <class T>
core::Error UnmarshalBinary(std::string_view b, T& m) {
  T fresh;
  if (core::Error e = json::Unmarshal(TrimZeroBytes(b), fresh)) return e;
  m = std::move(fresh);
  return nullptr;
}

}  // namespace openapi
