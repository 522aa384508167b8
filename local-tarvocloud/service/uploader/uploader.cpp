/*
 * Passes uploads, downloads and deletions on to the upload service over HTTP and keeps planned
 * storage quotas in the database. DefaultUploader fills the request, signs the file key or the
 * quota, and sends it through a replaceable client, by default GeneratedClient. Failures go
 * through ConvertError, and the replies that name a new file through FileIDOf. Quota rows are
 * created on the first read and later joined with the service's usage figures to make reports.
 * Authorize turns a token into the quota of its domain or user.
 */
#include "local-tarvocloud/service/uploader/uploader.h"

#include <set>

#include "local-tarvocloud/model/domain_services.h"
#include "local-tarvocloud/model/files.h"
#include "local-tarvocloud/model/identity_services.h"
#include "local-tarvocloud/model/list_params.h"
#include "local-tarvocloud/model/more.h"
#include "local-tarvocloud/model/more_fields.h"
#include "local-tarvocloud/model/records.h"
#include "local-tarvocloud/model/records_fields.h"
#include "local-tarvocloud/model/services.h"
#include "local-tarvocloud/service/helper/sign.h"
#include "local-tarvocloud/service/uploader/client/client.h"
#include "local-tarvocloud/service/uploader/client/client_delete.h"
#include "local-tarvocloud/service/uploader/client/client_description.h"
#include "local-tarvocloud/service/uploader/client/client_download.h"
#include "local-tarvocloud/service/uploader/client/client_misc.h"
#include "local-tarvocloud/service/uploader/client/client_remove.h"
#include "local-tarvocloud/service/uploader/client/client_upload.h"
#include "local-tarvocloud/service/uploader/store.h"
#include "local-tarvocloud/util/config/config.h"
#include "local-tarvocloud/util/errors.h"
#include "platform/db/db.h"
#include "platform/http/client.h"
#include "platform/openapi/httpapi/httpapi.h"
#include "platform/url/url.h"

namespace local_tarvocloud::service::uploader {

namespace cl = client;
namespace m = models;

// Signs a quota as one comma-separated text. For domain 7 with 100 a day and 3000 a month the text
// is "domain,7,100,3000". The order and the numbers are part of the signature, so the request has
// to carry the same values that were signed here.
std::string CalculateQuotaSign(std::string_view secret, std::string_view entity_type, int64_t entity_id, int64_t daily,
                               int64_t monthly) {
  return helper::CalculateSignV2(secret, core::Sprintf("%s,%d,%d,%d", entity_type, entity_id, daily, monthly));
}

namespace {

constexpr std::string_view kBasePath = "/api/v1/uploader";
constexpr std::string_view kForbidden = "client activity is forbidden";

core::Error AppError(std::string key, std::string description, int status) {
  return util::AsError(std::make_shared<util::Error>(std::move(key), std::move(description), status));
}

// ---- the generated groups as one client ----

class GeneratedClient final : public model::UploaderClient {
 public:
  // The four request groups share one borrowed transport. It has to outlive this client, which
  // neither owns nor frees it.
  explicit GeneratedClient(openapi::ClientTransport* t)
      : up_(cl::upload::New(t, nullptr)),
        down_(cl::download::New(t, nullptr)),
        del_(cl::delete_::New(t, nullptr)),
        rm_(cl::remove::New(t, nullptr)) {}
  core::Result<std::shared_ptr<cl::upload::CommitPartialFileUploadNoContent>> CommitPartialFileUpload(
      const cl::upload::CommitPartialFileUploadParams& p) override {
    return up_->CommitPartialFileUpload(p);
  }
  core::Result<std::shared_ptr<cl::upload::InitPartialFileUploadOK>> InitPartialFileUpload(
      const cl::upload::InitPartialFileUploadParams& p) override {
    return up_->InitPartialFileUpload(p);
  }
  core::Result<std::shared_ptr<cl::upload::PartialFileUploadNoContent>> PartialFileUpload(
      const cl::upload::PartialFileUploadParams& p) override {
    return up_->PartialFileUpload(p);
  }
  core::Result<std::shared_ptr<cl::upload::UploadFileOK>> UploadFile(const cl::upload::UploadFileParams& p) override {
    return up_->UploadFile(p);
  }
  core::Result<std::shared_ptr<cl::download::DownloadFileOK>> DownloadFile(const cl::download::DownloadFileParams& p,
                                                                           io::Writer& w) override {
    return down_->DownloadFile(p, &w);
  }
  core::Result<std::shared_ptr<cl::download::DownloadFileThumbnailOK>> DownloadFileThumbnail(
      const cl::download::DownloadFileThumbnailParams& p, io::Writer& w) override {
    return down_->DownloadFileThumbnail(p, &w);
  }
  core::Result<std::shared_ptr<cl::delete_::DeleteFileNoContent>> DeleteFile(
      const cl::delete_::DeleteFileParams& p) override {
    return del_->DeleteFile(p);
  }
  core::Result<std::shared_ptr<cl::remove::RemoveFileNoContent>> RemoveFile(
      const cl::remove::RemoveFileParams& p) override {
    return rm_->RemoveFile(p);
  }
  // The usage query belongs to the upload group of the generated code, so it goes through up_ and
  // needs no group of its own.
  core::Result<std::shared_ptr<cl::upload::GetQuotaOK>> GetQuota(const cl::upload::GetQuotaParams& p) override {
    return up_->GetQuota(p);
  }

