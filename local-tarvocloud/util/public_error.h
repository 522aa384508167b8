#pragma once
// What of a failure may leave the cloud in a reply or an audit record. A failure that
// NewServerError wrapped is a fault whose text is a store's, a library's or a peer's: the
// log keeps it, replies and audit records carry a fixed text. A failed call to an identity
// provider likewise. A key the service chose (a 500 included) stays as it is.
#include <string>
#include <string_view>

#include "local-tarvocloud/util/errors.h"
#include "local-tarvocloud/util/provider_error.h"

namespace local_tarvocloud::util {

// The description NewServerError gives the failures it wraps.
inline constexpr std::string_view kServerErrorDescription = "server error occurred";

inline bool IsServerFault(const core::Error& err) {
  const Error* e = AsAppError(err);
  return e && e->HTTPStatus >= 500 && e->Description == kServerErrorDescription;
}

// The failure's text as an audit record keeps it.
inline std::string AuditText(const core::Error& err) {
  if (IsServerFault(err)) return "internal server error";
  return PublicProviderError(err).Message();
}

}  // namespace local_tarvocloud::util
