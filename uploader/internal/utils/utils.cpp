/*
 * Turns errors into HTTP statuses and JSON bodies, makes keys and ids, signs requests and checks
 * the API description at load. NewHTTPError builds the error that StatusOf later finds again, even
 * under wrapping, and ErrorBodyJSON writes its text. ValidateSign recomputes the signature through
 * HMACSign. RandomString alone keeps state between calls: a per-process random part and an atomic
 * counter, so threads may call it together.
 */
#include "uploader/internal/utils/utils.h"

#include <unistd.h>

#include <atomic>

#include "platform/core/strings.h"
#include "platform/core/utf8.h"
#include "platform/crypto/hash.h"
#include "platform/json/json.h"

namespace uploader::internal::utils {

core::Error NewHTTPError(int code, std::string description, core::Error inner) {
  // Must run before the return below, which moves inner away.
  if (inner) description += ": " + inner.Message();
  return core::MakeError<HTTPError>(code, std::move(description), std::move(inner));
}

int StatusOf(const core::Error& err) {
  if (const auto* h = core::errors::As<HTTPError>(err); h && h->code > 0) return h->code;
  return 500;
}

std::string ErrorBodyJSON(const core::Error& err) {
  std::string out = "{\"description\":";
  // Marshal supplies the quotes and escapes; a null error gives an empty description.
  out += json::Marshal(err ? err.Message() : std::string());
  out += ",\"inner\":null,\"stacktrace\":\"\"}\n";
  return out;
}

core::Result<std::string> GenerateFileKey() { return core::NewUUID(); }

std::string CleanUTF8(std::string_view s) { return core::utf8::Clean(s); }

std::string RandomString() {
  static const std::string machine = core::RandomBytes(3);
  static std::atomic<uint32_t> counter = [] {
    std::string b = core::RandomBytes(3);
    return static_cast<uint32_t>(static_cast<unsigned char>(b[0]) << 16 | static_cast<unsigned char>(b[1]) << 8 |
                                 static_cast<unsigned char>(b[2]));
  }();
  unsigned char id[12];
  auto secs = static_cast<uint32_t>(core::Now().Unix());
  // Seconds go first, high byte first, and the alphabet is in ASCII order, so ids of later seconds
  // sort later.
  id[0] = secs >> 24, id[1] = secs >> 16, id[2] = secs >> 8, id[3] = secs;
  for (int i = 0; i < 3; ++i) id[4 + i] = static_cast<unsigned char>(machine[i]);
  auto pid = static_cast<uint32_t>(::getpid());
  id[7] = pid >> 8, id[8] = pid;
  // Just the low 24 bits reach the id, so the counter part repeats after 16,777,216 calls.
  uint32_t n = counter.fetch_add(1) + 1;
  id[9] = n >> 16, id[10] = n >> 8, id[11] = n;
  static const char kAlphabet[] = "0123456789abcdefghijklmnopqrstuv";
  std::string out(20, '0');
  // 96 bits in 5-bit groups, the last group padded.
  uint64_t acc = 0;
  int bits = 0;
  size_t o = 0;
  for (unsigned char b : id) {
    acc = (acc << 8) | b;
    bits += 8;
    // At most 4 bits wait from the byte before, so acc never needs more than 12 valid bits; older
    // ones shift out harmlessly.
    while (bits >= 5) {
      out[o++] = kAlphabet[(acc >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  // 96 bits make 19 full groups and leave 1 bit, so the 20th character is "0" or "g".
  if (bits > 0) out[o++] = kAlphabet[(acc << (5 - bits)) & 31];
  return out;
}

std::string HMACSign(std::string_view secret, std::string_view text) {
  auto mac = crypto::HMAC(crypto::Hash::kSHA256, secret, text);
  std::string b64 = crypto::Base64Encode(mac.ok() ? *mac : std::string());
  for (char& c : b64) {
    if (c == '+')
      c = '-';
    else if (c == '/')
      c = '_';
  }
  return b64;
}

bool ValidateSign(std::string_view secret, std::string_view sign, std::string_view text) {
  return crypto::ConstantTimeEqual(core::strings::ToLower(HMACSign(secret, text)), core::strings::ToLower(sign));
}

core::Result<openapi::Document> ValidateSpec(std::string_view full, std::string_view flattened) {
  // The flattened form is loaded first, so its error is the one reported when both are broken.
  auto flat = openapi::LoadDocument(flattened);
  if (!flat.ok()) return core::Errorf("the flattened API description does not load: %v", flat.error().Message());
  auto doc = openapi::LoadDocument(full);
  if (!doc.ok()) return core::Errorf("the API description does not load: %v", doc.error().Message());
  if (flat->BasePath() != doc->BasePath())
    return core::Errorf("the flattened API description serves %q, the written one %q", flat->BasePath(),
                        doc->BasePath());
  return doc;
}

}  // namespace uploader::internal::utils