 private:
  std::unique_ptr<cl::upload::ClientService> up_;
  std::unique_ptr<cl::download::ClientService> down_;
  // The trailing underscore in the namespace is there because delete is a reserved word in C++.
  std::unique_ptr<cl::delete_::ClientService> del_;
  std::unique_ptr<cl::remove::ClientService> rm_;
};

// ---- error translation ----

// The calls run without a limit of their whole: the client's own limits bound connecting
// and every stretch without a byte.
ctx::Context Unbounded() { return ctx::Context::Background(); }

// A body that was read but holds neither a code nor a description counts as no body, so the
// callers fall back to a text of their own.
bool NoModel(const std::optional<m::Error>& p) { return !p || (!p->Code && !p->Description); }
std::string Described(const std::optional<m::Error>& p) { return p ? p->Description.value_or("") : ""; }

// The translators below share one contract: an empty optional means that the error is not of type
// R and the next one should be tried. A value is the finished application error. Here the
// service's description becomes the key of a 400, or the reply's own error text when there is no
// usable body.
template <class R>
std::optional<core::Error> BadRequest(const core::Error& err) {
  const auto* r = core::errors::As<R>(err);
  if (!r) return std::nullopt;
  return AppError(NoModel(r->Payload) ? r->Error() : Described(r->Payload), "", 400);
}
// Works like BadRequest, but with status 403 and the fixed "client activity is forbidden" as the
// description.
template <class R>
std::optional<core::Error> Forbidden(const core::Error& err) {
  const auto* r = core::errors::As<R>(err);
  if (!r) return std::nullopt;
  return AppError(NoModel(r->Payload) ? r->Error() : Described(r->Payload), std::string(kForbidden), 403);
}
template <class R>
std::optional<core::Error> TooLarge(const core::Error& err) {
  const auto* r = core::errors::As<R>(err);
  if (!r) return std::nullopt;
  // Without a usable body the caller still gets a fixed key and description, not the text of the
  // reply as in BadRequest.
  if (NoModel(r->Payload)) return AppError("error.request.body.too.large", "request body is too large", 413);
  return AppError(Described(r->Payload), "", 413);
}
template <class R>
std::optional<core::Error> Internal(const core::Error& err) {
  const auto* r = core::errors::As<R>(err);
  if (!r) return std::nullopt;
  // With no usable body the whole original error is wrapped as a server error, so its details are
  // not reduced to a key.
  if (NoModel(r->Payload)) return util::NewServerError(err);
  return AppError(Described(r->Payload), "", 500);
}
template <class R>
std::optional<core::Error> NotFound(const core::Error& err) {
  // The payload is not looked at: a missing file gives the same key and text whatever the service
  // wrote.
  if (!core::errors::As<R>(err)) return std::nullopt;
  return AppError("not.found", "not found", 404);
}

// The upload service's declared replies of the operations the cloud answers in its own
// terms; everything else (other replies, transport failures) passes unchanged.
core::Error ConvertError(const core::Error& err) {
  // Success passes through as null, so callers can hand over the error of a result without testing
  // it first.
  if (!err) return nullptr;
  using namespace cl;
  // Each entry is a template instance with the same signature, which lets the list hold plain
  // function pointers. They are tried in order and the first match ends the search. A newly
  // declared reply needs its own entry here, or it reaches the caller untranslated.
  for (auto f : {
           BadRequest<upload::UploadFileBadRequest>,
           BadRequest<upload::InitPartialFileUploadBadRequest>,
           BadRequest<upload::PartialFileUploadBadRequest>,
           BadRequest<upload::CommitPartialFileUploadBadRequest>,
           BadRequest<download::DownloadFileBadRequest>,
           BadRequest<remove::RemoveFileBadRequest>,
           Forbidden<upload::UploadFileForbidden>,
           Forbidden<upload::InitPartialFileUploadForbidden>,
           Forbidden<upload::PartialFileUploadForbidden>,
           Forbidden<upload::CommitPartialFileUploadForbidden>,
           Forbidden<download::DownloadFileForbidden>,
           Forbidden<remove::RemoveFileForbidden>,
           TooLarge<upload::UploadFileRequestEntityTooLarge>,
           TooLarge<upload::InitPartialFileUploadRequestEntityTooLarge>,
           Internal<upload::UploadFileInternalServerError>,
           Internal<upload::InitPartialFileUploadInternalServerError>,
           Internal<upload::PartialFileUploadInternalServerError>,
           Internal<upload::CommitPartialFileUploadInternalServerError>,
           Internal<download::DownloadFileInternalServerError>,
           Internal<remove::RemoveFileInternalServerError>,
           NotFound<download::DownloadFileNotFound>,
           NotFound<remove::RemoveFileNotFound>,
       })
    if (auto e = f(err)) return *e;
  // Errors of the delete and quota calls also end here, because their reply types are not in the
  // list.
  return err;
}

// An upload counts as done when both id and key came back. The key is what the later part, commit,
// download and delete calls send, so a reply without it is turned into a 500 here and does not
// surface later as an empty key.
core::Result<model::FileID> FileIDOf(const std::optional<m::FileID>& p) {
  if (!p) return AppError("empty response from uploader", "", 500);
  if (!p->ID) return AppError("no file id received from uploader", "", 500);
  if (!p->Key) return AppError("no file key received from uploader", "", 500);
  return model::FileID{*p->ID, *p->Key};
}

// The quota parameters of an upload: a domain's when the quota names one, else a user's,
// else none (the upload service then asks the cloud).
struct Holder {
  std::optional<std::string> type, id, sign;
  std::optional<int64_t> daily, monthly;
};

class DefaultUploader final : public model::Uploader {
 public:
  // The timeouts are read from settings_, not from s, which has already been moved from. This
  // works because settings_ is declared before http_, and members are initialised in the order of
  // their declaration.
  DefaultUploader(Settings s, std::string scheme, std::string host)
      : settings_(std::move(s)),
        scheme_(std::move(scheme)),
        host_(std::move(host)),
        http_(http::ClientOptions{.connect_timeout = settings_.ConnectTimeout, .idle_timeout = settings_.IdleTimeout}) {
    // The transport keeps the address of http_ and the generated client that of the transport, so
    // both have to stay in place while requests are made.
    transport_ = openapi::httpapi::NewTransport(
        {.host = settings_.UploaderAddress, .base_path = std::string(kBasePath), .schemes = {"http"}}, &http_);
    auto generated = NewGeneratedClient(transport_.get());
    Set(generated);
  }

