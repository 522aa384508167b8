#pragma once
// Request signatures of the on-site servers and the two engine steps that check which
// domain a request comes from (a domain token, or a signature with the domain's secret).
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "local-tarvocloud/service/helper/context.h"

namespace local_tarvocloud::service::helper {

// HMAC-SHA256 of data under key, base64 with the URL alphabet and padding (44 characters).
std::string CalculateSignV2(std::string_view key, std::string_view data);
// The same with HMAC-SHA1 (28 characters).
std::string CalculateSign(std::string_view key, std::string_view data);
// The text the older form signature covers (the first value of every parameter but
// "sign", by name in byte order) and the first value of "sign".
std::tuple<std::string, std::string, core::Error> ExtractParamsForSign(
    const std::map<std::string, std::vector<std::string>>& params);

inline constexpr std::string_view kDomainIDHeader = "X-TarvoCloud-DomainId";
inline constexpr std::string_view kSignHeader = "X-TarvoCloud-Sign";
// The most body bytes read for a signature check of a decoded body; a longer body is
// answered 413. Raw uploads pass their own cap.
inline constexpr int64_t kSignedBodyLimit = 16 << 20;

// A domain token when the request carries an access token, else the signature.
void CheckDomainAuthorization(TVCContext& c);
// The signature over the body followed by the request target, with the domain's secret.
void CheckHmacV2(TVCContext& c, int64_t body_limit = kSignedBodyLimit);
// CheckHmacV2 in two steps, for raw uploads: the domain named by the request is set first (and
// the signature marked unproven), so that its rate limit runs before the body is read; then
// the body, at most body_limit bytes, is read and the signature checked. An unknown or deleted
// domain is set as a stand-in of that id without a secret, so it meets the same limit, the same
// read and the same refusal as a wrong signature. VerifyHmacV2 does nothing for a request whose
// domain came from a token. With body_limit, a body declared longer is answered as one read
// past it would be, once the headers are checked and before the lookup: nothing of it is read.
void FindSigningDomain(TVCContext& c, int64_t body_limit = 0);
void VerifyHmacV2(TVCContext& c, int64_t body_limit);

}  // namespace local_tarvocloud::service::helper
