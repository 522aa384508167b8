#pragma once
// What the on-site server routes share: their bodies and replies, the older form and
// content signatures, the raw-body readers and the body caps.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "local-tarvocloud/handler/shared/shared.h"
#include "local-tarvocloud/model/files.h"
#include "local-tarvocloud/model/records.h"
#include "local-tarvocloud/service/helper/bind.h"
#include "local-tarvocloud/service/helper/context.h"
#include "local-tarvocloud/service/helper/response.h"
#include "platform/dyn/fields.h"
#include "platform/io/io.h"

namespace http {
class Engine;
}
namespace local_tarvocloud::util::config {
class Config;
}

namespace local_tarvocloud::handler::tvn {

using service::helper::TVCContext;
using shared::Handler;

// The routes of "/tvn/api/v2" and "/domain/" this module serves, on the engine itself.
void MountRoutes(http::Engine& e, model::Services& s, util::config::Config& cfg);

// The domain check (a domain token, else the signature) with the signed body read up to
// the limit.
Handler DomainAuthorization(int64_t body_limit);
// The same for raw uploads, in two steps around the domain's rate limit: the route's chain is
// {RawUploadDomain, the limit, RawUploadSignature(cap), ...}, so that a flood of uploads is
// refused before any of them is read.
Handler RawUploadDomain();
Handler RawUploadSignature(int64_t body_limit);

// One limiter per key template, shared by the routes that name it.
class Limits {
 public:
  Limits(model::Services& s, util::config::Config& cfg) : s_(s), cfg_(cfg) {}
  const Handler& Domain(const std::string& key_template);

 private:
  model::Services& s_;
  util::config::Config& cfg_;
  std::map<std::string, Handler> by_template_;
};

// ---- limits ----

// Decoded (JSON, form) bodies.
inline constexpr int64_t kDecodedBodyLimit = 16 << 20;
// The older content signature covers at most this many bytes.
inline constexpr int64_t kContentSignLimit = 5 * 1024 * 1024;
// Raw bodies (exported media, parts, backups): TARVOCLOUD_MAX_UPLOAD_BODY_SIZE, 64 MiB unset.
int64_t MaxUploadBodySize(util::config::Config& cfg);

// 413 "request.body.too.large" in the envelope.
core::Error BodyTooLarge();
// A request whose declared length is over the limit is refused before anything reads it; the
// server hears of the limit from the head (shared::CapBody).
Handler NewContentLengthLimit(int64_t limit);
// The chain of a route that anyone may call, whose handler binds a body of at most cap bytes:
// a declared length past it is refused first, and the handler reads within the same cap.
std::vector<Handler> OpenBody(int64_t cap, std::function<void(TVCContext&, int64_t cap)> handler);

// ---- request bodies ----

struct DomainAddHMACParams {
  std::string UserToken, PublicA, Name;
  static constexpr auto fields() {
    using P = DomainAddHMACParams;
    return std::make_tuple(dyn::F("userToken", &P::UserToken, dyn::kRequired, {}, "userToken"),
                           dyn::F("publicA", &P::PublicA, dyn::kRequired, {}, "publicA"),
                           dyn::F("name", &P::Name, dyn::kRequired, {}, "name"));
  }
};

struct DomainAddJWTParams {
  std::string UserToken, Name;
  static constexpr auto fields() {
    using P = DomainAddJWTParams;
    return std::make_tuple(dyn::F("userToken", &P::UserToken, dyn::kRequired, {}, "userToken"),
                           dyn::F("name", &P::Name, dyn::kRequired, {}, "name"));
  }
};

struct DomainMasterNode {
  std::string MasterToken;
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("masterToken", &DomainMasterNode::MasterToken, dyn::kNone, {}, "masterToken"));
  }
};

struct DomainTvrNonce {
  std::string Nonce;
  static constexpr auto fields() { return std::make_tuple(dyn::F("nonce", &DomainTvrNonce::Nonce)); }
};

struct DomainAuthToken {
  std::string AuthToken;
  static constexpr auto fields() { return std::make_tuple(dyn::F("authToken", &DomainAuthToken::AuthToken)); }
};

// ---- replies ----

// The envelope the signed connection reply carries, keys in this order.
template <class T>
struct SignedEnvelope {
  std::string Result = "Ok";
  int StatusCode = 0;
  T ResultObject;
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("result", &SignedEnvelope::Result), dyn::F("statusCode", &SignedEnvelope::StatusCode),
                           dyn::F("resultObject", &SignedEnvelope::ResultObject));
  }
};

using service::helper::Typed;

// ---- replies of failures ----

// 400 with the failure's own text as key (bindings, reports).
core::Error BadRequest(const core::Error& err);
// The bodies of the routes an on-site server calls before it has a domain (the sign-up by a
// user's code): anyone may send them, so they stay small.
inline constexpr int64_t kOpenBodyLimit = 64 << 10;

