#pragma once
// Serving an API's own description, embedded in the program, at "<base>/swagger.json", and
// its documentation page at "<base>/docs".
#include <optional>
#include <string>
#include <string_view>

#include "platform/openapi/response.h"

namespace openapi {

// Answers GET and HEAD (with any_method, every method) of base_path + "/swagger.json" with the
// document; false for any other request, which the caller then routes as usual. HEAD gets no body.
bool ServeSpec(ResponseSink& w, std::string_view method, std::string_view path, std::string_view base_path,
               std::string_view document, bool any_method = false);

// Answers GET and HEAD of "/docs" (relative to the base path) with an HTML page that shows the
// description under its title; self-contained, it loads nothing from elsewhere. False for any
// other request.
bool ServeDocs(ResponseSink& w, std::string_view method, std::string_view path, std::string_view document);

}  // namespace openapi
