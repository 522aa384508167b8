/*
 * Tracks which namespace each prefix stands for while walking an XML tree. That knowledge serves
 * to find elements by namespace and tag, to cut an element out together with its declarations, and
 * to rewrite a tree into exclusive canonical form. Scopes grow by copying: a step down the tree
 * derives a new NSContext from the parent's, so sibling branches can't disturb each other. The
 * find functions lay a name test over the plain walks, and a handler ends such a search early by
 * returning ErrTraversalStopped.
 */
#include "local-tarvocloud/lib/xmldsig/etreeutils/etreeutils.h"

#include <algorithm>
#include <set>
#include <sstream>

namespace local_tarvocloud::lib::xmldsig::etreeutils {

const core::Error ErrReservedNSDeclaration = core::errors::New("disallowed declaration of reserved namespace");
const core::Error ErrBadDefaultNSDeclaration = core::errors::New("invalid default namespace declaration");
const core::Error ErrTraversalStopped = core::errors::New("traversal halted");

// Fills the map directly as a friend, because SubContext refuses a binding for xmlns.
const NSContext& BaseNSContext() {
  static const NSContext base = [] {
    NSContext c;
    c.prefixes_[""] = std::string(kXMLNamespace);
    c.prefixes_["xml"] = std::string(kXMLNamespace);
    c.prefixes_["xmlns"] = std::string(kXMLNSNamespace);
    return c;
  }();
  return base;
}

bool IsNSDeclaration(const xml::Attr& a) { return a.space == "xmlns" || (a.space.empty() && a.key == "xmlns"); }

// Works on a copy, so a refused declaration leaves this scope as it was. Applying the same element
// twice gives the same scope, which matters because some callers pass an element's own scope where
// its parent's would do.
core::Result<NSContext> NSContext::SubContext(const xml::Element& e) const {
  NSContext c = *this;
  for (const xml::Attr& a : e.attrs) {
    if (a.space == "xmlns") {
      // The xml prefix may be redeclared only with its fixed namespace, and xmlns not at all.
      if ((a.key == "xml" && a.value != kXMLNamespace) || a.key == "xmlns") return ErrReservedNSDeclaration;
      c.prefixes_[a.key] = a.value;
    } else if (a.space.empty() && a.key == "xmlns") {
      if (a.value == kXMLNSNamespace) return ErrBadDefaultNSDeclaration;
      c.prefixes_[""] = a.value;
    }
  }
  return c;
}

core::Result<std::string> NSContext::LookupPrefix(std::string_view prefix) const {
  auto it = prefixes_.find(std::string(prefix));
  if (it == prefixes_.end()) return core::MakeError<ErrUndeclaredNSPrefix>(std::string(prefix));
  return it->second;
}

xml::Attr NSContext::declare(const std::string& prefix, const std::string& ns) {
  prefixes_[prefix] = ns;
  if (prefix.empty()) return xml::Attr{"", "xmlns", ns};
  return xml::Attr{"xmlns", prefix, ns};
}

// Visits el before its children and stops at the first error; ErrTraversalStopped reaches the
// caller unchanged. The scope is taken before the handler runs, so declarations the handler alters
// on el don't change the scope its children get.
core::Error NSTraverse(const NSContext& ctx, xml::Element& el, const NSIterHandler& handle) {
  auto sub = ctx.SubContext(el);
  if (!sub.ok()) return sub.error();
  TC_CHECK(handle(*sub, el));
  // The children as the handler left them.
  for (xml::Element* child : el.ChildElements()) TC_CHECK(NSTraverse(*sub, *child, handle));
  return nullptr;
}

// Replaces el's own declarations with the merged scope, so a prefix appears once with its
// innermost binding. If the surroundings declare a and el declares b, the copy declares both.
// Elements below the copy's top are left as they are.
core::Result<std::unique_ptr<xml::Element>> NSDetatch(const NSContext& ctx, const xml::Element& el) {
  auto scope = TC_TRY(ctx.SubContext(el));
  auto copy = el.Copy();
  std::vector<xml::Attr> attrs;
  for (const xml::Attr& a : el.attrs)
    if (!IsNSDeclaration(a)) attrs.push_back(a);
  for (const auto& [prefix, ns] : scope.Prefixes()) {
    // These two prefixes are bound by definition and need no declaration.
    if (prefix == "xmlns" || prefix == "xml") continue;
    if (prefix.empty()) {
      if (ns == kXMLNamespace) continue;
      attrs.push_back(xml::Attr{"", "xmlns", ns});
    } else {
      attrs.push_back(xml::Attr{"xmlns", prefix, ns});
    }
  }
  SortAttrs(attrs);
  copy->attrs = std::move(attrs);
  return copy;
}

core::Result<std::string> ElementNamespace(const NSContext& scope, const xml::Element& el) {
  return scope.LookupPrefix(el.space);
}

namespace {
// Only the find functions pass their result through here; NSTraverse and NSIterateChildren hand
// the stop marker back as an error.
core::Error Found(core::Error err) { return err == ErrTraversalStopped ? core::Error() : err; }
}  // namespace

core::Error NSFindIterateCtx(const NSContext& ctx, xml::Element& el, std::string_view ns, std::string_view tag,
                             const NSIterHandler& handle) {
  return Found(NSTraverse(ctx, el, [&](const NSContext& c, xml::Element& e) -> core::Error {
    // c is already the element's own scope.
    auto cns = TC_TRY(c.LookupPrefix(e.space));
    if (cns == ns && e.tag == tag) return handle(c, e);
    return nullptr;
  }));
}

core::Error NSFindIterate(xml::Element& el, std::string_view ns, std::string_view tag, const NSIterHandler& handle) {
  return NSFindIterateCtx(BaseNSContext(), el, ns, tag, handle);
}

// The handler gets el's scope, without the child's own declarations.
core::Error NSIterateChildren(const NSContext& ctx, xml::Element& el, const NSIterHandler& handle) {
  auto scope = TC_TRY(ctx.SubContext(el));
  for (xml::Element* child : el.ChildElements()) TC_CHECK(handle(scope, *child));
  return nullptr;
}

core::Error NSFindChildrenIterateCtx(const NSContext& ctx, xml::Element& el, std::string_view ns, std::string_view tag,
                                     const NSIterHandler& handle) {
  return Found(NSIterateChildren(ctx, el, [&](const NSContext& c, xml::Element& child) -> core::Error {
    auto cscope = TC_TRY(c.SubContext(child));
    auto cns = TC_TRY(cscope.LookupPrefix(child.space));
    // The test needs cscope, since a child may declare its own prefix on itself, but the handler
    // still gets the parent's scope. NSFindIterateCtx differs here: it passes the matched
    // element's own scope.
    if (cns == ns && child.tag == tag) return handle(c, child);
    return nullptr;
  }));
}

core::Result<xml::Element*> NSFindOneChildCtx(const NSContext& ctx, xml::Element& el, std::string_view ns,
                                              std::string_view tag) {
  xml::Element* found = nullptr;
  TC_CHECK(NSFindChildrenIterateCtx(ctx, el, ns, tag, [&](const NSContext&, xml::Element& c) {
    // The pointer stays owned by el, and stopping at once keeps a later match from replacing it.
    found = &c;
    return ErrTraversalStopped;
  }));
  return found;
}

core::Result<NSContext> NSBuildParentContext(const xml::Element& el) {
  std::vector<const xml::Element*> chain;
  for (const xml::Element* p = el.Parent(); p; p = p->Parent()) chain.push_back(p);
  NSContext ctx = BaseNSContext();
  // The chain was gathered nearest first, so it is applied backwards: an inner declaration must
  // override an outer one for the same prefix.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) ctx = TC_TRY(ctx.SubContext(**it));
  return ctx;
}

bool AttrLess(const xml::Attr& a, const xml::Attr& b) {
  auto is_default = [](const xml::Attr& x) { return x.space.empty() && x.key == "xmlns"; };
  // Testing b first makes two default declarations compare as equal, as std::sort requires of its
  // ordering. The attributes xmlns, xmlns:a, xmlns:b, id, ds:x are already in sorted order.
  if (is_default(b)) return false;
  if (is_default(a)) return true;
  if (a.space == "xmlns") return b.space == "xmlns" ? a.key < b.key : true;
  if (b.space == "xmlns") return false;
  if (a.space.empty()) return b.space.empty() ? a.key < b.key : true;
  if (b.space.empty()) return false;
  if (a.space == b.space) return a.key < b.key;
  return a.space < b.space;
}

void SortAttrs(std::vector<xml::Attr>& attrs) { std::sort(attrs.begin(), attrs.end(), AttrLess); }

namespace {

// scope_ctx holds what the source declared above el, written_ctx what the output has declared so
// far. The scope must be computed before the declarations are stripped from el, because children
// still resolve their prefixes through it.
core::Error ExcC14n(const NSContext& scope_ctx, const NSContext& written_ctx, xml::Element& el,
                    const std::set<std::string>& inclusive) {
  auto scope = TC_TRY(scope_ctx.SubContext(el));
  std::set<std::string> used{el.space};
  std::vector<xml::Attr> kept;
  for (xml::Attr& a : el.attrs) {
    if (a.space == "xmlns") {
      // A listed prefix counts as used where it is declared, even if no name there needs it.
      if (inclusive.count(a.key)) used.insert(a.key);
    } else if (a.space.empty() && a.key == "xmlns") {
      if (inclusive.count(std::string(kDefaultPrefix))) used.insert("");
    } else {
      if (!a.space.empty()) used.insert(a.space);
      kept.push_back(std::move(a));
    }
  }
  el.attrs = std::move(kept);
  NSContext written = written_ctx.Copy();
  auto scope_map = scope.Prefixes();
  auto written_map = written.Prefixes();
  for (const std::string& prefix : used) {
    auto w = written_map.find(prefix);
    auto s = scope_map.find(prefix);
    // Skips a binding that an output ancestor already wrote with the same value. If the root
    // declares ds but only a child uses it, the declaration moves to that child, and the child's
    // descendants don't repeat it.
    if (w != written_map.end() && s != scope_map.end() && w->second == s->second) continue;
    auto ns = TC_TRY(scope.LookupPrefix(prefix));
    el.attrs.push_back(written.declare(prefix, ns));
  }
  SortAttrs(el.attrs);
  for (xml::Element* child : el.ChildElements()) TC_CHECK(ExcC14n(scope, written, *child, inclusive));
  return nullptr;
}

}  // namespace

// Starts from the base scope, so el must itself carry the declarations in force around it, as
// NSDetatch leaves them; otherwise looking up an inherited prefix fails. The list is split at
// whitespace, and "#default" in it stands for the empty prefix. An error can leave the tree partly
// rewritten.
core::Error TransformExcC14n(xml::Element& el, std::string_view prefix_list) {
  std::set<std::string> inclusive;
  std::istringstream in{std::string(prefix_list)};
  for (std::string tok; in >> tok;) inclusive.insert(tok);
  return ExcC14n(BaseNSContext(), BaseNSContext(), el, inclusive);
}

}  // namespace local_tarvocloud::lib::xmldsig::etreeutils
