#include "local-tarvocloud/handler/shared/files.h"

#include <map>

#include "local-tarvocloud/handler/shared/files_common.h"
#include "local-tarvocloud/model/file_params.h"
#include "local-tarvocloud/model/files_fields.h"
#include "local-tarvocloud/model/identity_services.h"
#include "local-tarvocloud/model/more.h"
#include "local-tarvocloud/model/records.h"

namespace local_tarvocloud::handler::shared {

namespace {

using service::helper::CommonPageResponseFields;
using service::helper::CommonResponseFields;

struct MmExportFileListBody {
  CommonPageResponseFields Page;
  std::vector<model::MmExportFile> ResultObject;
  int HTTPStatus() const { return Page.HTTPStatus(); }
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("", &MmExportFileListBody::Page, dyn::kInline),
                           dyn::F("resultObject", &MmExportFileListBody::ResultObject));
  }
};

template <class B>
struct Wrap {
  B Body;
  const B& ResponseBody() const { return Body; }
};

auto FileResponse(std::optional<model::MmExportFile> f) { return service::helper::Typed(200, std::move(f)); }

// The four keys the upload service reads, written bare.
struct quotaResponse {
  std::string EntityType, EntityID;
  int64_t DailySize = 0, MonthlySize = 0;
  int HTTPStatus() const { return 200; }
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("entityType", &quotaResponse::EntityType),
                           dyn::F("entityId", &quotaResponse::EntityID), dyn::F("dailySize", &quotaResponse::DailySize),
                           dyn::F("monthlySize", &quotaResponse::MonthlySize));
  }
};

struct QuotaResponse {
  quotaResponse Body;
  const quotaResponse& ResponseBody() const { return Body; }
};

core::Result<QuotaResponse> newQuotaResponse(const model::StorageQuota& q) {
  QuotaResponse r;
  if (q.DomainID) {
    r.Body = {"domain", std::to_string(*q.DomainID), q.DomainDailyQuota.value_or(0), q.DomainMonthlyQuota.value_or(0)};
  } else if (q.UserID) {
    r.Body = {"user", std::to_string(*q.UserID), q.UserDailyQuota.value_or(0), q.UserMonthlyQuota.value_or(0)};
  } else {
    return AppError("invalid quota for request", "server error occurred", 500);
  }
  return r;
}

// The callback's error: the bare error record, logged as every client API error is.
void errorResponse(TVCContext& c, const core::Error& err) {
  c.LogHTTPError(err);
  c.Engine()->Abort();
  util::Error out;
  if (const util::Error* ae = util::AsAppError(err)) {
    out = *ae;
  } else {
    out = util::Error(err.Message(), "server error occurred", 500);
  }
  if (const auto* id = c.Value<std::string>(service::helper::kXRequestIDKey); id && !id->empty())
    c.Engine()->Header("X-Request-Id", *id);
  c.Engine()->JSONBytes(out.HTTPStatus, json::Marshal(out));
}

}  // namespace

void MMExportHandler::MmExportListPagedSortedFiltered(TVCContext& c) const {
  model::ListMmExportFilesParameters p;
  if (core::Error err = p.ParseAndValidateParams(*c.Engine()))
    return c.ResponseJSONError(AppError(err.Message(), "", 400));
  model::MmExportFilePage page;
  core::Error err = c.DoInCurrentContext([&]() -> core::Error {
    page = TC_TRY(c.Services().FileService()->ListFiles(c, p));
    return nullptr;
  });
  if (err) return c.ResponseJSONError(err);
  Wrap<MmExportFileListBody> r;
  r.Body.Page.Common.FillCommonFields(200);
  r.Body.Page.CountInPage = static_cast<int>(page.Count);
  r.Body.Page.TotalCount = page.Total;
  r.Body.ResultObject = std::move(page.Files);
  c.JSONResponseOk(r);
}

