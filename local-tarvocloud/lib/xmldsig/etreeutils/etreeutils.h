#pragma once
// Namespace bookkeeping over the XML element tree: scopes, walks, detaching and the
// exclusive canonical transform.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/result.h"
#include "platform/xml/xml.h"

namespace local_tarvocloud::lib::xmldsig::etreeutils {

inline constexpr std::string_view kXMLNamespace = "http://www.w3.org/XML/1998/namespace";
inline constexpr std::string_view kXMLNSNamespace = "http://www.w3.org/2000/xmlns/";
inline constexpr std::string_view kDefaultPrefix = "#default";

struct ErrUndeclaredNSPrefix : core::ErrorBase {
  std::string Prefix;
  explicit ErrUndeclaredNSPrefix(std::string p) : Prefix(std::move(p)) {}
  std::string Message() const override { return "undeclared namespace prefix: '" + Prefix + "'"; }
};

extern const core::Error ErrReservedNSDeclaration;
extern const core::Error ErrBadDefaultNSDeclaration;
extern const core::Error ErrTraversalStopped;

// A namespace scope; never changed once handed out (every derivation copies).
class NSContext {
 public:
  NSContext Copy() const { return *this; }
  // The scope inside e: this one with e's own declarations.
  core::Result<NSContext> SubContext(const xml::Element& e) const;
  std::map<std::string, std::string> Prefixes() const { return prefixes_; }
  core::Result<std::string> LookupPrefix(std::string_view prefix) const;
  // Binds prefix here (only on a fresh copy) and gives its declaration attribute.
  xml::Attr declare(const std::string& prefix, const std::string& ns);

 private:
  friend const NSContext& BaseNSContext();
  std::map<std::string, std::string> prefixes_;
};

// Binds "" and "xml" to the XML namespace and "xmlns" to the xmlns namespace; the empty
// prefix bound to the XML namespace stands for "no default namespace".
const NSContext& BaseNSContext();

using NSIterHandler = std::function<core::Error(const NSContext&, xml::Element&)>;

core::Error NSTraverse(const NSContext& ctx, xml::Element& el, const NSIterHandler& handle);
// A copy of el carrying every namespace declaration in force at its place.
core::Result<std::unique_ptr<xml::Element>> NSDetatch(const NSContext& ctx, const xml::Element& el);
core::Error NSFindIterate(xml::Element& el, std::string_view ns, std::string_view tag, const NSIterHandler& handle);
core::Error NSFindIterateCtx(const NSContext& ctx, xml::Element& el, std::string_view ns, std::string_view tag,
                             const NSIterHandler& handle);
core::Error NSIterateChildren(const NSContext& ctx, xml::Element& el, const NSIterHandler& handle);
core::Error NSFindChildrenIterateCtx(const NSContext& ctx, xml::Element& el, std::string_view ns, std::string_view tag,
                                     const NSIterHandler& handle);
// The first matching child, or null.
core::Result<xml::Element*> NSFindOneChildCtx(const NSContext& ctx, xml::Element& el, std::string_view ns,
                                              std::string_view tag);
// The scope that el's ancestors build, without el's own declarations.
core::Result<NSContext> NSBuildParentContext(const xml::Element& el);
// The namespace el's name resolves to inside its own scope ctx.
core::Result<std::string> ElementNamespace(const NSContext& scope, const xml::Element& el);

// The exclusive canonical transform, in place.
core::Error TransformExcC14n(xml::Element& el, std::string_view prefix_list);

// The canonical attribute order: default declaration, prefix declarations by prefix,
// unprefixed attributes by name, prefixed ones by prefix and then name.
bool AttrLess(const xml::Attr& a, const xml::Attr& b);
void SortAttrs(std::vector<xml::Attr>& attrs);

bool IsNSDeclaration(const xml::Attr& a);

}  // namespace local_tarvocloud::lib::xmldsig::etreeutils