  // ---- files ----
  core::Result<model::FileID> UploadFile(const model::UploadFileParams& p) override {
    // The file goes out in a single request. Optional values such as Convert and ScaleTo are
    // handed on as they came.
    cl::upload::UploadFileParams q;
    q.Context = Unbounded();
    q.Name = p.Name;
    q.Type = p.FileType;
    q.MimeType = p.MimeType;
    q.FileSize = p.Size;
    q.File = p.Body;
    q.Convert = p.Convert;
    q.ScaleTo = p.ScaleTo;
    // Without a quota the five quota parameters stay unset. The same happens for a quota with
    // neither a domain nor a user id, since HolderOf then returns an unfilled Holder.
    if (p.Quota) {
      Holder h = HolderOf(*p.Quota, p.Quota->DomainID.has_value());
      q.EntityType = h.type;
      q.EntityID = h.id;
      q.DailySize = h.daily;
      q.MonthlySize = h.monthly;
      q.XUploaderSign = h.sign;
    }
    auto r = upload_->UploadFile(q);
    if (!r.ok()) return ConvertError(r.error());
    return FileIDOf((*r)->Payload);
  }

  // Starts an upload in parts and sends the first part along with it. The key in the returned
  // FileID is the one to pass to PartialFileUpload for the further parts and to
  // CommitPartialFileUpload at the end.
  core::Result<model::FileID> InitPartialFileUpload(const std::string& name, const std::string& file_type,
                                                    const std::string& mime_type, int64_t file_size, int64_t part_size,
                                                    const model::StorageQuota& quota, io::Reader& first_part) override {
    cl::upload::InitPartialFileUploadParams q;
    q.Context = Unbounded();
    q.Name = name;
    q.Type = file_type;
    q.MimeType = mime_type;
    q.FileSize = file_size;
    q.PartSize = part_size;
    // The reader is passed by address and not copied, so it has to stay alive until the call
    // returns.
    q.InitialFilePart = &first_part;
    Holder h = HolderOf(quota, true);
    q.EntityType = h.type;
    q.EntityID = h.id;
    q.DailySize = h.daily;
    q.MonthlySize = h.monthly;
    q.XUploaderSign = h.sign;
    auto r = upload_->InitPartialFileUpload(q);
    if (!r.ok()) return ConvertError(r.error());
    return FileIDOf((*r)->Payload);
  }

