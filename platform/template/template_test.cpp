/*
 * Feeds tables of template texts through the one-step Execute and compares the output, or the
 * whole error message, with the expected text.
 */
#include "platform/template/template.h"

#include <gtest/gtest.h>

TEST(Template, Cases) {
  struct Case {
    std::string text;
    tmpl::Data data;
    std::string want;
  } cases[] = {
      {"Hello {{.name}}", {{"name", "Ann"}}, "Hello Ann"},
      {"Hello {{.name}}", {}, "Hello <no value>"},
      {"{{ .a }}-{{.b}}", {{"a", "1"}, {"b", "2"}}, "1-2"},
      {"x {{- .a -}} y", {{"a", "1"}}, "x1y"},
      {"a{{/* note }} */}}b", {}, "ab"},
      {"no actions", {}, "no actions"},
      {"", {}, ""},
      {"{ {.a}} }", {{"a", "1"}}, "{ {.a}} }"},
  };
  for (const auto& c : cases) {
    auto got = tmpl::Execute("strTemplate", c.text, c.data);
    // Stops the test on a parse error, since *got below needs a value.
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(Template, Errors) {
  struct Case {
    // The number in each message is the line: foo follows one newline, so it is reported on 2.
    std::string text, want;
  } cases[] = {
      {"Hi {{.name", "template: strTemplate:1: unclosed action"},
      {"a\n{{foo}}", "template: strTemplate:2: function \"foo\" not defined"},
      {"{{}}", "template: strTemplate:1: missing value for command"},
      {"{{.a.}}", "template: strTemplate:1: unexpected \".a.\" in operand"},
  };
  for (const auto& c : cases) {
    // Empty data is enough, as these texts fail in Parse before a lookup.
    auto got = tmpl::Execute("strTemplate", c.text, {});
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}
