/*
 * Answers requests for an API's description, as raw JSON or as an HTML page, and returns false
 * with the reply untouched when the request is for something else. ServeSpec compares the path
 * with the base included, while ServeDocs expects the base already removed.
 */
#include "platform/openapi/spec.h"

#include "platform/json/json.h"
#include "platform/template/html.h"

namespace openapi {

bool ServeSpec(ResponseSink& w, std::string_view method, std::string_view path, std::string_view base_path,
               std::string_view document, bool any_method) {
  if (!any_method && method != "GET" && method != "HEAD") return false;
  // 13 is the length of "/swagger.json", so base "/v1" needs a path of 16. Testing the size first
  // keeps substr(base_path.size()) from throwing on a shorter path.
  if (path.size() != base_path.size() + 13 || path.substr(0, base_path.size()) != base_path ||
      path.substr(base_path.size()) != "/swagger.json")
    return false;
  w.SetHeader("Content-Type", "application/json");
  w.WriteHeader(200);
  if (method != "HEAD") (void)w.Write(document);
  return true;
}

bool ServeDocs(ResponseSink& w, std::string_view method, std::string_view path, std::string_view document) {
  if (method != "GET" && method != "HEAD") return false;
  if (path != "/docs") return false;
  std::string title = "API documentation";
  json::Value doc;
  // The default title stays when the document does not parse or has no string at info.title.
  if (!json::Unmarshal(document, doc))
    if (const json::Value* info = doc.Find("info"))
      if (const json::Value* t = info->Find("title"); t && t->IsString()) title = t->AsString();
  std::string pretty(document);
  if (auto indented = json::Indent(document, "", "  "); indented.ok()) pretty = *indented;
  // Escaping makes a "<" in the title or document show as text instead of becoming markup.
  std::string page = "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<title>" +
                     tmpl::HTMLEscapeString(title) + "</title>\n</head>\n<body>\n<h1>" + tmpl::HTMLEscapeString(title) +
                     "</h1>\n<pre>" + tmpl::HTMLEscapeString(pretty) + "</pre>\n</body>\n</html>\n";
  w.SetHeader("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  if (method == "GET") (void)w.Write(page);
  return true;
}

}  // namespace openapi
