#include "platform/openapi/spec.h"

namespace openapi {

bool ServeSpec(ResponseSink& w, std::string_view method, std::string_view path, std::string_view base_path,
               std::string_view document) {
  if (method != "GET" && method != "HEAD") return false;
  if (path.size() != base_path.size() + 13 || path.substr(0, base_path.size()) != base_path ||
      path.substr(base_path.size()) != "/swagger.json")
    return false;
  w.SetHeader("Content-Type", "application/json");
  w.WriteHeader(200);
  if (method == "GET") (void)w.Write(document);
  return true;
}

}  // namespace openapi
