/*
 * Parses small templates and renders them against the tree built by Data, checking exact output,
 * refusals at parse time and failures while rendering. Data is rebuilt for each rendering, so no
 * case depends on another.
 */
#include "platform/template/html.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tmpl {
namespace {

using ::testing::HasSubstr;

// Holds at least one value of each kind, with texts that need escaping. The second entry of
// Domains has a nil Domain, so one loop body goes through both branches of its if.
Value Data() {
  using V = Value;
  return V::Record({
      {"Name", V::Text("<b>Ann</b> & 'co'")},
      {"Link", V::HTML(R"(<a href="https://x.test/d/1">Lobby</a>)")},
      {"URL", V::Text("https://x.test/a b?q=\"1\"")},
      {"Bad", V::Text("javascript:alert(1)")},
      {"Query", V::Text("a&b=c d")},
      {"New", V::Bool(true)},
      {"Old", V::Bool(false)},
      {"Count", V::Int(3)},
      {"Empty", V::List({})},
      {"None", V()},
      {"Domains",
       V::List({V::Record({{"Domain", V::Record({{"Name", V::Text("Lobby")}})}, {"IsRoleNew", V::Bool(true)}}),
                V::Record({{"Domain", V()}, {"IsRoleNew", V::Bool(false)}})})},
  });
}

// The same Name value is rendered as element text, in quotes and without quotes, where spaces
// become references as well. In the trim case the white space goes on both sides of the comment
// and before the count, which gives "ab3".
TEST(HTMLTemplate, RendersAndEscapesByContext) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"<p>{{.Name}}</p>", "<p>&lt;b&gt;Ann&lt;/b&gt; &amp; &#39;co&#39;</p>"},
      {"<p>{{.Link}}</p>", R"(<p><a href="https://x.test/d/1">Lobby</a></p>)"},
      {R"(<p title="{{.Link}}">)", R"(<p title="&lt;a href=&#34;https://x.test/d/1&#34;&gt;Lobby&lt;/a&gt;">)"},
      {R"(<a title='{{.Name}}'>)", R"(<a title='&lt;b&gt;Ann&lt;/b&gt; &amp; &#39;co&#39;'>)"},
      {R"(<a title={{.Name}}>)", "<a title=&#60;b&#62;Ann&#60;/b&#62;&#32;&#38;&#32;&#39;co&#39;>"},
      {R"(<a href="{{.URL}}">)", R"(<a href="https://x.test/a%20b?q=%221%22">)"},
      {R"(<a href="{{.Bad}}">)", R"(<a href="#ZgotmplZ">)"},
      {R"(<a HREF="https://x.test/?q={{.Query}}">)", R"(<a HREF="https://x.test/?q=a%26b%3Dc%20d">)"},
      {R"(<img src="cid:logo.png">{{.Count}})", R"(<img src="cid:logo.png">3)"},
      {"{{if .New}}new{{else}}old{{end}}/{{if .Old}}new{{else}}old{{end}}", "new/old"},
      {"{{if .Empty}}x{{else}}empty{{end}}{{if .None}}x{{end}}", "empty"},
      {"{{range .Domains}}[{{if .Domain}}{{.Domain.Name}}{{else}}-{{end}} {{.IsRoleNew}}]{{end}}",
       "[Lobby true][- false]"},
      {"{{range .Empty}}x{{else}}none{{end}}", "none"},
      {"a {{- /* c */ -}} b {{- .Count}}", "ab3"},
      {"<!-- {{/* fine */}} --><p>{{.}}</p>", "<!--  --><p></p>"},
      {"<script>var a = 1;</script><p>{{.Count}}</p>", "<script>var a = 1;</script><p>3</p>"},
  };
  for (const auto& c : cases) {
    auto t = HTMLTemplate::Parse("t.html", c.text);
    ASSERT_TRUE(t.ok()) << c.text << ": " << t.error().Message();
    std::string out;
    // The returned error tests false when rendering succeeded.
    ASSERT_FALSE(t->Execute(Data(), out)) << c.text;
    EXPECT_EQ(out, c.want) << c.text;
  }
}

TEST(HTMLEscapeString, EscapesWhatEndsTextOrAQuotedAttribute) {
  using namespace std::string_literals;
  // The s suffix keeps the NUL and what follows it; a plain literal would be cut there when turned
  // into a string_view.
  EXPECT_EQ(tmpl::HTMLEscapeString("<a href='x'>&\"\0é"s), "&lt;a href=&#39;x&#39;&gt;&amp;&#34;\xEF\xBF\xBDé");
  EXPECT_EQ(tmpl::HTMLEscapeString("plain text"), "plain text");
}

// These fail in Parse, before there is any data: first by the place an action stands in, then by a
// branch or loop that changes the context, the rest by syntax. The onclick text needs its own
// raw-string delimiter because it contains a parenthesis followed by a quote.
TEST(HTMLTemplate, RefusesUnsafePlacesAndBrokenText) {
  struct Case {
    std::string text, error_has;
  } cases[] = {
      {"<script>var n = {{.Name}};</script>", "where no value may go"},
      {"<style>p { color: {{.Name}} }</style>", "where no value may go"},
      {R"x(<a onclick="go({{.Name}})">)x", "where no value may go"},
      {"<!-- {{.Name}} -->", "where no value may go"},
      {"<a {{.Name}}=1>", "where no value may go"},
      {"{{if .New}}<a href=\"{{else}}x{{end}}", "different contexts"},
      {"{{range .Domains}}<a href=\"{{end}}", "changes the context"},
      {"{{if .New}}x", "unexpected EOF in if"},
      {"x{{end}}", "unexpected {{end}}"},
      {"{{printf .Name}}", "function \"printf\" not defined"},
      {"{{.a..b}}", "in operand"},
      {"{{.Name", "unclosed action"},
  };
  for (const auto& c : cases) {
    auto t = HTMLTemplate::Parse("t.html", c.text);
    ASSERT_FALSE(t.ok()) << c.text;
    EXPECT_THAT(t.error().Message(), HasSubstr(c.error_has)) << c.text;
  }
}

// These templates parse, since the parser knows nothing of the data. Rendering then fails on, in
// turn, a field the record lacks, a field of a text, a range over a text and a field of nil.
TEST(HTMLTemplate, MissingFieldsFailTheRendering) {
  for (std::string text : {"{{.Nope}}", "{{.Name.First}}", "{{range .Name}}x{{end}}", "{{.None.Name}}"}) {
    auto t = HTMLTemplate::Parse("t.html", text);
    ASSERT_TRUE(t.ok()) << text;
    std::string out;
    core::Error err = t->Execute(Data(), out);
    ASSERT_TRUE(err) << text;
    EXPECT_THAT(err.Message(), HasSubstr("template: t.html:")) << text;
  }
}

}  // namespace
}  // namespace tmpl
