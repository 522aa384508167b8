#pragma once
// What the face, file, plate-list, mail and VSaaS handlers share: their failure values,
// path and page readers, the body cap and the audit record of the signed-in user.
#include <string>

#include "local-tarvocloud/handler/shared/shared.h"
#include "local-tarvocloud/service/helper/bind.h"
#include "local-tarvocloud/util/errors.h"
#include "local-tarvocloud/util/params.h"
#include "platform/io/io.h"

namespace local_tarvocloud::handler::shared {

// An application failure with its message key, description and status.
core::Error AppError(std::string key, std::string description, int status);
// 413 "request.body.too.large".
core::Error ErrRequestBodyTooLarge();
// 400 "error.field.required" ("This field is required").
core::Error FieldRequired();

// The path value as a decimal 64-bit number; otherwise 400 with the parser's text as key.
core::Result<int64_t> PathInt64(TVCContext& c, std::string_view name);
// "page[offset]" and "page[limit]" clamped; a page that cannot be read or is negative is
// the default page.
util::ListPageParamsImpl PageOrDefault(TVCContext& c);

// 413 "request.body.too.large" when err says the body passed a cap; else null.
core::Error TooLargeOrNull(const core::Error& err);

// Decoded request bodies are capped at this size.
inline constexpr int64_t kDecodedBodyLimit = 16 << 20;
// The binding as the engine does it: a body that cannot be bound sets status 400 on the
// wire before the caller answers the (unchanged) error.
template <dyn::Record T>
core::Error BindOrStatus400(TVCContext& c, T& target) {
  core::Error err = service::helper::BindWithReadLimit(c, target, kDecodedBodyLimit);
  if (core::Error big = TooLargeOrNull(err)) return big;
  if (err) c.Engine()->AbortWithStatus(400);
  return err;
}
// The binding of handlers that answer a body that cannot be bound with 400 and the
// binder's text as message key.
template <dyn::Record T>
core::Error BindOr400(TVCContext& c, T& target) {
  core::Error err = service::helper::BindWithReadLimit(c, target, kDecodedBodyLimit);
  if (core::Error big = TooLargeOrNull(err)) return big;
  if (err) return AppError(err.Message(), "", 400);
  return nullptr;
}

// The audit record of key with the outcome, for the signed-in user.
void SendUserAudit(TVCContext& c, const std::string& key, const core::Error& outcome, const model::User& u);

// A request body read at most up to a limit: past it the read fails and Exceeded tells.
class CappedReader : public io::Reader {
 public:
  CappedReader(io::Reader* r, int64_t limit) : r_(r), left_(limit) {}
  core::Result<size_t> Read(char* p, size_t n) override;
  bool Exceeded() const { return exceeded_; }

 private:
  io::Reader* r_;  // null: an empty body
  int64_t left_;
  bool exceeded_ = false;
};

}  // namespace local_tarvocloud::handler::shared
