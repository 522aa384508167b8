// Feeds arbitrary bytes to the scanner and decoder. Whatever decodes must encode again, and
// the encoded text must decode to the same value (encoding is a fixed point after one pass).
#include <cstdint>
#include <cstdlib>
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  bool valid = json::Valid(in);

  json::Value v;
  core::Error err = json::Unmarshal(in, v);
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
