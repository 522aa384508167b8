/*
 * Builds the provider's login address for the given relay and answers the request with a 302 to
 * it.
 */
#include "local-tarvocloud/lib/saml2/saml2.h"
#include "platform/http/request.h"

namespace local_tarvocloud::lib::saml2 {

core::Error SAMLServiceProvider::AuthRedirect(http::ResponseWriter& w, http::Request& r, std::string_view relay) const {
  std::string target = TC_TRY(BuildAuthURL(relay));
  http::Redirect(w, r, target, 302);
  return nullptr;
}

}  // namespace local_tarvocloud::lib::saml2
