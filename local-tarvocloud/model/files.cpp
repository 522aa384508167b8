#include "local-tarvocloud/model/files.h"

namespace local_tarvocloud::model {

const std::string& FileInfoColumnsText() {
  static const std::string text = [] {
    std::string out = "f.id \"file_info.id\"";
    for (std::string_view c : FileInfoColumns) out += core::Sprintf(",\nf.%s \"file_info.%s\"", c, c);
    return out;
  }();
  return text;
}

core::Error FaceMetaParams::Validate() const {
  auto too_long = [](const std::optional<std::string>& v) { return v && v->size() >= 256; };
  if (too_long(Title)) return core::errors::New("len of field [title] must be <= 255");
  if (too_long(Department)) return core::errors::New("len of field [department] must be <= 255");
  if (too_long(Surname)) return core::errors::New("len of field [surname] must be <= 255");
  if (Gender && *Gender != "male" && *Gender != "female" && *Gender != "unknown")
    return core::Errorf("bad gender value, must be in [%s, %s, %s]", "female", "male", "unknown");
  return nullptr;
}

}  // namespace local_tarvocloud::model
