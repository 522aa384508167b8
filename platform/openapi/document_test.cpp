/*
 * Runs LoadDocument on two descriptions it must accept and on a table of broken ones, comparing
 * the full error text.
 */
#include "platform/openapi/document.h"

#include <gtest/gtest.h>

namespace openapi {
namespace {

TEST(LoadDocument, AcceptsAndRefuses) {
  const char* good = R"({"swagger":"2.0","info":{"title":"t","version":"1"},"basePath":"/api/v1",
    "paths":{"/a":{"get":{"responses":{"200":{"schema":{"$ref":"#/definitions/A"}}}}}},
    "definitions":{"A":{"type":"object"}}})";
  auto d = LoadDocument(good);
  ASSERT_TRUE(d.ok()) << d.error().Message();
  EXPECT_EQ(d->BasePath(), "/api/v1");
  // The reference says "Error" and the key is "error", so only the second, case-blind pass of
  // FindName can resolve it.
  const char* other_case = R"({"swagger":"2.0","info":{"title":"t","version":"1"},
    "paths":{"/a":{"get":{"responses":{"500":{"schema":{"$ref":"#/definitions/Error"}}}}}},
    "definitions":{"error":{"type":"object"}}})";
  EXPECT_TRUE(LoadDocument(other_case).ok()) << "a reference finds its definition without regard to case";
  // The rows follow the order of the checks in LoadDocument, and each text passes the checks
  // before the one it is meant to fail. The double slash in the last message comes from the path
  // key "/a" being appended after a separator.
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"{", "analyzing the API description: unexpected end of JSON input"},
      {R"({"swagger":"3.0","info":{"title":"t","version":"1"},"paths":{}})",
       "the API description is not OpenAPI 2.0 (\"swagger\": \"2.0\")"},
      {R"({"swagger":"2.0","info":{"title":"t"},"paths":{}})",
       "the API description has no info with title and version"},
      {R"({"swagger":"2.0","info":{"title":"t","version":"1"},"paths":{"a":{}}})",
       "path \"a\" does not start with a slash"},
      {R"({"swagger":"2.0","info":{"title":"t","version":"1"},"paths":{"/a":{"post":{}}}})",
       "operation post /a has no responses"},
      {R"({"swagger":"2.0","info":{"title":"t","version":"1"},"paths":{"/a":{"get":{"responses":{"200":{"schema":{"$ref":"#/definitions/B"}}}}}}})",
       "object has no key \"B\" (in #/paths//a/get/responses/200/schema)"},
  };
  for (const auto& c : cases) {
    auto r = LoadDocument(c.text);
    // ASSERT ends the test here, since the next line needs a result that holds an error.
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace openapi