  // Sends one further part of the upload that the key names. The signature covers the quota and
  // not the key, unlike in the commit, download and delete calls.
  core::Error PartialFileUpload(const std::string& key, int64_t part_index, int64_t part_size, io::Reader& part,
                                const model::StorageQuota& quota) override {
    cl::upload::PartialFileUploadParams q;
    q.Context = Unbounded();
    q.Key = key;
    q.Index = part_index;
    q.PartSize = part_size;
    q.FilePart = &part;
    Holder h = HolderOf(quota, true);
    q.EntityType = h.type;
    q.EntityID = h.id;
    q.DailySize = h.daily;
    q.MonthlySize = h.monthly;
    q.XUploaderSign = h.sign;
    return ConvertError(upload_->PartialFileUpload(q).error());
  }

  // Ends an upload in parts. No quota is sent here, so the signature is made over the key alone.
  core::Error CommitPartialFileUpload(const std::string& key) override {
    cl::upload::CommitPartialFileUploadParams q;
    q.Context = Unbounded();
    q.Key = key;
    q.XUploaderSign = Sign(key);
    return ConvertError(upload_->CommitPartialFileUpload(q).error());
  }

  core::Result<std::string> DownloadFile(const std::string& key) override {
    cl::download::DownloadFileParams q;
    q.Context = Unbounded();
    q.Key = key;
    q.XUploaderSign = Sign(key);
    // The content is collected in memory and returned as one string, so a large file needs as much
    // memory as its size. After an error, whatever was already written is dropped with the writer.
    io::StringWriter w;
    if (core::Error err = ConvertError(download_->DownloadFile(q, w).error())) return err;
    return std::move(w.s);
  }

