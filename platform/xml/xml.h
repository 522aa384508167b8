#pragma once
// An XML element tree that keeps what signatures digest: prefixes as written, attributes
// in document order (namespace declarations included), every text token (white space
// only ones too), comments and processing instructions.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.h"

namespace xml {

// An attribute; a namespace declaration is one with space "xmlns" (a prefix) or with
// no space and key "xmlns" (the default namespace).
struct Attr {
  std::string space;  // prefix, empty when none
  std::string key;    // local name
  std::string value;
  std::string FullKey() const { return space.empty() ? key : space + ":" + key; }
};

class Element;

struct Token {
  enum Kind { kElement, kCharData, kComment, kProcInst, kDirective };
  Kind kind = kCharData;
  std::string text;    // char data, comment, instruction or directive text
  std::string target;  // processing instruction target
  std::unique_ptr<Element> element;
};

class Element {
 public:
  Element() = default;
  // name is "prefix:local" or "local".
  explicit Element(std::string_view name);
  ~Element();
  Element(const Element&) = delete;
  Element& operator=(const Element&) = delete;

  std::string space;  // prefix, empty when none
  std::string tag;    // local name
  std::vector<Attr> attrs;

  std::string FullTag() const { return space.empty() ? tag : space + ":" + tag; }
  Element* Parent() const { return parent_; }
  const std::vector<Token>& Children() const { return children_; }

  // A deep copy without parent.
  std::unique_ptr<Element> Copy() const;
  std::vector<Element*> ChildElements() const;
  Element* AddChild(std::unique_ptr<Element> child);
  Element* InsertChild(size_t index, std::unique_ptr<Element> child);
  // Takes the child out of this element; null when it is not a child.
  std::unique_ptr<Element> RemoveChild(const Element* child);
  // Index of the child among all child tokens, or -1.
  int ChildIndex(const Element* child) const;
  Element* CreateElement(std::string_view name);
  void AddText(std::string_view text);
  void AddComment(std::string_view text);
  void AddProcInst(std::string_view target, std::string_view inst);
  // Replaces all char data children by one text (placed first).
  void SetText(std::string_view text);
  // The char data directly under this element, concatenated; comments do not split it.
  std::string Text() const;
  // Sets the attribute with that prefix and local name, adding it when absent.
  Attr& CreateAttr(std::string_view name, std::string_view value);
  // "p:local" matches that prefix and name; "local" matches the first attribute of that
  // local name whatever its prefix.
  const Attr* SelectAttr(std::string_view name) const;
  std::string SelectAttrValue(std::string_view name, std::string_view dflt = "") const;
  bool RemoveAttr(std::string_view name);

 private:
  friend class Document;
  Element* parent_ = nullptr;
  std::vector<Token> children_;
};

class Document {
 public:
  Document() = default;
  Document(Document&&) = default;
  Document& operator=(Document&&) = default;
  // The top element, null when there is none.
  Element* Root() const;
  void SetRoot(std::unique_ptr<Element> root);
  std::unique_ptr<Element> TakeRoot();
  std::vector<Token>& Tokens() { return tokens_; }
  const std::vector<Token>& Tokens() const { return tokens_; }

 private:
  std::vector<Token> tokens_;
};

struct ParseLimits {
  size_t max_bytes = 4 << 20;
  // Nesting beyond this is refused (the tree's walks recurse).
  int max_depth = 128;
  // Elements, attributes (namespace declarations included), texts, comments and
  // instructions the parse may make; counted as they are made, so a document of empty
  // elements is refused (ErrTooManyNodes) before its tree is whole.
  int64_t max_nodes = 100'000;
  // When set, gets how many the parse made (up to the refusal when it was refused).
  int64_t* nodes_made = nullptr;
};

// What Parse refuses a document with a DOCTYPE with; callers tell a refusal from text
// that is no XML at all by it.
extern const core::Error ErrDoctypeNotAllowed;  // "XML syntax error: DOCTYPE is not allowed"
// What Parse refuses a document with that would make more than max_nodes.
extern const core::Error ErrTooManyNodes;  // "XML document has too many nodes"

// Parses untrusted XML: a DOCTYPE (and so any DTD or entity declaration) is refused, no
// entity is expanded, nothing is fetched, and the size, nesting and node count are bounded.
core::Result<Document> Parse(std::string_view data, const ParseLimits& limits = {});

struct WriteSettings {
  bool canonical_end_tags = false;  // <a></a> instead of <a/>
  bool canonical_text = false;      // text escaped as canonical XML wants (&#xD;)
  bool canonical_attr_val = false;  // values escaped as canonical XML wants (&#x9; &#xA; &#xD;)
  bool xml_declaration = false;
};

std::string Write(const Document& doc, const WriteSettings& s = {});
std::string WriteElement(const Element& e, const WriteSettings& s = {});

// Text made safe as character data or a quoted attribute value in XML written by hand:
// & < > " ' and tab, line feed and carriage return as references (so a value keeps its
// line breaks); every other byte as it is.
std::string EscapeText(std::string_view s);

}  // namespace xml
