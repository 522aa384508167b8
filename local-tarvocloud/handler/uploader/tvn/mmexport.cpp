/*
 * Takes exported files from on-site servers, whole or in parts, and passes them to the file
 * service. The current and older route families share UploadWhole, UploadPart and Commit and
 * differ mainly in their replies: the V2 handlers use the success envelope, the others send the
 * record through Bare. The shared functions read the domain from AuthenticatedDomain, so a domain
 * check must have run before them. A partial upload begins with a request without an upload id,
 * continues with parts that name the id, and ends with a commit.
 */
#include "local-tarvocloud/handler/uploader/tvn/mmexport.h"

#include "local-tarvocloud/handler/tvn/internal.h"
#include "local-tarvocloud/model/file_services.h"
#include "local-tarvocloud/util/errors.h"
#include "local-tarvocloud/util/params.h"
#include "platform/http/engine.h"
#include "platform/io/io.h"

namespace local_tarvocloud::handler::uploader::tvn {

namespace t = handler::tvn;
using service::helper::TVCContext;

namespace {

model::FileService& Files(TVCContext& c) { return *c.Services().FileService(); }

// The older family answers its records bare, without the request id.
template <class T>
void Bare(TVCContext& c, const T& obj) {
  c.Engine()->JSONBytes(200, json::Marshal(obj));
}

struct PartialUploadResponse {
  int64_t UploadID = 0;
  int64_t Offset = 0;
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("uploadId", &PartialUploadResponse::UploadID),
                           dyn::F("offset", &PartialUploadResponse::Offset));
  }
};
// The offset is the size in the record the file service returned, with nothing added here for the
// part just sent.
PartialUploadResponse NewPartialUploadResponse(const model::MmExportFile& f) {
  return PartialUploadResponse{f.ID, f.GetFileInfo().Size};
}

// Passed on while it arrives: a whole file is not held in memory first.
core::Result<model::MmExportFile> UploadWhole(TVCContext& c, int64_t limit) {
  // The length and the file's parameters are settled first; if either is refused, nothing reaches
  // the file service.
  int64_t length = TC_TRY(t::DeclaredLength(c, limit));
  model::MmExportFile f = TC_TRY(t::getVerifiedFileRecord(c, length));
  // Reading fails if the body does not match its declared length, as when 6 bytes are declared and
  // 3 arrive, so a cut-off file is not taken for a whole one.
  t::DeclaredBody content(*c.Engine()->Request().body, length);
  auto out = Files(c).UploadMMExportFile(c, t::AuthenticatedDomain(c).ID, f, content);
  // A body that broke off is named as such rather than by what the upload made of it.
  if (!out.ok() && content.error()) return content.error();
  return out;
}

// An upload id given in the query or form that reads as a number; none starts an upload.
std::optional<int64_t> UploadID(TVCContext& c) {
  auto v = util::GetPostParamInt64Ensure(*c.Engine(), "uploadId");
  if (!v.ok()) return std::nullopt;
  return *v;
}

core::Result<int64_t> ContentLength(TVCContext& c) {
  auto n = util::GetHeaderInt64Ensure(*c.Engine(), "Content-Length");
  if (!n.ok()) return t::ParamError("Content-Length", n.error());
  return *n;
}

core::Result<int64_t> QueryInt(TVCContext& c, std::string_view name) {
  auto n = util::GetGetInt64ParamEnsure(*c.Engine(), name);
  if (!n.ok()) return t::ParamError(name, n.error());
  return *n;
}

// A new upload (index and whole size given for the current family) or one more part.
struct PartRequest {
  // Empty means this request starts an upload, and UploadPart then ignores part_index.
  std::optional<int64_t> upload_id;
  int64_t part_index = 0;
  int64_t file_size = 0;
  // Set for the V2 family, whose first request must also give the whole file's size in the query.
  bool current = false;
};

