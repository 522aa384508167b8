/*
 * Parses an API description and refuses it at the first broken rule. LoadDocument checks the
 * version, info, paths and operations in that order, then CheckRefs walks the whole tree and uses
 * Resolve to look up each local reference from the root.
 */
#include "platform/openapi/document.h"

#include "platform/core/fmt.h"
#include "platform/core/strings.h"

namespace openapi {

namespace {

// A name of the description as the generators match it: exactly first, then without regard
// to case (a reference to "Error" finds the definition "error").
const json::Value* FindName(const json::Value& object, const std::string& name) {
  // The exact match goes first so that it wins when two keys differ only in case.
  if (const json::Value* v = object.Find(name)) return v;
  for (const auto& [k, child] : object.AsObject())
    if (core::strings::EqualFold(k, name)) return &child;
  return nullptr;
}

// Follows one key for each token: "#/definitions/A" looks up "definitions" in the root, then "A"
// in the result. Gives null when a key is missing or the current value is not an object, so a path
// through an array does not resolve.
const json::Value* Resolve(const json::Value& root, std::string_view ref) {
  if (ref.substr(0, 2) != "#/") return nullptr;
  const json::Value* cur = &root;
  std::string_view rest = ref.substr(2);
  while (cur) {
    size_t slash = rest.find('/');
    std::string token(rest.substr(0, slash));
    // JSON pointer escapes
    for (size_t i; (i = token.find("~1")) != std::string::npos;) token.replace(i, 2, "/");
    // "~1" has to be replaced before "~0": "~01" stands for "~1", and the other order would turn
    // it into "/".
    for (size_t i; (i = token.find("~0")) != std::string::npos;) token.replace(i, 2, "~");
    cur = cur->IsObject() ? FindName(*cur, token) : nullptr;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return cur;
}

// Stops at the first failure; where grows with the descent and serves only the message. Targets
// are looked up but not entered, so definitions that refer to each other do not cause endless
// recursion.
core::Error CheckRefs(const json::Value& root, const json::Value& v, const std::string& where) {
  if (v.IsObject()) {
    for (const auto& [k, child] : v.AsObject()) {
      if (k == "$ref" && child.IsString()) {
        const std::string& ref = child.AsString();
        // References that do not start with "#/" pass unchecked.
        if (ref.rfind("#/", 0) == 0 && !Resolve(root, ref))
          return core::Errorf("object has no key %q (in %s)", ref.substr(ref.rfind('/') + 1), where);
        continue;
      }
      TC_CHECK(CheckRefs(root, child, where + "/" + k));
    }
  } else if (v.IsArray()) {
    for (size_t i = 0; i < v.AsArray().size(); ++i) TC_CHECK(CheckRefs(root, v[i], where + "/" + std::to_string(i)));
  }
  return {};
}

const char* const kMethods[] = {"get", "put", "post", "delete", "options", "head", "patch"};

}  // namespace

std::string Document::BasePath() const {
  const json::Value* b = root.IsObject() ? root.Find("basePath") : nullptr;
  return b && b->IsString() ? b->AsString() : "";
}

core::Result<Document> LoadDocument(std::string_view text) {
  Document d;
  d.raw = std::string(text);
  if (core::Error e = json::Unmarshal(text, d.root)) return core::Errorf("analyzing the API description: %w", e);
  if (!d.root.IsObject()) return core::errors::New("the API description is not a JSON object");
  const json::Value* v = d.root.Find("swagger");
  if (!v || !v->IsString() || v->AsString() != "2.0")
    return core::errors::New("the API description is not OpenAPI 2.0 (\"swagger\": \"2.0\")");
  const json::Value* info = d.root.Find("info");
  if (!info || !info->IsObject() || !info->Find("title") || !info->Find("version"))
    return core::errors::New("the API description has no info with title and version");
  const json::Value* paths = d.root.Find("paths");
  if (!paths || !paths->IsObject()) return core::errors::New("the API description has no paths");
  for (const auto& [path, item] : paths->AsObject()) {
    if (path.empty() || path[0] != '/') return core::Errorf("path %q does not start with a slash", path);
    if (!item.IsObject()) return core::Errorf("path %q is not an object", path);
    for (const char* m : kMethods) {
      const json::Value* op = item.Find(m);
      // Other keys of a path item, such as "parameters", are not looked at here.
      if (!op) continue;
      if (!op->IsObject() || !op->Find("responses"))
        return core::Errorf("operation %s %s has no responses", core::Sprintf("%s", m), path);
    }
  }
  TC_CHECK(CheckRefs(d.root, d.root, "#"));
  return d;
}

}  // namespace openapi
