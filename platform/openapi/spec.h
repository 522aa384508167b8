#pragma once
// Serving an API's own description, embedded in the program, at "<base>/swagger.json".
#include <optional>
#include <string>
#include <string_view>

#include "platform/openapi/response.h"

namespace openapi {

// Answers GET and HEAD of base_path + "/swagger.json" with the document; false for any other
// request, which the caller then routes as usual.
bool ServeSpec(ResponseSink& w, std::string_view method, std::string_view path, std::string_view base_path,
               std::string_view document);

}  // namespace openapi
