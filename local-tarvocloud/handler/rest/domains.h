#pragma once
// The domain handlers that the server-to-server group serves too: the tunnel server's
// routes of the "tvr" sub-group.
#include "local-tarvocloud/handler/shared/shared.h"

namespace local_tarvocloud::handler::rest {

// A user's domains with their tokens and the user's on-site credentials (plain JSON).
void GetUserDomains(shared::TVCContext& c);
// One domain with its token and its creator's on-site credentials (plain JSON).
void GetTokenizeDomain(shared::TVCContext& c);
// Checks the token an agent connects with; a refused token is a 200 with "auth_error".
void ValidateConnectTvrDomainToken(shared::TVCContext& c);
// Which tunnel server instance holds each domain's connection.
void GetDomainsTVRADDRs(shared::TVCContext& c);

}  // namespace local_tarvocloud::handler::rest
