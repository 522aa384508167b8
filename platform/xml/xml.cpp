/*
 * Holds XML as a tree of tokens and writes it back as text. An Element owns its children in
 * document order, as tokens that are text, comments, instructions or further elements, and each
 * child element points back to its parent through parent_. Insertion, removal and copying maintain
 * that pointer, so changes to children should go through those methods. Document keeps the
 * top-level tokens, one of which is the root. Writing recurses between WriteToken and WriteElem,
 * with Escape applied to text and attribute values.
 */
#include "platform/xml/xml.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace xml {
namespace {

// Splits at the first colon, so "a:b" gives "a" and "b". Names such as "b", ":b" and "a:" come
// back whole with an empty prefix.
std::pair<std::string, std::string> SplitName(std::string_view name) {
  auto colon = name.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == name.size()) return {"", std::string(name)};
  return {std::string(name.substr(0, colon)), std::string(name.substr(colon + 1))};
}

// Copies a child element deeply, through Element::Copy. The copied element has no parent yet; the
// caller sets it.
Token CopyToken(const Token& t) {
  Token c;
  c.kind = t.kind;
  c.text = t.text;
  c.target = t.target;
  if (t.element) c.element = t.element->Copy();
  return c;
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when it is not valid UTF-8.
size_t DecodeUTF8(std::string_view s, size_t i, uint32_t& cp) {
  // The cast to unsigned matters: a plain char may be negative, which would spoil the comparison
  // with 0x80. The caller must pass i below s.size().
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xe0) == 0xc0) {
    n = 2;
    cp = c & 0x1f;
  } else if ((c & 0xf0) == 0xe0) {
    n = 3;
    cp = c & 0x0f;
  } else if ((c & 0xf8) == 0xf0) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the string is invalid; checking here keeps the loop below
  // within the string.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; k++) {
    if ((b(i + k) & 0xc0) != 0x80) return 0;
    cp = cp << 6 | (b(i + k) & 0x3f);
  }
  // The smallest code point that needs each length, indexed by n, rules out overlong forms: C0 AF
  // decodes to 0x2F, which is below 0x80 for two bytes. The same test refuses surrogates and
  // values past 0x10FFFF.
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return n;
}

bool IsXMLChar(uint32_t c) {
  return c == 0x9 || c == 0xa || c == 0xd || (c >= 0x20 && c <= 0xd7ff) || (c >= 0xe000 && c <= 0xfffd) ||
         (c >= 0x10000 && c <= 0x10ffff);
}

// Escapes text (attr=false) or an attribute value; characters that XML cannot carry and
// bytes that are not UTF-8 become U+FFFD.
void Escape(std::string& out, std::string_view s, bool attr) {
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    size_t n = DecodeUTF8(s, i, cp);
    if (n == 0 || !IsXMLChar(cp)) {
      out += "\xEF\xBF\xBD";
      // Invalid input advances by one byte, so the cut-off sequence E2 82 gives two replacements.
      // A well-formed but forbidden character, such as U+FFFE, is skipped whole and gives one.
      i += n ? n : 1;
      continue;
    }
    if (n > 1) {
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    char c = s[i++];
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        if (attr)
          out += '>';
        else
          out += "&gt;";
        break;
      case '"':
        if (attr)
          out += "&quot;";
        else
          out += '"';
        break;
      case '\t':
        // A parser turns a literal tab or newline in an attribute value into a space, so both are
        // written as references there. In text they survive as they are.
        if (attr)
          out += "&#x9;";
        else
          out += '\t';
        break;
      case '\n':
        if (attr)
          out += "&#xA;";
        else
          out += '\n';
        break;
      case '\r':
        // Escaped in text as well, because a parser reads a literal carriage return as a line end
        // and would hand back a newline.
        out += "&#xD;";
        break;
      default:
        out += c;
    }
  }
}

void WriteToken(std::string& out, const Token& t, const WriteSettings& s);

void WriteElem(std::string& out, const Element& e, const WriteSettings& s) {
  out += '<';
  out += e.FullTag();
  for (const Attr& a : e.attrs) {
    out += ' ';
    out += a.FullKey();
    out += "=\"";
    Escape(out, a.value, true);
    out += '"';
  }
  // The test is for tokens, not content: an element holding one empty text token is written as
  // <a></a> even without canonical_end_tags.
  if (e.Children().empty() && !s.canonical_end_tags) {
    out += "/>";
    return;
  }
  out += '>';
  for (const Token& t : e.Children()) WriteToken(out, t, s);
  out += "</";
  out += e.FullTag();
  out += '>';
}