  core::Error DeleteFile(const std::string& key) override {
    cl::delete_::DeleteFileParams q;
    q.Context = Unbounded();
    q.Key = key;
    q.XUploaderSign = Sign(key);
    return ConvertError(delete_->DeleteFile(q).error());
  }

  // Builds the links locally, without asking the upload service. Both carry the same signature,
  // because it covers the file key and not the path.
  core::Result<model::FileLinks> CreateLinks(const model::FileID& f) override {
    // The raw key is signed first and the result is escaped afterwards. Signing the escaped form
    // would give another signature for keys with special characters.
    std::string query = "uploaderSign=" + url::QueryEscape(Sign(f.Key));
    std::string key = url::QueryEscape(f.Key);
    auto link = [&](const std::string& path) {
      url::URL u;
      u.scheme = scheme_;
      u.host = host_;
      u.path = path;
      u.raw_query = query;
      return u.String();
    };
    std::string file = std::string(kBasePath) + "/file/" + key;
    return model::FileLinks{link(file), link(file + "/thumbnail")};
  }

  // Swaps the client behind all five pointers and returns a function that puts the former ones
  // back. That function holds this uploader's plain address, so it has to be called while the
  // uploader still exists. Its copies of the shared pointers keep the former client alive until
  // then.
  std::function<void()> ReplaceUploaderClient(std::shared_ptr<model::UploaderClient> client) override {
    auto kept = std::make_tuple(quota_, upload_, download_, remove_, delete_);
    Set(std::move(client));
    // The tie has to name the pointers in the same order as the tuple above.
    return [this, kept] { std::tie(quota_, upload_, download_, remove_, delete_) = kept; };
  }

  // ---- quotas ----
  core::Result<model::StorageQuota> GetQuotaForDomain(model::TVCContext& c, int64_t domain_id) override {
    std::optional<model::StorageQuota> found;
    if (core::Error err = Scope(c, [&]() -> core::Error {
          found = TC_TRY(store::findDomainQuota(c.GetTx(), domain_id));
          return nullptr;
        }))
      return util::NewServerError(err);
    if (found) return *found;
    std::optional<model::Domain> d;
    if (core::Error err = Scope(c, [&]() -> core::Error {
          d = TC_TRY(c.Services().DomainService()->FindByID(c, domain_id));
          return nullptr;
        }))
      return util::NewServerError(err);
    // A domain that does not exist is a plain error and not a server error, and no row is written
    // for it.
    if (!d) return core::errors::New("domain not found");
    model::StorageQuota q;
    q.DomainID = domain_id;
    q.DomainDailyQuota = d->MmSize;
    // A month is counted as 30 days: a size of 100 gives 100 a day and 3000 a month.
    q.DomainMonthlyQuota = 30 * d->MmSize;
    if (core::Error err = Scope(c, [&]() -> core::Error {
          q.ID = TC_TRY(store::insertDomainQuota(c.GetTx(), q));
          return nullptr;
        }))
      return util::NewServerError(err);
    return q;
  }

  core::Result<model::StorageQuota> GetQuotaForUser(model::TVCContext& c, int64_t user_id) override {
    std::optional<model::StorageQuota> found;
    model::StorageQuota q;
    // Lock, look-up and insert share one scope because the lock ends with the transaction. In
    // separate transactions a second reader could get in between the look-up and the insert and
    // add another row.
    if (core::Error err = Scope(c, [&]() -> core::Error {
          // One row per user even when two first reads meet: the second waits for the first.
          TC_CHECK(store::lockUserQuota(c.GetTx(), user_id));
          found = TC_TRY(store::findUserQuota(c.GetTx(), user_id));
          // An existing row ends the scope early; q then stays empty and the final return picks
          // found.
          if (found) return nullptr;
          q.UserID = user_id;
          q.UserDailyQuota = settings_.UserDailyStorageQuota;
          q.UserMonthlyQuota = 30 * settings_.UserDailyStorageQuota;
          // The new id is stored in q, so the caller gets the same record as a later read would
          // find.
          q.ID = TC_TRY(store::insertUserQuota(c.GetTx(), q));
          return nullptr;
        }))
      return util::NewServerError(err);
    return found ? *found : q;
  }