// The binding of a JSON or form body: a body over the cap, or one that would build more than
// a request may, is 413, another failure 400 with the decoder's text.
template <class T>
core::Error BindBody(TVCContext& c, T& target, int64_t limit = kDecodedBodyLimit) {
  core::Error err = service::helper::BindWithReadLimit(c, target, limit);
  if (core::errors::Is(err, service::helper::ErrBodyTooLarge) || core::errors::Is(err, http::ErrTooManyParts))
    return BodyTooLarge();
  return err ? BadRequest(err) : nullptr;
}
// 400 "<name>.<inner key>" of a parameter reader's failure.
core::Error ParamError(std::string_view name, const core::Error& err);

// ---- the older signatures ----

// The form signature of "/domain/:domainId/": HMAC-SHA1 of the sorted first values under
// the domain's secret in "sign".
void CheckHmac(TVCContext& c);
// The body's HMAC-SHA1 in "ContentSign"; at most 5 MB are read. Follows CheckHmac.
void CheckContentSign(TVCContext& c);

// ---- raw bodies ----

// The whole body within the cap; "Content-Length" must be given and equal its length.
core::Result<std::string> getMmExportFileBody(TVCContext& c, int64_t limit);

// ---- handlers ----

// Connection, nodes, devices and mail.
// Bodies of at most body_cap bytes (OpenBody).
void AddDomainWithHMACByUserCode(TVCContext& c, int64_t body_cap);
void AddDomainWithJWTByUserCode(TVCContext& c, int64_t body_cap);
void DeleteDomain(TVCContext& c);
void CreateTvrNonce(TVCContext& c);
void AcquireMasterNodeToken(TVCContext& c);
void CreateAuthToken(TVCContext& c);
void UpdateSynchronizationStatus(TVCContext& c);
void SaveDomainDevice(TVCContext& c);
void DeleteDomainDevice(TVCContext& c);
void SendMail(TVCContext& c);

// The browser-mediated routes under "/domain/": they find their user themselves and then
// run the given limit.
void AddFirstStep(TVCContext& c, const Handler& user_limit);
void AddSecondStep(TVCContext& c);
void Drop(TVCContext& c, const Handler& domain_limit);

// Which of them a "/domain/*domainPath" value names.
enum class DomainQuery { kAdd, kAddSecondStep, kDrop, kUnknown };
DomainQuery ClassifyDomainPath(std::string_view domain_path);
Handler routeDomainQueries(Handler user_limit, Handler domain_limit);

// Events, roles and synchronization.
void HandleTvnEvent(TVCContext& c);
void ListRolesByDomain(TVCContext& c);
void ListUserRolesByDomain(TVCContext& c);
void GetUserRolesSyncData(TVCContext& c);
void SyncFaceList(TVCContext& c);
Handler UploadBackup(int64_t body_limit);

// ---- exported media ----

struct MmExportFileResponse {
  int64_t ID = 0;
  std::string MimeType;
  int64_t Size = 0;
  int64_t DomainID = 0;
  static constexpr auto fields() {
    using R = MmExportFileResponse;
    return std::make_tuple(dyn::F("id", &R::ID), dyn::F("mime-type", &R::MimeType), dyn::F("size", &R::Size),
                           dyn::F("domainID", &R::DomainID));
  }
};
MmExportFileResponse NewMmExportFileResponse(const model::MmExportFile& f);

// The media type of an exported file by the extension of its name; 415 for others.
core::Result<std::string> MmExportMimeType(std::string_view name);
// The body and the new file's record from the request (name, reason, recording times).
core::Result<model::MmExportFile> getAndVerifyFileParams(TVCContext& c, int64_t limit, std::string& body);
// The new file's record for a body of size bytes, from the request's parameters alone.
core::Result<model::MmExportFile> getVerifiedFileRecord(TVCContext& c, int64_t size);

// "Content-Length", required and within the limit (413 past it).
core::Result<int64_t> DeclaredLength(TVCContext& c, int64_t limit);
// The request body as it arrives, so a file is passed on while it is received; reading
// fails when the body ends before (or runs past) the declared length.
class DeclaredBody : public io::Reader {
 public:
  DeclaredBody(io::Reader& body, int64_t declared) : body_(body), declared_(declared) {}
  core::Result<size_t> Read(char* p, size_t n) override;
  // The body's own failure, when reading it failed.
  const core::Error& error() const { return err_; }

 private:
  io::Reader& body_;
  int64_t declared_;
  int64_t read_ = 0;
  core::Error err_;
};
void DeleteMmexport(TVCContext& c);

// The authenticated domain, or a broken invariant.
const model::Domain& AuthenticatedDomain(TVCContext& c);
// Who the domain belongs to.
int64_t DomainOwner(const model::Domain& d);

}  // namespace local_tarvocloud::handler::tvn