void WriteToken(std::string& out, const Token& t, const WriteSettings& s) {
  // Of the token kinds, character data alone is escaped here; comments, instructions and
  // directives go out exactly as stored.
  switch (t.kind) {
    case Token::kElement:
      WriteElem(out, *t.element, s);
      break;
    case Token::kCharData:
      Escape(out, t.text, false);
      break;
    case Token::kComment:
      out += "<!--";
      out += t.text;
      out += "-->";
      break;
    case Token::kProcInst:
      out += "<?";
      out += t.target;
      if (!t.text.empty()) {
        out += ' ';
        out += t.text;
      }
      out += "?>";
      break;
    case Token::kDirective:
      out += "<!";
      out += t.text;
      out += '>';
      break;
  }
}

bool Matches(const Attr& a, std::string_view name) {
  auto [space, key] = SplitName(name);
  // A name without a prefix matches the key under any prefix, so "id" finds both id and p:id,
  // while "p:id" finds just the latter.
  if (space.empty()) return a.key == key;
  return a.space == space && a.key == key;
}

}  // namespace

Element::Element(std::string_view name) { std::tie(space, tag) = SplitName(name); }
Element::~Element() = default;

std::unique_ptr<Element> Element::Copy() const {
  auto c = std::make_unique<Element>();
  c->space = space;
  c->tag = tag;
  c->attrs = attrs;
  c->children_.reserve(children_.size());
  for (const Token& t : children_) {
    c->children_.push_back(CopyToken(t));
    // The copied child must point at the new parent. The new element itself has no parent,
    // whatever the original had.
    if (c->children_.back().element) c->children_.back().element->parent_ = c.get();
  }
  return c;
}

// The pointers do not own the elements. They survive insertions beside them, as tokens hold
// elements by pointer, but not the element's removal.
std::vector<Element*> Element::ChildElements() const {
  std::vector<Element*> out;
  for (const Token& t : children_)
    if (t.kind == Token::kElement) out.push_back(t.element.get());
  return out;
}

Element* Element::AddChild(std::unique_ptr<Element> child) { return InsertChild(children_.size(), std::move(child)); }

// The index counts tokens, text and comments included, and a value past the end appends: 9 with
// three tokens inserts at 3. The child must not be null.
Element* Element::InsertChild(size_t index, std::unique_ptr<Element> child) {
  child->parent_ = this;
  Token t;
  t.kind = Token::kElement;
  t.element = std::move(child);
  // Taken before the token is moved into the vector, after which t.element is empty.
  Element* e = t.element.get();
  children_.insert(children_.begin() + static_cast<ptrdiff_t>(std::min(index, children_.size())), std::move(t));
  return e;
}

// Detaches a direct child and gives its ownership to the caller, or returns null when child is not
// one. Text on either side remains as two tokens.
std::unique_ptr<Element> Element::RemoveChild(const Element* child) {
  int i = ChildIndex(child);
  if (i < 0) return nullptr;
  // The element is moved out first, because erasing the token would destroy it.
  auto e = std::move(children_[static_cast<size_t>(i)].element);
  children_.erase(children_.begin() + i);
  e->parent_ = nullptr;
  return e;
}

int Element::ChildIndex(const Element* child) const {
  // Tokens that are not elements hold a null pointer, so without the check on child a search for
  // null would match the first of them.
  for (size_t i = 0; i < children_.size(); i++)
    if (children_[i].element.get() == child && child) return static_cast<int>(i);
  return -1;
}

Element* Element::CreateElement(std::string_view name) { return AddChild(std::make_unique<Element>(name)); }

void Element::AddText(std::string_view text) {
  // Appending to trailing text keeps one run in one token: "a" then "b" gives "ab". A comment or
  // element in between starts a new token.
  if (!children_.empty() && children_.back().kind == Token::kCharData) {
    children_.back().text += text;
    return;
  }
  Token t;
  t.kind = Token::kCharData;
  t.text = std::string(text);
  children_.push_back(std::move(t));
}

void Element::AddComment(std::string_view text) {
  Token t;
  t.kind = Token::kComment;
  t.text = std::string(text);
  children_.push_back(std::move(t));
}

