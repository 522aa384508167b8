#pragma once
// Digests, HMAC and base64: the small building blocks every signer and verifier needs.
#include <string>
#include <string_view>

#include "platform/core/result.h"

namespace crypto {

// The hash identifiers callers name. Values are stable; kNone means "no hash"
// (a raw signature over already-prepared bytes).
enum class Hash { kNone = 0, kSHA1, kSHA224, kSHA256, kSHA384, kSHA512 };

// "SHA-256" and the like, for error texts.
std::string HashName(Hash h);
// Digest length in bytes; 0 for kNone.
size_t HashSize(Hash h);
// The digest of data. Fails only for kNone or an unavailable hash.
core::Result<std::string> Digest(Hash h, std::string_view data);
core::Result<std::string> HMAC(Hash h, std::string_view key, std::string_view data);
// Comparison whose time does not depend on where the inputs differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// Standard base64 alphabet with padding, no line breaks.
std::string Base64Encode(std::string_view data);
// Strict standard base64: padding required, no characters outside the alphabet
// except carriage returns and line feeds, which are skipped (as mail-style line breaks).
core::Result<std::string> Base64Decode(std::string_view text);
// The URL alphabet ("-" and "_") with padding.
std::string Base64URLEncode(std::string_view data);
// Strict: padding required, no "+", "/" or line breaks.
core::Result<std::string> Base64URLDecode(std::string_view text);
// Lower-case hexadecimal, two digits per byte, optionally joined by sep.
std::string HexEncode(std::string_view data, std::string_view sep = "");
// Hexadecimal of either case, two digits per byte, nothing else.
core::Result<std::string> HexDecode(std::string_view text);

}  // namespace crypto
