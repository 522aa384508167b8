/*
 * Supplies the failure values, parameter readers, audit record and body cap that handlers build
 * on. Status 413 ties the pieces together: CappedReader raises it when a body runs past its limit,
 * and TooLargeOrNull recognises it, so an oversize body gets the same kind of answer whichever
 * layer noticed it.
 */
#include "local-tarvocloud/handler/shared/files_common.h"

#include "local-tarvocloud/model/notify.h"
#include "local-tarvocloud/model/records.h"
#include "local-tarvocloud/model/site_services.h"

namespace local_tarvocloud::handler::shared {

core::Error AppError(std::string key, std::string description, int status) {
  return util::AsError(std::make_shared<util::Error>(std::move(key), std::move(description), status));
}

core::Error ErrRequestBodyTooLarge() { return AppError("request.body.too.large", "request body too large", 413); }

core::Error TooLargeOrNull(const core::Error& err) {
  if (!err) return nullptr;
  // The binder's own error value is swapped for the 413 record; an application error that already
  // has status 413 passes through with its key unchanged.
  if (err == service::helper::ErrBodyTooLarge) return ErrRequestBodyTooLarge();
  const util::Error* e = util::AsAppError(err);
  if (e && e->HTTPStatus == 413) return err;
  return nullptr;
}

core::Error FieldRequired() { return AppError("error.field.required", "This field is required", 400); }

core::Result<int64_t> PathInt64(TVCContext& c, std::string_view name) {
  auto n = util::ParseInt64(c.Engine()->Param(name));
  if (!n.ok()) return AppError(n.error().Message(), "", 400);
  return *n;
}

util::ListPageParamsImpl PageOrDefault(TVCContext& c) {
  auto p = c.ParsePageParamsFromContextOrDefault();
  if (p.ok()) return *p;
  util::ListPageParamsImpl d;
  d.LimitInternal = util::kDefaultPageLimit;
  return d;
}

void SendUserAudit(TVCContext& c, const std::string& key, const core::Error& outcome, const model::User& u) {
  model::AuditMessage m = model::NewAuditMessage(key, outcome);
  model::AuditMessageParams p;
  p.UserID = u.ID;
  p.Email = u.Email;
  m.WithParams(std::move(p));
  c.Services().AuditService()->LogUserAction(c, m);
}

// Hands out at most left_ bytes, then probes for one more. With a limit of 10, a 10-byte body ends
// normally because the probe reads 0, while an 11-byte body fails on its last byte. Zero bytes
// returned means the end of the body, or that n was 0.
core::Result<size_t> CappedReader::Read(char* p, size_t n) {
  if (!r_ || n == 0) return size_t{0};
  if (left_ <= 0) {
    // One byte more tells a body that ends exactly at the cap from a longer one.
    char extra;
    auto got = r_->Read(&extra, 1);
    if (!got.ok()) {
      const util::Error* e = util::AsAppError(got.error());
      if (e && e->HTTPStatus == 413) exceeded_ = true;
      return got.error();
    }
    if (*got == 0) return size_t{0};
    exceeded_ = true;
    return ErrRequestBodyTooLarge();
  }
  // left_ is above zero here, so the cast keeps its value, and the minimum stops left_ from
  // dropping below zero.
  auto got = r_->Read(p, std::min<size_t>(n, static_cast<size_t>(left_)));
  if (!got.ok()) {
    // A cap of the route in front of this one counts the same.
    const util::Error* e = util::AsAppError(got.error());
    if (e && e->HTTPStatus == 413) exceeded_ = true;
    return got.error();
  }
  left_ -= static_cast<int64_t>(*got);
  return *got;
}

}  // namespace local_tarvocloud::handler::shared
