#pragma once
// One registration function per area of the client API, each in its own source. Every one
// registers its rows of the route table with the chains built from mw; rows that exist only
// outside VSaaS mode check cfg.App().VSAASMode themselves.
#include "local-tarvocloud/handler/rest/middleware.h"

namespace local_tarvocloud::handler::rest {

// "/api/v1": about, echo, sign-in, tokens, introspection (auth.cpp).
void addAuthRoutes(http::RouterGroup& g, const Middleware& mw, model::Services& s, config::Config& cfg);
// Roles (roles.cpp).
void addRoleRoutes(http::RouterGroup& g, const Middleware& mw, model::Services& s, config::Config& cfg);
// Domains, nodes and "/tvr/domains" (domains.cpp).
void addDomainRoutes(http::RouterGroup& g, const Middleware& mw, model::Services& s, config::Config& cfg);
// Backups and backup commands (backups.cpp).
void addBackupRoutes(http::RouterGroup& g, const Middleware& mw, model::Services& s, config::Config& cfg);
// Sign-up, recovery, own record, sessions, add codes, members, user data (users.cpp).
void addUserRoutes(http::RouterGroup& g, const Middleware& mw, model::Services& s, config::Config& cfg);
// VSaaS customer objects (vsaas.cpp).
void addVsaasRoutes(http::RouterGroup& g, const Middleware& mw, model::Services& s, config::Config& cfg);
// Faces and face lists (faces.cpp).
void addFaceRoutes(http::RouterGroup& g, const Middleware& mw, model::Services& s, config::Config& cfg);
// Exported files, the shared download, plate lists, the mail hook (files.cpp).
void addFileRoutes(http::RouterGroup& g, const Middleware& mw, model::Services& s, config::Config& cfg);

// ---- the server-to-server group ("/tvc/v1"), registered by handler/s2s ----
// The group already carries mw.InternalOnly.
// The "/tvr" sub-group: tvr/domains, tvr/domain/:domainId, tvr/domainLocations,
// tvr/domainsTvrAddr (domains.cpp).
void addS2SDomainRoutes(http::RouterGroup& tvr, const Middleware& mw, model::Services& s, config::Config& cfg);
// "/vsaas..." and "/domains/:domainId/fields" (vsaas.cpp).
void addS2SVsaasRoutes(http::RouterGroup& tvc, const Middleware& mw, model::Services& s, config::Config& cfg);
// "/faces/previews" and "/faceLists" (faces.cpp).
void addS2SFaceRoutes(http::RouterGroup& tvc, const Middleware& mw, model::Services& s, config::Config& cfg);
// "/lprLists" (files.cpp).
void addS2SFileRoutes(http::RouterGroup& tvc, const Middleware& mw, model::Services& s, config::Config& cfg);
// POST "/uploader/auth" on the "/api/v1" group, behind mw.InternalOnly (files.cpp).
void addUploaderAuthRoute(http::RouterGroup& api_v1, const Middleware& mw, model::Services& s, config::Config& cfg);

}  // namespace local_tarvocloud::handler::rest
