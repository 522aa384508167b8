/*
 * Parses XML with libxml2 under limits on bytes, nodes and depth, and converts the result into the
 * package's own Document. Parse replaces the parser's SAX callbacks with wrappers that count nodes
 * before the library's tree builder makes them and that stop at a DOCTYPE. The wrappers share one
 * State, reached through the parser context's _private pointer. When parsing has succeeded,
 * Convert and ConvertChildren walk the libxml2 tree in mutual recursion and copy it, after which
 * the library's tree is freed.
 */
#include <libxml/parser.h>
#include <libxml/tree.h>

#include "platform/core/fmt.h"
#include "platform/core/scope_exit.h"
#include "platform/core/strings.h"
#include "platform/xml/xml.h"

namespace xml {

const core::Error ErrDoctypeNotAllowed = core::errors::New("XML syntax error: DOCTYPE is not allowed");
const core::Error ErrTooManyNodes = core::errors::New("XML document has too many nodes");

namespace {

// Lives on Parse's stack for one parse. The two flags record why the parser was stopped, so that
// Parse can return the matching error.
struct State {
  bool doctype = false;
  bool too_many = false;
  int64_t nodes = 0;
  int64_t max_nodes = 0;
  // The tree builder's own handlers, called for what is within the count.
  xmlSAXHandler tree;
};

// libxml2 hands its callbacks the parser context as ctx by default, so the cast holds as long as
// Parse sets no other user data.
State& StateOf(void* ctx) { return *static_cast<State*>(static_cast<xmlParserCtxtPtr>(ctx)->_private); }

// Counts n more nodes; past the limit the parser stops, before it builds them.
bool Count(void* ctx, int64_t n) {
  State& st = StateOf(ctx);
  if (st.too_many) return false;
  // Comparing with the room left avoids overflow in nodes + n. With a maximum of 10 and 8 counted,
  // n = 3 exceeds the 2 left and stops with nodes still at 8, while n = 2 passes.
  if (n > st.max_nodes - st.nodes) {
    st.too_many = true;
    xmlStopParser(static_cast<xmlParserCtxtPtr>(ctx));
    return false;
  }
  st.nodes += n;
  return true;
}

void OnStartElement(void* ctx, const xmlChar* local, const xmlChar* prefix, const xmlChar* uri, int nb_ns,
                    const xmlChar** ns, int nb_attrs, int nb_defaulted, const xmlChar** attrs) {
  // An element is charged together with its namespace declarations and attributes: two
  // declarations and three attributes cost 6. The int64_t operand comes first so that the sum is
  // done in 64 bits.
  if (!Count(ctx, int64_t{1} + nb_ns + nb_attrs)) return;
  StateOf(ctx).tree.startElementNs(ctx, local, prefix, uri, nb_ns, ns, nb_attrs, nb_defaulted, attrs);
}

void OnEndElement(void* ctx, const xmlChar* local, const xmlChar* prefix, const xmlChar* uri) {
  // Past the limit the start handler has not opened the element, so passing its end on would close
  // an enclosing one instead.
  if (StateOf(ctx).too_many) return;
  StateOf(ctx).tree.endElementNs(ctx, local, prefix, uri);
}

// Text that follows text joins it: only text that opens a node counts.
void OnCharacters(void* ctx, const xmlChar* ch, int len) {
  auto* c = static_cast<xmlParserCtxtPtr>(ctx);
  // c->node is the element now open and last its newest child. The parser may report one run of
  // text in several calls: "x&amp;y" comes in parts but makes one node and is counted once.
  bool joins = c->node && c->node->last && c->node->last->type == XML_TEXT_NODE;
  if (!joins && !Count(ctx, 1)) return;
  StateOf(ctx).tree.characters(ctx, ch, len);
}

void OnWhitespace(void* ctx, const xmlChar* ch, int len) {
  auto* c = static_cast<xmlParserCtxtPtr>(ctx);
  // Blank text follows the same joining rule as in OnCharacters, or whitespace next to text would
  // be counted twice.
  bool joins = c->node && c->node->last && c->node->last->type == XML_TEXT_NODE;
  if (!joins && !Count(ctx, 1)) return;
  StateOf(ctx).tree.ignorableWhitespace(ctx, ch, len);
}

void OnComment(void* ctx, const xmlChar* text) {
  if (!Count(ctx, 1)) return;
  StateOf(ctx).tree.comment(ctx, text);
}

void OnProcInst(void* ctx, const xmlChar* target, const xmlChar* data) {
  if (!Count(ctx, 1)) return;
  StateOf(ctx).tree.processingInstruction(ctx, target, data);
}

void OnReference(void* ctx, const xmlChar* name) {
  // A reference is counted like other nodes even though ConvertChildren refuses any that reaches
  // the tree.
  if (!Count(ctx, 1)) return;
  StateOf(ctx).tree.reference(ctx, name);
}

// A DOCTYPE is where DTDs and entity declarations live: stop at its first sign, before
// any declaration inside it is read.
void OnInternalSubset(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
  // The event is not passed on to the tree builder, and the flag lets Parse tell this stop from a
  // syntax error.
  auto* c = static_cast<xmlParserCtxtPtr>(ctx);
  static_cast<State*>(c->_private)->doctype = true;
  xmlStopParser(c);
}

// libxml2 uses null for an absent string, such as the prefix of a default namespace; it becomes an
// empty string here.
std::string S(const xmlChar* s) { return s ? reinterpret_cast<const char*>(s) : ""; }

// Splits at the first colon: "a:b" gives "a" and "b", while "b", ":b" and "a:" stay whole. An
// unsplit name leaves prefix untouched, so callers pass one that is still empty.
void SplitInto(const std::string& name, std::string& prefix, std::string& local) {
  auto colon = name.find(':');
  // A colon at either end names no prefix; keep such a name whole so it writes back as read.
  if (colon == std::string::npos || colon == 0 || colon + 1 == name.size()) {
    local = name;
  } else {
    prefix = name.substr(0, colon);
    local = name.substr(colon + 1);
  }
}

core::Error Convert(xmlNodePtr n, Element& e, int depth, const ParseLimits& lim);

core::Error ConvertChildren(xmlNodePtr first, Element& e, int depth, const ParseLimits& lim) {
  for (xmlNodePtr c = first; c; c = c->next) {
    switch (c->type) {
      case XML_ELEMENT_NODE: {
        auto child = std::make_unique<Element>();
        // The child is filled before it is attached, so an error drops the half-built child and
        // never leaves it in the tree.
        TC_CHECK(Convert(c, *child, depth + 1, lim));
        e.AddChild(std::move(child));
        break;
      }
      case XML_TEXT_NODE:
      case XML_CDATA_SECTION_NODE:
        // AddText joins neighbouring text, so text and CDATA side by side end up in one token.
        e.AddText(S(c->content));
        break;
      case XML_COMMENT_NODE:
        e.AddComment(S(c->content));
        break;
      case XML_PI_NODE:
        e.AddProcInst(S(c->name), S(c->content));
        break;
      case XML_ENTITY_REF_NODE:
        return core::errors::New("XML syntax error: entity references are not allowed");
      default:
        return core::errors::New("XML syntax error: unsupported node");
    }
  }
  return nullptr;
}

core::Error Convert(xmlNodePtr n, Element& e, int depth, const ParseLimits& lim) {
  // The root has depth 1, so max_depth = 2 refuses <a><b><c/></b></a> at c. Checking on entry also
  // bounds the recursion.
  if (depth > lim.max_depth) return core::errors::New("XML syntax error: elements nested too deeply");
  if (n->ns) {
    e.space = S(n->ns->prefix);
    e.tag = S(n->name);
  } else {
    // An undeclared prefix stays part of the name; the namespace walks refuse it later.
    SplitInto(S(n->name), e.space, e.tag);
  }
  // libxml2 keeps namespace declarations apart from attributes, so they are turned back into
  // attributes here: xmlns:p="u" becomes space "xmlns", key "p". They come before the ordinary
  // attributes, wherever they stood in the source.
  for (xmlNsPtr ns = n->nsDef; ns; ns = ns->next) {
    if (ns->prefix)
      e.attrs.push_back(Attr{"xmlns", S(ns->prefix), S(ns->href)});
    else
      e.attrs.push_back(Attr{"", "xmlns", S(ns->href)});
  }
  for (xmlAttrPtr a = n->properties; a; a = a->next) {
    Attr at;
    if (a->ns) {
      at.space = S(a->ns->prefix);
      at.key = S(a->name);
    } else {
      SplitInto(S(a->name), at.space, at.key);
    }
    // The value hangs below the attribute as a list of nodes. An attribute without any gets an
    // empty value, and a node that is not text is an entity reference left unexpanded.
    for (xmlNodePtr v = a->children; v; v = v->next) {
      if (v->type != XML_TEXT_NODE) return core::errors::New("XML syntax error: entity references are not allowed");
      at.value += S(v->content);
    }
    e.attrs.push_back(std::move(at));
  }
  return ConvertChildren(n->children, e, depth, lim);
}

}  // namespace

core::Result<Document> Parse(std::string_view data, const ParseLimits& lim) {
  if (data.size() > lim.max_bytes)
    return core::Errorf("XML document larger than %d bytes", static_cast<int64_t>(lim.max_bytes));
  // The static initialiser runs xmlInitParser once per process, even when several threads make
  // their first call together.
  static const bool initialised = (xmlInitParser(), true);
  (void)initialised;
  xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
  if (!ctxt) return core::errors::New("XML parser unavailable");
  core::ScopeExit free_ctxt([&] { xmlFreeParserCtxt(ctxt); });
  State st;
  st.max_nodes = lim.max_nodes;
  ctxt->_private = &st;
  ctxt->sax->internalSubset = OnInternalSubset;
  // Every handler that makes a node counts it first; the tree builder's own ones do the rest.
  st.tree = *ctxt->sax;
  // The copy in st.tree must be taken before these assignments. Taken later it would hold the
  // wrappers, and each would call itself without end.
  ctxt->sax->startElementNs = OnStartElement;
  ctxt->sax->endElementNs = OnEndElement;
  // The optional wrappers are installed just where the builder has a handler, because they call it
  // without a null check.
  if (st.tree.characters) ctxt->sax->characters = OnCharacters;
  if (st.tree.ignorableWhitespace) ctxt->sax->ignorableWhitespace = OnWhitespace;
  if (st.tree.comment) ctxt->sax->comment = OnComment;
  if (st.tree.processingInstruction) ctxt->sax->processingInstruction = OnProcInst;
  if (st.tree.reference) ctxt->sax->reference = OnReference;
  // No network, no entity substitution, no DTD loading; CDATA becomes plain text.
  int opts = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA;
  xmlDocPtr doc = xmlCtxtReadMemory(ctxt, data.data(), static_cast<int>(data.size()), nullptr, nullptr, opts);
  core::ScopeExit free_doc([&] {
    if (doc) xmlFreeDoc(doc);
  });
  // Reported before the error returns, so the caller learns the count for refused documents too,
  // though not when the size check or the context allocation failed.
  if (lim.nodes_made) *lim.nodes_made = st.nodes;
  // The flags come first because a stopped parser also leaves the document malformed, and the
  // general syntax error would hide the real reason.
  if (st.doctype) return ErrDoctypeNotAllowed;
  if (st.too_many) return ErrTooManyNodes;
  if (!doc || !ctxt->wellFormed) {
    const xmlError* err = xmlCtxtGetLastError(ctxt);
    std::string msg(core::strings::TrimRight(err && err->message ? err->message : "malformed document", "\n "));
    return core::Errorf("XML syntax error on line %d: %s", err ? err->line : 0, msg);
  }
  Document out;
  for (xmlNodePtr c = doc->children; c; c = c->next) {
    Token t;
    switch (c->type) {
      case XML_ELEMENT_NODE: {
        auto e = std::make_unique<Element>();
        TC_CHECK(Convert(c, *e, 1, lim));
        // SetRoot stores the element's token itself, so the push at the end of the loop is
        // skipped. Comments and instructions keep their places before and after the root.
        out.SetRoot(std::move(e));
        continue;
      }
      case XML_COMMENT_NODE:
        t.kind = Token::kComment;
        t.text = S(c->content);
        break;
      case XML_PI_NODE:
        t.kind = Token::kProcInst;
        t.target = S(c->name);
        t.text = S(c->content);
        break;
      case XML_DTD_NODE:
        return ErrDoctypeNotAllowed;
      default:
        continue;
    }
    out.Tokens().push_back(std::move(t));
  }
  return out;
}

}  // namespace xml
