#pragma once
// Loading an OpenAPI 2.0 description: the parts every generated API relies on are checked
// once at start, so a broken embedded description stops the program instead of a request.
#include <string>
#include <string_view>

#include "platform/core/result.h"
#include "platform/json/json.h"

namespace openapi {

struct Document {
  json::Value root;
  std::string raw;  // the description as loaded
  std::string BasePath() const;
};

// Parses and checks: "swagger" is "2.0"; "info" has a "title" and a "version"; "paths" is an
// object of paths starting with "/" whose operations each have "responses"; every local
// "$ref" ("#/...") resolves.
core::Result<Document> LoadDocument(std::string_view text);

}  // namespace openapi
