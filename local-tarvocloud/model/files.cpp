#include "local-tarvocloud/model/files.h"

#include <algorithm>

namespace local_tarvocloud::model {

const std::vector<std::string>* BelongsToFileType(std::string_view kind) {
  static const std::vector<std::string> pdf{"application/pdf"}, image{"image/jpeg"},
      video{"video/x-matroska", "video/x-msvideo", "video/mp4"};
  if (kind == "pdf") return &pdf;
  if (kind == "image") return &image;
  if (kind == "video") return &video;
  return nullptr;
}

namespace {
bool IsOfKind(const FileInfo& f, std::string_view kind) {
  const auto* types = BelongsToFileType(kind);
  return types && std::find(types->begin(), types->end(), f.MimeType) != types->end();
}
}  // namespace

bool FileInfo::IsVideo() const { return IsOfKind(*this, "video"); }
bool FileInfo::IsImage() const { return IsOfKind(*this, "image"); }
bool FileInfo::IsPdf() const { return IsOfKind(*this, "pdf"); }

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