void Element::AddProcInst(std::string_view target, std::string_view inst) {
  Token t;
  t.kind = Token::kProcInst;
  t.target = std::string(target);
  t.text = std::string(inst);
  children_.push_back(std::move(t));
}

// Drops the element's own text wherever it stands and puts the new text first, keeping other
// children: a<b/>c set to "x" becomes x<b/>. An empty text still leaves a token.
void Element::SetText(std::string_view text) {
  std::erase_if(children_, [](const Token& t) { return t.kind == Token::kCharData; });
  Token t;
  t.kind = Token::kCharData;
  t.text = std::string(text);
  children_.insert(children_.begin(), std::move(t));
}

// Joins the direct text and skips that of child elements, so a<b>x</b>c gives "ac".
std::string Element::Text() const {
  std::string out;
  for (const Token& t : children_)
    if (t.kind == Token::kCharData) out += t.text;
  return out;
}

// Unlike SelectAttr, this compares the prefix exactly: creating "id" beside an existing p:id adds
// a second attribute. The returned reference holds until attrs next changes.
Attr& Element::CreateAttr(std::string_view name, std::string_view value) {
  auto [sp, key] = SplitName(name);
  for (Attr& a : attrs)
    if (a.space == sp && a.key == key) {
      a.value = std::string(value);
      return a;
    }
  attrs.push_back(Attr{sp, key, std::string(value)});
  return attrs.back();
}

const Attr* Element::SelectAttr(std::string_view name) const {
  for (const Attr& a : attrs)
    if (Matches(a, name)) return &a;
  return nullptr;
}

std::string Element::SelectAttrValue(std::string_view name, std::string_view dflt) const {
  const Attr* a = SelectAttr(name);
  // The default stands in for a missing attribute, not for one that is present with an empty
  // value.
  return a ? a->value : std::string(dflt);
}

// Removes the first match in order and stops; a further match, such as p:id after id, stays.
bool Element::RemoveAttr(std::string_view name) {
  for (auto it = attrs.begin(); it != attrs.end(); ++it)
    if (Matches(*it, name)) {
      attrs.erase(it);
      return true;
    }
  return false;
}

Element* Document::Root() const {
  for (const Token& t : tokens_)
    if (t.kind == Token::kElement) return t.element.get();
  return nullptr;
}

// Replaces an existing root in its place, so comments around it keep their order, and destroys the
// old one; without a root the element is appended. The root must not be null.
void Document::SetRoot(std::unique_ptr<Element> root) {
  root->parent_ = nullptr;
  for (Token& t : tokens_)
    if (t.kind == Token::kElement) {
      t.element = std::move(root);
      return;
    }
  Token t;
  t.kind = Token::kElement;
  t.element = std::move(root);
  tokens_.push_back(std::move(t));
}

std::unique_ptr<Element> Document::TakeRoot() {
  for (auto it = tokens_.begin(); it != tokens_.end(); ++it)
    if (it->kind == Token::kElement) {
      auto e = std::move(it->element);
      // The token goes along with the element, so a later SetRoot appends at the end instead of
      // reusing the old position.
      tokens_.erase(it);
      return e;
    }
  return nullptr;
}

std::string Write(const Document& doc, const WriteSettings& s) {
  std::string out;
  if (s.xml_declaration) out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  for (const Token& t : doc.Tokens()) WriteToken(out, t, s);
  return out;
}

// Differs from Escape: both quote characters, tabs and newlines become references here, so a"b
// gives a&#34;b, and bytes are copied without a UTF-8 check.
std::string EscapeText(std::string_view s) {
  static constexpr std::pair<char, std::string_view> kRefs[] = {
      {'&', "&amp;"}, {'<', "&lt;"},   {'>', "&gt;"},   {'"', "&#34;"},
      {'\'', "&#39;"}, {'\t', "&#x9;"}, {'\n', "&#xA;"}, {'\r', "&#xD;"},
  };
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto* ref = std::find_if(std::begin(kRefs), std::end(kRefs), [ch](const auto& r) { return r.first == ch; });
    if (ref == std::end(kRefs))
      out += ch;
    else
      out += ref->second;
  }
  return out;
}

// Writes the element alone, without a declaration whatever the settings say. Namespace
// declarations made on its ancestors are not added.
std::string WriteElement(const Element& e, const WriteSettings& s) {
  std::string out;
  WriteElem(out, e, s);
  return out;
}

}  // namespace xml