  core::Result<std::shared_ptr<m::Quota>> GetUsedQuotaForUser(model::TVCContext&, int64_t user_id) override {
    return Used("user", user_id);
  }

  // Changes the quota of one side: the domain if it has a row, otherwise the user. Size is the
  // daily amount, and the monthly one is 30 times that. No row is created; an empty result means
  // that there was nothing to change. The statements run directly on the caller's transaction,
  // without a Scope of their own.
  core::Result<std::optional<model::StorageQuota>> UpdateQuotaForDomainAndUser(model::TVCContext& c,
                                                                               const std::optional<model::Domain>& d,
                                                                               const std::optional<model::User>& u,
                                                                               int64_t size) override {
    if (d) {
      auto row = store::findDomainQuota(c.GetTx(), d->ID);
      if (!row.ok()) return util::NewServerError(row.error());
      // A domain without a row is not an error: control falls through to the user below.
      if (*row) {
        model::StorageQuota q = **row;
        q.DomainDailyQuota = size;
        q.DomainMonthlyQuota = 30 * size;
        if (core::Error err = store::updateDomainQuota(c.GetTx(), q)) return util::NewServerError(err);
        return std::optional<model::StorageQuota>(q);
      }
    }
    if (!u) return std::optional<model::StorageQuota>();
    auto row = TC_TRY(store::findUserQuota(c.GetTx(), u->ID));
    if (!row) return row;
    model::StorageQuota q = *row;
    q.UserDailyQuota = size;
    q.UserMonthlyQuota = 30 * size;
    if (core::Error err = store::updateUserQuota(c.GetTx(), q)) return util::NewServerError(err);
    return std::optional<model::StorageQuota>(q);
  }

  // Works in two steps: first it collects the planned quotas from the database, then it asks the
  // upload service for the usage of each. The first failure in either step ends the method, and no
  // partial list is returned.
  core::Result<std::vector<model::QuotaReport>> GetQuotaForAllDomainAndUser(
      model::TVCContext& c, const model::User& u, const model::QuotaRequestParams& p) override {
    std::vector<model::StorageQuota> plan;
    if (!p.DomainsID.empty()) {
      std::vector<model::Domain> mine;
      TC_CHECK(Scope(c, [&]() -> core::Error {
        mine = TC_TRY(c.Services().DomainService()->ListDomainsByUser(c, u));
        return nullptr;
      }));
      // Requested ids are matched against the user's own domains, and the rest are dropped without
      // an error. Asked for 5, 9 and 5 by a user who has 5 and 7, the plan gets 5 once. The set
      // taken also guards against a domain listed twice by the service.
      std::set<int64_t> wanted(p.DomainsID.begin(), p.DomainsID.end()), taken;
      for (const auto& d : mine)
        if (wanted.count(d.ID) && taken.insert(d.ID).second) plan.push_back(TC_TRY(GetQuotaForDomain(c, d.ID)));
    }
    if (p.UserID) {
      if (u.ID == 0)
        return core::Error(std::shared_ptr<const core::ErrorBase>(
            util::NewHTTPError(&c.GetContext(), 403, "user.and.domain", std::string(kForbidden))));
      // The id of another user adds nothing to the plan and raises no error.
      if (*p.UserID == u.ID) plan.push_back(TC_TRY(GetQuotaForUser(c, u.ID)));
    }
    // Nothing to report is an empty list: a 204 cannot carry the body a report would have.
    std::vector<model::QuotaReport> out;
    // Each report costs one request to the upload service. A row that carries both ids gives two
    // reports, one for each side.
    for (const auto& q : plan) {
      if (q.DomainID) out.push_back(TC_TRY(Report("domain", *q.DomainID, q.DomainDailyQuota, q.DomainMonthlyQuota)));
      if (q.UserID) out.push_back(TC_TRY(Report("user", *q.UserID, q.UserDailyQuota, q.UserMonthlyQuota)));
    }
    return out;
  }

