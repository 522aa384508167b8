// The exported files of on-site servers: their parameters, their reply and their removal.

#include "local-tarvocloud/handler/tvn/internal.h"
#include "local-tarvocloud/model/file_services.h"
#include "local-tarvocloud/util/errors.h"
#include "local-tarvocloud/util/params.h"
#include "platform/core/strings.h"
#include "platform/core/utf8.h"
#include "platform/http/engine.h"

namespace local_tarvocloud::handler::tvn {

MmExportFileResponse NewMmExportFileResponse(const model::MmExportFile& f) {
  const model::FileInfo& fi = f.GetFileInfo();
  return MmExportFileResponse{f.ID, fi.MimeType, fi.Size, fi.DomainID.value_or(0)};
}

namespace {

struct MediaType {
  std::string_view extension, type;
  bool video;
};
constexpr MediaType kMediaTypes[] = {
    {".avi", "video/x-msvideo", true},  {".exe", "video/x-msvideo", true}, {".mkv", "video/x-matroska", true},
    {".mp4", "video/mp4", true},        {".jpg", "image/jpeg", false},     {".jpeg", "image/jpeg", false},
    {".pdf", "application/pdf", false},
};

const MediaType* FindMediaType(std::string_view name) {
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return nullptr;
  std::string ext = core::strings::ToLower(name.substr(dot));
  for (const MediaType& m : kMediaTypes)
    if (m.extension == ext) return &m;
  return nullptr;
}

core::Error UnsupportedMimeType() {
  return util::AsError(
      std::make_shared<util::Error>("unsupported mime-type", "mime type of request data not supported", 415));
}

}  // namespace

core::Result<std::string> MmExportMimeType(std::string_view name) {
  const MediaType* m = FindMediaType(name);
  if (!m) return UnsupportedMimeType();
  return std::string(m->type);
}

core::Result<model::MmExportFile> getAndVerifyFileParams(TVCContext& c, int64_t limit, std::string& body) {
  body = TC_TRY(getMmExportFileBody(c, limit));
  return getVerifiedFileRecord(c, static_cast<int64_t>(body.size()));
}

core::Result<int64_t> DeclaredLength(TVCContext& c, int64_t limit) {
  auto declared = util::GetHeaderInt64Ensure(*c.Engine(), "Content-Length");
  if (!declared.ok()) return ParamError("Content-Length", declared.error());
  if (*declared > limit) return BodyTooLarge();
  return *declared;
}

core::Result<size_t> DeclaredBody::Read(char* p, size_t n) {
  if (err_) return err_;
  auto got = body_.Read(p, n);
  if (!got.ok()) {
    err_ = util::AsError(std::make_shared<util::Error>("body." + got.error().Message(), "", 400));
    return err_;
  }
  read_ += static_cast<int64_t>(*got);
  if ((*got == 0 && read_ != declared_) || read_ > declared_) {
    err_ = util::AsError(std::make_shared<util::Error>(
        core::Sprintf("header and actual body len doesn't match %d vs %d", declared_, read_),
        "header and actual body len doesn't match", 400));
    return err_;
  }
  return *got;
}

core::Result<model::MmExportFile> getVerifiedFileRecord(TVCContext& c, int64_t size) {
  http::Context& ec = *c.Engine();
  auto name = util::GetPostParamStringEnsure(ec, "name");
  if (!name.ok()) return ParamError("name", name.error());
  std::string cleaned = core::utf8::Clean(*name);
  auto reason = util::GetPostParamStringEnsure(ec, "reason");
  if (!reason.ok()) return ParamError("reason", reason.error());
  const MediaType* media = FindMediaType(cleaned);
  if (!media) return UnsupportedMimeType();

  model::MmExportFile f;
  auto start = util::GetPostParamTimeEnsure(ec, "recordingStart");
  if (start.ok()) {
    f.RecordingStart = *start;
  } else if (media->video) {
    return ParamError("recordingStart", start.error());
  }
  if (media->video) {
    auto end = util::GetPostParamTimeEnsure(ec, "recordingEnd");
    if (!end.ok()) return ParamError("recordingEnd", end.error());
    f.RecordingEnd = *end;
  }
  const model::Domain& d = AuthenticatedDomain(c);
  model::FileInfo& fi = f.File.FileInfo;
  fi.CreationTime = core::Now();
  fi.Size = size;
  fi.DomainID = d.ID;
  fi.OwnerID = DomainOwner(d);
  fi.MimeType = std::string(media->type);
  fi.OriginalName = cleaned;
  f.Reason = *reason;
  return f;
}

void DeleteMmexport(TVCContext& c) {
  auto id = util::ParseInt64(c.GetPathStringParam("id"));
  if (!id.ok()) return c.ResponseJSONError(BadRequest(id.error()));
  model::MmExportFile removed;
  core::Error err = c.DoInCurrentContext([&]() -> core::Error {
    removed = TC_TRY(c.Services().FileService()->DeleteMMExportFile(c, AuthenticatedDomain(c).ID, *id));
    return nullptr;
  });
  if (err) return c.ResponseJSONError(err);
  c.ResponseJSONSuccess(NewMmExportFileResponse(removed));
}

}  // namespace local_tarvocloud::handler::tvn
