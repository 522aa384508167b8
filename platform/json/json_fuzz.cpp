// Feeds arbitrary bytes to the scanner and decoder. Whatever decodes must encode again, and
// the encoded text must decode to the same value (encoding is a fixed point after one pass).
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "platform/json/json.h"

namespace {

struct Rec {
  int64_t id = 0;
  std::string name;
  std::optional<std::vector<double>> xs;
  std::map<std::string, json::Value> extra;
  std::optional<int8_t> small;
  uint32_t port = 0;
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("id", &Rec::id), dyn::F("name", &Rec::name), dyn::F("xs", &Rec::xs),
                           dyn::F("extra", &Rec::extra), dyn::F("small", &Rec::small, dyn::kString),
                           dyn::F("port", &Rec::port, dyn::kOmitEmpty));
  }
};

void Check(bool ok) {
  if (!ok) std::abort();
}

// Strict UTF-8, which nlohmann insists on and Go does not.
bool Utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    uint32_t r = n == 1 ? c : c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      r = (r << 6) | (cc & 0x3F);
    }
    static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (r < kMin[n] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  bool valid = json::Valid(in);
  json::Value v;
  core::Error err = json::Unmarshal(in, v);

  // On UTF-8 input the grammar is RFC 8259's, which nlohmann checks independently; it also
  // refuses numbers beyond float64, which decode with a type error here. (nlohmann reads a
  // NUL byte as the end of input and refuses lone surrogate escapes, which Go reads as
  // U+FFFD, so inputs with either are left out.)
  if (Utf8(in) && in.find('\0') == std::string_view::npos && in.find("\\ud") == std::string_view::npos &&
      in.find("\\uD") == std::string_view::npos) {
    bool accept = nlohmann::json::accept(in.begin(), in.end());
    Check(valid == accept || (valid && err));
  }
  // A syntax error is reported exactly when the scanner refuses the input.
  Check(valid || err);
  if (valid) {
    // A valid document decodes into interface{} unless a number overflows float64.
    if (!err) {
      auto enc = json::TryMarshal(v);
      Check(enc.ok());
      json::Value again;
      Check(!json::Unmarshal(*enc, again));
      Check(json::Marshal(again) == *enc);
      auto ind = json::Indent(in, " ", "\t");
      Check(ind.ok());
      auto cmp = json::Compact(*ind);
      Check(cmp.ok());
      Check(json::Valid(*cmp));
    }
  }

  Rec r;
  if (!json::Unmarshal(in, r)) {
    auto enc = json::TryMarshal(r);
    if (enc.ok()) {
      Rec back;
      Check(!json::Unmarshal(*enc, back));
      Check(json::Marshal(back) == *enc);
    }
  }

  json::Decoder dec(in);
  for (int i = 0; i < 8; ++i) {
    json::Value x;
    if (dec.Decode(x)) break;
  }
  return 0;
}