  // Finds the quota that an upload request counts against, from the token in its headers. A
  // missing, refused or unusable token ends in a 403, while missing headers are a 400.
  core::Result<model::StorageQuota> Authorize(model::TVCContext& c,
                                              const std::map<std::string, std::vector<std::string>>& headers) override {
    if (headers.empty())
      return AppError("outer.request.parameters.not.provided", "outer request parameters not provided", 400);
    // Names are compared exactly, including case. An absent header and one without values both
    // give an empty string, and of several values the first is used.
    auto first = [&](const std::string& name) -> std::string {
      auto it = headers.find(name);
      return it == headers.end() || it->second.empty() ? "" : it->second.front();
    };
    std::string token = first("Authorization");
    if (token.empty()) token = first("authToken");
    // Each "Bearer " is seven characters long and is cut out wherever it stands, so "Bearer Bearer
    // abc" becomes "abc". The loop runs when the token begins with that word. A header holding
    // nothing else ends up empty and is refused below, without a second look at authToken.
    if (token.starts_with("Bearer ")) {
      for (size_t at; (at = token.find("Bearer ")) != std::string::npos;) token.erase(at, 7);
    }
    if (token.empty()) return AppError("auth token not provided", std::string(kForbidden), 403);
    model::CommonClaims claims;
    // A refused token is kept here while the scope itself returns success. That keeps the two
    // cases apart: an error from Scope is passed on as it is, and a refusal becomes a 403.
    core::Error failed;
    TC_CHECK(Scope(c, [&]() -> core::Error {
      auto r = c.Services().AuthService()->IntrospectJWT(c, token);
      if (!r.ok()) {
        failed = r.error();
        return nullptr;
      }
      claims = *r;
      return nullptr;
    }));
    if (failed) return AppError(failed.Message(), std::string(kForbidden), 403);
    // The domain goes first when the token names both. An id of 0 counts as absent, so a token
    // with domain 0 and user 12 gets the quota of user 12.
    if (claims.DomainID && *claims.DomainID != 0) return GetQuotaForDomain(c, *claims.DomainID);
    if (claims.UserID && *claims.UserID != 0) return GetQuotaForUser(c, *claims.UserID);
    return AppError("auth token invalid", std::string(kForbidden), 403);
  }

 private:
  // One object serves all five roles. They are separate pointers so that each method depends on
  // the narrow interface it needs.
  void Set(std::shared_ptr<model::UploaderClient> c) {
    quota_ = c;
    upload_ = c;
    download_ = c;
    remove_ = c;
    delete_ = c;
  }
  std::string Sign(const std::string& key) const { return helper::CalculateSignV2(settings_.SignSecret, key); }

  // Turns a quota into request parameters, together with a signature over the same values. Missing
  // daily or monthly amounts are signed and sent as 0, not left out, so the signed text has its
  // four fields in both forms.
  Holder HolderOf(const model::StorageQuota& q, bool as_domain) const {
    Holder h;
    if (as_domain) {
      int64_t id = q.DomainID.value_or(0), daily = q.DomainDailyQuota.value_or(0),
              monthly = q.DomainMonthlyQuota.value_or(0);
      return {"domain", std::to_string(id), CalculateQuotaSign(settings_.SignSecret, "domain", id, daily, monthly),
              daily, monthly};
    }
    if (q.UserID) {
      int64_t id = *q.UserID, daily = q.UserDailyQuota.value_or(0), monthly = q.UserMonthlyQuota.value_or(0);
      return {"user", std::to_string(id), CalculateQuotaSign(settings_.SignSecret, "user", id, daily, monthly), daily,
              monthly};
    }
    return h;
  }

