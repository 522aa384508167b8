// The app table: what the program hosts, in the order of building and of stopping. An app
// whose package is not built yet has no start function and is left out.
#include <map>

#include "tarvodata/cmd/tarvodata/server.h"
#include "tarvodata/internal/pkg/auth/auth.h"
#include "tarvodata/internal/pkg/logger/logger.h"
#include "tarvodata/internal/pkg/test/client/client.h"

namespace tarvodata::cmd::tarvodata {

std::vector<AppSpec> Apps() {
  return {
      {.name = "dictionary",
       .port = 8706,
       .serverError = "dictionary web-server shutdown error",
       .start = StartDictionary},
      {.name = "writer", .port = 8705, .serverError = "writer web-server shutdown error", .start = StartWriter},
      {.name = "supplier",
       .port = 8780,
       .serverError = "supplier web-server shutdown error",
       .serviceError = "supplier service close error",
       .start = StartSupplier},
      {.name = "query", .port = 8789, .serverError = "query web-server shutdown error", .start = StartQuery},
      {.name = "backend",
       .port = 8701,
       .serverError = "backend web-server shutdown error",
       .serviceError = "vsaas service stop error",
       .serviceFirst = true,
       .start = StartBackend},
      {.name = "scheduler",
       .port = 8790,
       .serverError = "scheduler web-server shutdown error",
       .serviceError = "scheduler service stop error",
       .start = StartScheduler},
  };
}

std::vector<AppSpec> Apps(const Config& cfg) {
  const std::map<std::string, int64_t> ports = {{"dictionary", cfg.DictionaryPort}, {"writer", cfg.WriterPort},
                                                {"supplier", cfg.SupplierPort},     {"query", cfg.QueryPort},
                                                {"backend", cfg.BackendPort},       {"scheduler", cfg.SchedulerPort}};
  std::vector<AppSpec> apps = Apps();
  for (auto& app : apps)
    if (auto it = ports.find(app.name); it != ports.end()) app.port = static_cast<int>(it->second);
  return apps;
}

void MakeSharedClients(Shared& shared) {
  // One authenticator for the dictionary, the supplier and the query app; the scheduler
  // makes its own. One in-process dictionary client for the writer and the query app.
  auto auth = internal::pkg::auth::NewTarvoDataAuthenticator(shared.cfg->TarvoDataBackendURL);
  if (!auth.ok()) internal::pkg::logger::Fatal("authenticator creation failed: ", auth.error());
  shared.authenticator = *auth;
  shared.dictionary = internal::pkg::test::client::NewDictionaryClient(shared.db);
}

}  // namespace tarvodata::cmd::tarvodata