core::Result<model::MmExportFile> UploadPart(TVCContext& c, int64_t limit, const PartRequest& p) {
  int64_t length = TC_TRY(ContentLength(c));
  int64_t domain_id = t::AuthenticatedDomain(c).ID;
  std::string body;
  if (!p.upload_id) {
    // Checks the parameters and fills body too. Unlike UploadWhole, a part is held in memory.
    model::MmExportFile f = TC_TRY(t::getAndVerifyFileParams(c, limit, body));
    int64_t size = 0;
    if (p.current) {
      // The query's size is the whole file, while length is this part alone: size=15 with a
      // 10-byte body gives size 15 and length 10. The first part is recorded as index 1. The older
      // family leaves size at 0.
      size = TC_TRY(QueryInt(c, "size"));
      f.File.FileInfo.Size = length;
      f.File.FileInfo.PartIndex = 1;
    }
    io::StringReader first(body);
    return Files(c).InitMMExportPartialFileUpload(c, domain_id, f, size, length, first);
  }
  // Later parts need no name or reason, since the upload id already identifies the file.
  body = TC_TRY(t::getMmExportFileBody(c, limit));
  io::StringReader part(body);
  auto before = Files(c).MMExportFilePartUpload(c, domain_id, *p.upload_id, p.part_index, length, part);
  if (!before.ok()) c.Log().With("error", before.error().Message()).Error("Failed to upload File Part");
  return before;
}

core::Result<model::MmExportFile> Commit(TVCContext& c) {
  // Unlike in UploadID, a missing or unreadable id is an error here, because there would be
  // nothing to commit.
  auto id = util::GetPostParamInt64Ensure(*c.Engine(), "uploadId");
  if (!id.ok()) return t::ParamError("uploadId", id.error());
  return Files(c).CommitMMExportPartialFileUpload(c, t::AuthenticatedDomain(c).ID, *id);
}

}  // namespace

Handler MmexportPostV2(int64_t body_limit) {
  return [body_limit](TVCContext& c) {
    auto f = UploadWhole(c, body_limit);
    if (!f.ok()) return c.ResponseJSONError(f.error());
    c.ResponseJSONSuccess(t::NewMmExportFileResponse(*f));
  };
}

Handler MmexportPost(int64_t body_limit) {
  return [body_limit](TVCContext& c) {
    auto f = UploadWhole(c, body_limit);
    if (!f.ok()) return c.ResponseJSONError(f.error());
    Bare(c, t::NewMmExportFileResponse(*f));
  };
}

Handler PartialUploadV2(int64_t body_limit) {
  return [body_limit](TVCContext& c) {
    // Required on the first part as well, and checked before the body is taken.
    auto index = QueryInt(c, "partIndex");
    if (!index.ok()) return c.ResponseJSONError(index.error());
    auto f = UploadPart(c, body_limit, PartRequest{UploadID(c), *index, 0, true});
    if (!f.ok()) return c.ResponseJSONError(f.error());
    c.ResponseJSONSuccess(t::NewMmExportFileResponse(*f));
  };
}

Handler PartialUpload(int64_t body_limit) {
  return [body_limit](TVCContext& c) {
    // The older family gives no index, so the file service gets -1 for its later parts.
    auto f = UploadPart(c, body_limit, PartRequest{UploadID(c), -1, 0, false});
    if (!f.ok()) return c.ResponseJSONError(f.error());
    Bare(c, NewPartialUploadResponse(*f));
  };
}

void PartialUploadCommitV2(TVCContext& c) {
  auto f = Commit(c);
  if (!f.ok()) return c.ResponseJSONError(f.error());
  c.ResponseJSONSuccess(t::NewMmExportFileResponse(*f));
}

void PartialUploadCommit(TVCContext& c) {
  auto f = Commit(c);
  if (!f.ok()) return c.ResponseJSONError(f.error());
  // A commit answers with the full file record, not the id and offset that the older family's
  // parts get.
  Bare(c, t::NewMmExportFileResponse(*f));
}

}  // namespace local_tarvocloud::handler::uploader::tvn