  // A scope whose transaction begins at once, so one that only calls out still commits.
  static core::Error Scope(model::TVCContext& c, const std::function<core::Error()>& fn) {
    return c.DoInCurrentContext([&]() -> core::Error {
      (void)c.GetTx();
      return fn();
    });
  }

  // Asks the upload service how much has been used. A reply without a body gives a default Quota,
  // so the returned pointer is not null after success.
  core::Result<std::shared_ptr<m::Quota>> Used(const std::string& type, int64_t id) {
    cl::upload::GetQuotaParams q;
    q.Context = Unbounded();
    q.EntityType = type;
    q.EntityID = std::to_string(id);
    auto r = quota_->GetQuota(q);
    if (!r.ok()) return ConvertError(r.error());
    return std::make_shared<m::Quota>((*r)->Payload.value_or(m::Quota{}));
  }

  // Joins the planned amounts, given by the caller, with the usage figures from the service. A
  // planned amount that is not set is reported as 0.
  core::Result<model::QuotaReport> Report(const std::string& type, int64_t id, std::optional<int64_t> daily,
                                          std::optional<int64_t> monthly) {
    auto used = TC_TRY(Used(type, id));
    model::QuotaReport r;
    r.EntityType = type;
    r.EntityID = std::to_string(id);
    r.DailySize = daily.value_or(0);
    r.MonthlySize = monthly.value_or(0);
    r.DailyStarted = used->DailyStarted.Time();
    r.DailyUsed = used->DailyUsed;
    r.MonthlyStarted = used->MonthlyStarted.Time();
    r.MonthlyUsed = used->MonthlyUsed;
    return r;
  }

  // The order of the fields matters: http_ is built from settings_, transport_ points to http_,
  // and the clients point to transport_. Destruction runs in reverse, so each is gone before the
  // thing it points to.
  Settings settings_;
  std::string scheme_, host_;
  http::Client http_;
  std::unique_ptr<openapi::ClientTransport> transport_;
  std::shared_ptr<model::GetQuotaClient> quota_;
  std::shared_ptr<model::UploadClient> upload_;
  std::shared_ptr<model::DownloadClient> download_;
  std::shared_ptr<model::RemoveClient> remove_;
  std::shared_ptr<model::DeleteClient> delete_;
};

}  // namespace

// The caller keeps ownership of the transport and has to hold it for as long as the returned
// client is used.
std::shared_ptr<model::UploaderClient> NewGeneratedClient(openapi::ClientTransport* transport) {
  return std::make_shared<GeneratedClient>(transport);
}

core::Result<std::shared_ptr<model::Uploader>> NewDefaultUploader(const Settings& s) {
  // Of the base path only scheme and host are kept, for the links of CreateLinks; its path part is
  // dropped. An address that cannot be parsed is reported before anything is built.
  auto u = url::Parse(s.BasePath);
  if (!u.ok()) return u.error();
  return std::shared_ptr<model::Uploader>(std::make_shared<DefaultUploader>(s, u->scheme, u->host));
}

core::Result<std::shared_ptr<model::Uploader>> NewDefaultUploader(util::config::Config& cfg) {
  // The timeouts are not set from the configuration, so they keep the values that Settings starts
  // with.
  Settings s;
  s.BasePath = cfg.App().BasePath;
  s.UploaderAddress = cfg.App().UploaderAddress;
  s.UserDailyStorageQuota = cfg.App().UserDailyStorageQuota;
  // The same secret signs file keys, links and quotas. Changing it changes the signature of links
  // already handed out.
  s.SignSecret = cfg.Auth().AccessTokenSecret;
  return NewDefaultUploader(s);
}

}  // namespace local_tarvocloud::service::uploader
