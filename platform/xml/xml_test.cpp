/*
 * Checks the parser, the writer and the element tree against each other. Small documents are
 * compared token by token, larger ones are built by Repeat to press on the byte, depth and node
 * limits, and escaped or odd text is written and parsed again to see that it comes back unchanged.
 * Refusals with an error value of their own are told apart by that value, the others only by the
 * parse failing. The tests share no state, so each can run alone.
 */
#include "platform/xml/xml.h"

#include <gtest/gtest.h>

namespace xml {
namespace {

TEST(Parse, KeepsWhatSignaturesDigest) {
  auto doc =
      Parse("<?pi x?><a:r xmlns:a=\"urn:a\" b=\"1\" a:c=\"2\">\n  <x>t&amp;<![CDATA[<c>]]></x>\r\n<!--k--></a:r>");
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  Element* r = doc->Root();
  EXPECT_EQ(r->space, "a");
  EXPECT_EQ(r->tag, "r");
  ASSERT_EQ(r->attrs.size(), 3u);
  // The namespace declaration is an ordinary entry of attrs and holds slot 0, which is why a:c
  // sits at index 2.
  EXPECT_EQ(r->attrs[0].FullKey(), "xmlns:a");
  EXPECT_EQ(r->attrs[2].FullKey(), "a:c");
  // The tokens under r are the text before x, x itself, the line end after it and the comment.
  // White space counts, so dropping it would shift these indexes.
  ASSERT_EQ(r->Children().size(), 4u);
  EXPECT_EQ(r->Children()[0].text, "\n  ");  // white space only text is kept
  EXPECT_EQ(r->Children()[2].text, "\n");    // line ends normalised by the parser
  EXPECT_EQ(r->Children()[3].kind, Token::kComment);
  // The reference and the CDATA section both end up in one run of text: "t", "&" and "<c>" join to
  // "t&<c>".
  EXPECT_EQ(r->ChildElements()[0]->Text(), "t&<c>");
  EXPECT_EQ(doc->Tokens()[0].kind, Token::kProcInst);
  // The first write need not equal the input: the CDATA section comes back as escaped text, and
  // the \r\n as \n.
  EXPECT_EQ(Write(*doc), "<?pi x?><a:r xmlns:a=\"urn:a\" b=\"1\" a:c=\"2\">\n  <x>t&amp;&lt;c&gt;</x>\n<!--k--></a:r>");
}

TEST(Parse, RefusesUnsafeAndMalformedInput) {
  struct Case {
    const char* name;
    std::string xml;
  };
  // 200 levels go past the default max_depth of 128. The tags balance, so nothing but the nesting
  // gives a reason to refuse.
  std::string deep;
  for (int i = 0; i < 200; i++) deep += "<a>";
  for (int i = 0; i < 200; i++) deep += "</a>";
  Case cases[] = {
      {"entity bomb", "<!DOCTYPE r [<!ENTITY a \"aaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]><r>&b;</r>"},
      {"external entity", "<!DOCTYPE r [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><r>&x;</r>"},
      {"bare doctype", "<!DOCTYPE r><r/>"},
      {"undeclared entity", "<r>&x;</r>"},
      {"duplicate attribute", "<r a=\"1\" a=\"2\"/>"},
      {"unclosed", "<r><a></r>"},
      {"two roots", "<r/><s/>"},
      {"too deep", deep},
      {"empty", std::string()},
  };
  for (const auto& c : cases) EXPECT_FALSE(Parse(c.xml).ok()) << c.name;
  // These compare with ==, so the parser must hand out the very error. The last case puts an XML
  // declaration and a line end first, so the DOCTYPE must be noticed after other tokens too.
  for (const char* doctype : {"<!DOCTYPE r><r/>", "<!DOCTYPE r SYSTEM \"file:///etc/passwd\"><r/>",
                              "<?xml version=\"1.0\"?>\n<!DOCTYPE r [<!ENTITY x \"y\">]><r>&x;</r>"}) {
    auto got = Parse(doctype);
    ASSERT_FALSE(got.ok()) << doctype;
    EXPECT_EQ(got.error(), ErrDoctypeNotAllowed) << doctype << ": " << got.error().Message();
  }
  // 100 blanks and the 4 bytes of the element make 104 bytes, over the limit of 50.
  std::string big(100, ' ');
  big += "<r/>";
  EXPECT_FALSE(Parse(big, ParseLimits{.max_bytes = 50}).ok());
}

std::string Repeat(std::string_view piece, int n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (int i = 0; i < n; i++) out += piece;
  return out;
}

// A document of cheap pieces is refused when it would make more nodes than the limit, as
// they are made: the parse stops there, and says how far it got.
TEST(Parse, CountsTheNodesItMakesAndStopsAtTheLimit) {
  struct Case {
    const char* name;
    std::string xml;
    int64_t nodes;  // what a whole parse makes
  };
  // The root counts as a node. 2000 empty elements make 2001, 1999 attributes make 2000, and 1000
  // pairs of element and blank make 1 + 2 * 1000 = 2001.
  Case cases[] = {
      {"empty elements", "<r>" + Repeat("<a/>", 2000) + "</r>", 2001},
      {"attributes", "<r" + [] {
         // The names are numbered because a repeated attribute would be refused as a duplicate
         // before the limit mattered.
         std::string a;
         for (int i = 0; i < 1999; i++) a += " a" + std::to_string(i) + "=\"\"";
         return a;
       }() + "/>", 2000},
      {"namespace declarations", "<r" + [] {
         std::string a;
         for (int i = 0; i < 1999; i++) a += " xmlns:p" + std::to_string(i) + "=\"u\"";
         return a;
       }() + "/>", 2000},
      {"texts between elements", "<r>" + Repeat("<a/> ", 1000) + "</r>", 2001},
      {"comments", "<r>" + Repeat("<!---->", 2000) + "</r>", 2001},
      {"instructions", "<r>" + Repeat("<?p?>", 2000) + "</r>", 2001},
  };
  for (const auto& c : cases) {
    int64_t made = -1;
    ParseLimits whole;
    // The limit is inclusive: a document of exactly max_nodes nodes still parses, and one less
    // refuses it.
    whole.max_nodes = c.nodes;
    whole.nodes_made = &made;
    auto ok = Parse(c.xml, whole);
    EXPECT_TRUE(ok.ok()) << c.name << ": " << ok.error().Message();
    EXPECT_EQ(made, c.nodes) << c.name;

    ParseLimits tight;
    tight.max_nodes = c.nodes - 1;
    tight.nodes_made = &made;
    auto refused = Parse(c.xml, tight);
    ASSERT_FALSE(refused.ok()) << c.name;
    EXPECT_TRUE(core::errors::Is(refused.error(), ErrTooManyNodes)) << c.name << ": " << refused.error().Message();
    // made still holds c.nodes from the whole parse, so this also fails when a refused parse does
    // not update it.
    EXPECT_LE(made, c.nodes - 1) << c.name;
  }
}

// At the default limits a document of the largest size the parser takes, all empty elements,
// is refused after a tenth of what it would build; long texts cost one node however they
// arrive.
TEST(Parse, DefaultsBoundWhatTheLargestDocumentBuilds) {
  // 1048574 pieces of 4 bytes plus 7 for the root's tags make 4194303 bytes, one under the default
  // limit, so size cannot be the reason for the refusal.
  std::string bomb = "<r>" + Repeat("<a/>", (4 << 20) / 4 - 2) + "</r>";
  ASSERT_LE(bomb.size(), size_t{4} << 20);
  int64_t made = 0;
  ParseLimits lim;
  lim.nodes_made = &made;
  auto r = Parse(bomb, lim);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(core::errors::Is(r.error(), ErrTooManyNodes)) << r.error().Message();
  EXPECT_LE(made, ParseLimits{}.max_nodes);

  std::string text = "<r>" + Repeat("x&amp;<![CDATA[y]]>", 100'000) + "</r>";
  ParseLimits two;
  // One node for the root and one for the text: references and CDATA sections must not start new
  // text nodes. Each piece adds "x&y", 3 bytes, which gives the 300000 below.
  two.max_nodes = 2;
  two.nodes_made = &made;
  auto long_text = Parse(text, two);
  ASSERT_TRUE(long_text.ok()) << long_text.error().Message();
  EXPECT_EQ(made, 2);
  EXPECT_EQ(long_text->Root()->Text().size(), size_t{300'000});
}

TEST(Parse, UndeclaredPrefixIsKeptForTheWalksToRefuse) {
  auto doc = Parse("<p:r q:a=\"1\"/>");
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc->Root()->space, "p");
  EXPECT_EQ(doc->Root()->tag, "r");
  EXPECT_EQ(doc->Root()->attrs[0].space, "q");
}

TEST(Parse, WritesBackWhatItRead) {
  for (const char* text : {"<r :=\"x:\"></r>", "<r a:=\"1\" b=\"&#9;\"><c:/></r>", "<p:r xmlns:p=\"u\">\r\n</p:r>"}) {
    auto doc = Parse(text);
    // Whether these odd names parse is left open; only what is accepted must survive being
    // written.
    if (!doc.ok()) continue;
    std::string once = Write(*doc);
    auto again = Parse(once);
    ASSERT_TRUE(again.ok()) << text << " -> " << once;
    EXPECT_EQ(Write(*again), once);
  }
}

TEST(Write, CanonicalSwitchesAndEscapes) {
  Element e("x");
  EXPECT_EQ(WriteElement(e), "<x/>");
  EXPECT_EQ(WriteElement(e, {.canonical_end_tags = true}), "<x></x>");
  e.CreateAttr("v", "\t\"'<>&\n\r");
  e.AddText("a\r\n<>&\"'\t");
  // A control character that XML does not allow and a byte that is not valid UTF-8 are each
  // written as U+FFFD.
  e.AddText(std::string("\x01\xff", 2));
  EXPECT_EQ(WriteElement(e, {.canonical_end_tags = true}),
            "<x v=\"&#x9;&quot;'&lt;>&amp;&#xA;&#xD;\">a&#xD;\n&lt;&gt;&amp;\"'\t\xEF\xBF\xBD\xEF\xBF\xBD</x>");
}

TEST(Element, AttributesChildrenAndCopies) {
  Element r("r");
  r.CreateAttr("a:ID", "1");
  r.CreateAttr("ID", "2");
  // CreateAttr takes a bare name as one without prefix, so a:ID keeps its "1". SelectAttrValue
  // below takes the first ID of whatever prefix.
  r.CreateAttr("ID", "3");  // replaces, does not add
  EXPECT_EQ(r.attrs.size(), 2u);
  EXPECT_EQ(r.SelectAttrValue("ID"), "1");  // a bare name matches any prefix
  EXPECT_EQ(r.SelectAttrValue("b:ID", "none"), "none");
  Element* c = r.CreateElement("p:c");
  r.AddText(" ");
  r.AddComment("x");
  c->AddText("in");
  auto copy = r.Copy();
  EXPECT_EQ(copy->Parent(), nullptr);
  EXPECT_EQ(copy->ChildElements()[0]->Parent(), copy.get());
  EXPECT_EQ(WriteElement(*copy), WriteElement(r));
  // Ownership moves to taken, so c stays valid as long as taken lives.
  auto taken = r.RemoveChild(c);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->Parent(), nullptr);
  EXPECT_EQ(r.ChildElements().size(), 0u);
  EXPECT_EQ(copy->ChildElements().size(), 1u);
  // The first match, a:ID, is what goes; the unprefixed ID with "3" remains.
  EXPECT_TRUE(r.RemoveAttr("ID"));
  EXPECT_EQ(r.SelectAttrValue("ID"), "3");
}

TEST(EscapeText, ReadsBackAsTheSameTextAndValue) {
  struct Case {
    std::string in, out;
  };
  // The carriage return has to be a reference, since a raw \r\n is read as \n. A raw line feed or
  // tab in an attribute value would be read as a space.
  const Case cases[] = {
      {"plain", "plain"},
      {"a&b<c>d", "a&amp;b&lt;c&gt;d"},
      {"\"q\" 'a'", "&#34;q&#34; &#39;a&#39;"},
      {"l1\r\nl2\tx", "l1&#xD;&#xA;l2&#x9;x"},
      {"\xD0\xBF&\xE2\x82\xAC", "\xD0\xBF&amp;\xE2\x82\xAC"},  // UTF-8 passes as it is
      {"", ""},
  };
  for (const Case& c : cases) {
    std::string e = EscapeText(c.in);
    EXPECT_EQ(e, c.out) << c.in;
    // The parser gives back the very text, line breaks and all, in an element and an attribute.
    auto doc = Parse("<r a=\"" + e + "\">" + e + "</r>");
    ASSERT_TRUE(doc.ok()) << c.in << ": " << doc.error().Message();
    EXPECT_EQ(doc->Root()->Text(), c.in);
    EXPECT_EQ(doc->Root()->SelectAttrValue("a"), c.in);
  }
}

}  // namespace
}  // namespace xml