void MMExportHandler::MmexportFileMeta(TVCContext& c) const {
  std::string raw = c.Engine()->Param("fileId");
  auto id = util::ParseInt64(raw);
  if (!id.ok()) return c.String(400, core::Sprintf("Unable to find file by id: '%s'", raw));
  const int64_t domain_id = c.GetDomainFromContext().ID;
  std::optional<model::MmExportFile> f;
  core::Error err = c.DoInCurrentContext([&]() -> core::Error {
    f = TC_TRY(c.Services().FileService()->FindFileByDomainAndID(c, domain_id, *id));
    return nullptr;
  });
  if (err) {
    c.LogHTTPError(err);
    return c.String(400, core::Sprintf("Unable to find file by id: %d", *id));
  }
  c.JSONResponseOk(FileResponse(f));
}

void MMExportHandler::DeleteMmExportFile(TVCContext& c) const {
  auto id = PathInt64(c, "fileId");
  if (!id.ok()) return c.ResponseJSONError(id.error());
  const int64_t domain_id = c.GetDomainFromContext().ID;
  model::MmExportFile f;
  core::Error err = c.DoInCurrentContext([&]() -> core::Error {
    f = TC_TRY(c.Services().FileService()->DeleteMMExportFile(c, domain_id, *id));
    return nullptr;
  });
  if (err) return c.ResponseJSONError(err);
  c.JSONResponseOk(FileResponse(f));
}

void CheckUserHasRoleInSharedFileDomain(TVCContext& c) {
  const std::string token = c.GetAuthToken();
  std::optional<model::User> user;
  core::Error err = c.DoInCurrentContext([&]() -> core::Error {
    (void)c.GetTx();
    if (token.empty()) return nullptr;
    auto u = c.Services().AuthService()->GetUserByAccessToken(c, token);
    if (!u.ok() || u->IsBlocked) return nullptr;
    bool member = TC_TRY(c.Services().RoleService()->IsUserHasRoleInDomain(c, c.GetDomainFromContext(), *u));
    if (member) user = *u;
    return nullptr;
  });
  // Whoever may not see the file learns nothing more than for a file that does not exist.
  if (err || !user) {
    c.Engine()->String(404, "Not found");
    return c.Engine()->Abort();
  }
  c.SetUser(*user);
}

void DownloadFileData(TVCContext& c) {
  auto id = PathInt64(c, "fileId");
  if (!id.ok()) return c.ResponseJSONError(id.error());
  const int64_t domain_id = c.GetDomainFromContext().ID;
  std::string link;
  core::Error err = c.DoInCurrentContext([&]() -> core::Error {
    auto f = TC_TRY(c.Services().FileService()->FindFileByDomainAndID(c, domain_id, *id));
    if (!f) return AppError("not.found", "not found", 404);
    auto got = c.Services().FileInfoService()->GetDownloadLinkByFileID(c, f->File.FileInfoID);
    if (!got.ok() || got->empty()) {
      c.Log()
          .WithError(got.ok() ? core::errors::New("no link") : got.error())
          .Error("Error on download link generation");
      return AppError("not.found", "not found", 404);
    }
    link = *got;
    return nullptr;
  });
  if (err) return c.ResponseJSONError(err);
  c.Engine()->Redirect(307, link);
}

void AuthorizeRequest(TVCContext& c) {
  std::map<std::string, std::vector<std::string>> headers;
  auto body = service::helper::bind_detail::ReadBody(c.Engine()->Request(), kDecodedBodyLimit);
  if (!body.ok()) return errorResponse(c, AppError(body.error().Message(), "", 400));
  if (core::Error err = json::Unmarshal(*body, headers)) return errorResponse(c, AppError(err.Message(), "", 400));
  auto quota = c.Services().UploaderService()->Authorize(c, headers);
  if (!quota.ok()) return errorResponse(c, quota.error());
  auto r = newQuotaResponse(*quota);
  if (!r.ok()) return errorResponse(c, r.error());
  c.JSONResponseOk(*r);
}

}  // namespace local_tarvocloud::handler::shared
