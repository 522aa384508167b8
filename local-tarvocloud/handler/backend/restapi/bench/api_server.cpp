// Serves PATCH /api/v3/tvc-backend/users/{userId} either through the backend API (admin check,
// body binding and validation, a capturing handler answering 200) mounted on the engine under
// one catch-all route, or through the engine's bare route answering the same, for
// bench/api_bench.sh to drive with wrk.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "local-tarvocloud/handler/backend/restapi/operations.h"
#include "local-tarvocloud/handler/backend/restapi/operations_user.h"
#include "platform/http/engine.h"
#include "platform/http/server.h"
#include "platform/openapi/httpapi/httpapi.h"

namespace api = ::local_tarvocloud::handler::backend::restapi;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s api|bare PORT\n", argv[0]);
    return 2;
  }
  int port = std::atoi(argv[2]);
  auto e = std::make_shared<http::Engine>();
  e->Use([](http::Context& c) { c.Next(); });
  static std::atomic<int64_t> seen{0};
  api::BackendAPI a{std::string(api::DescriptionJSON)};
  if (std::strcmp(argv[1], "api") == 0) {
    a.AdminTokenAuth = [](std::string_view t) {
      openapi::AuthResult<std::any> r;
      if (t == "Bearer admin")
        r.principal = std::any(1);
      else
        r.err = openapi::NewAPIError(401, "refused");
      return r;
    };
    a.UserUpdateUserHandler =
        std::make_shared<api::user::UpdateUserHandlerFunc>([](api::user::UpdateUserParams p, const std::any&) {
          if (p.Body.PhoneNumber) seen.fetch_add(p.UserID, std::memory_order_relaxed);
          return api::user::NewUpdateUserOK();
        });
    auto h = openapi::httpapi::NewHandler(std::string(api::BackendAPI::kBasePath), a.Serve());
    e->Any("/api/v3/tvc-backend/*path", {[h](http::Context& c) { h->ServeHTTP(c.Writer(), c.Request()); }});
  } else {
    e->PATCH("/api/v3/tvc-backend/users/:userId", {[](http::Context& c) { c.Status(200); }});
  }
  http::Server srv(e);
  auto err = srv.ListenAndServe("127.0.0.1:" + std::to_string(port));
  std::fprintf(stderr, "%s\n", err.Message().c_str());
  return 1;
}
