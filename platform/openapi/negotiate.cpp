/*
 * Parses media types, matches a body's type against declared ranges, and picks a reply type from
 * an "Accept" header. ParseMediaType is the base of the rest: header text and declared lists both
 * pass through it, so type and subtype are compared in lower case and parameters drop out of
 * matching. CheckMediaTypes is the entry before binding. It checks the body's type first and
 * chooses a reply type only if that raised no failure, since a request whose body has no
 * acceptable reply type falls back to the body's own type.
 */
#include "platform/openapi/negotiate.h"

#include <algorithm>

#include "platform/core/fmt.h"
#include "platform/core/strings.h"
#include "platform/openapi/errors.h"

namespace openapi {

namespace {

// Media types lose blanks and tabs only.
constexpr std::string_view kBlanks = " \t";

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u <= 32 || u >= 127 || std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

core::Result<MediaType> ParseMediaType(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t semi = s.find(';', start);
    parts.push_back(s.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
    // The piece before the first semicolon, or the whole text, is pushed before the loop can end,
    // so parts[0] exists even for empty input.
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  std::string_view base = core::strings::Trim(parts[0], kBlanks);
  size_t slash = base.find('/');
  if (slash == std::string_view::npos) return core::Errorf("mime: no media type");
  MediaType mt;
  mt.type = core::strings::ToLower(base.substr(0, slash));
  mt.subtype = core::strings::ToLower(base.substr(slash + 1));
  if (!IsToken(mt.type) || !IsToken(mt.subtype)) return core::Errorf("mime: expected token after slash");
  for (size_t i = 1; i < parts.size(); ++i) {
    std::string_view p = core::strings::Trim(parts[i], kBlanks);
    // An empty piece is skipped, so "text/plain;" and "text/plain;;q=1" still parse.
    if (p.empty()) continue;
    size_t eq = p.find('=');
    if (eq == std::string_view::npos) return core::Errorf("mime: invalid media parameter");
    std::string_view k = core::strings::Trim(p.substr(0, eq), kBlanks),
                     v = core::strings::Trim(p.substr(eq + 1), kBlanks);
    if (!IsToken(k)) return core::Errorf("mime: invalid media parameter");
    // The length test keeps a lone quote from counting as both the opening and the closing one.
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    // Of a repeated parameter the last value stays.
    mt.params[core::strings::ToLower(k)] = std::string(v);
  }
  return mt;
}

// A consumed entry that does not parse is skipped and admits nothing. An empty list gives false
// here; CheckMediaTypes tests for emptiness first, because there it means no restriction.
bool Admits(const std::vector<std::string>& consumes, const MediaType& mt) {
  for (const auto& c : consumes) {
    auto parsed = ParseMediaType(c);
    if (!parsed.ok()) continue;
    if (parsed->type == "*" && parsed->subtype == "*") return true;
    if (parsed->type == mt.type && (parsed->subtype == "*" || parsed->subtype == mt.subtype)) return true;
  }
  return false;
}

std::string NegotiateContentType(std::string_view accept, const std::vector<std::string>& offers) {
  if (offers.empty()) return "";
  if (core::strings::Trim(accept, kBlanks).empty()) return offers.front();
  struct Spec {
    std::string type, subtype;
    double q = 1;
  };
  std::vector<Spec> specs;
  for (std::string_view item : core::strings::Split(accept, ",")) {
    auto mt = ParseMediaType(item);
    if (!mt.ok()) continue;
    Spec s{mt->type, mt->subtype, 1};
    auto q = mt->params.find("q");
    // Parameter names come back in lower case, so "Q=0.5" is found too. Text that atof cannot read
    // as a number gives 0, which drops the range below.
    if (q != mt->params.end()) s.q = std::atof(q->second.c_str());
    specs.push_back(s);
  }
  std::string best;
  double best_q = -1;
  int best_spec = -1;  // 2 exact, 1 type/*, 0 */*
  for (const auto& offer : offers) {
    auto o = ParseMediaType(offer);
    if (!o.ok()) continue;
    for (const auto& s : specs) {
      int spec = -1;
      if (s.type == "*" && s.subtype == "*")
        spec = 0;
      else if (s.type == o->type && s.subtype == "*")
        spec = 1;
      else if (s.type == o->type && s.subtype == o->subtype)
        spec = 2;
      if (spec < 0 || s.q <= 0) continue;
      if (s.q > best_q || (s.q == best_q && spec > best_spec)) {
        best = offer;
        best_q = s.q;
        best_spec = spec;
      }
    }
  }
  return best;
}

core::Error CheckMediaTypes(const RequestShape& req, const std::vector<std::string>& consumes,
                            const std::vector<std::string>& produces, const std::vector<std::string>& readers,
                            std::string* reply_type) {
  std::vector<core::Error> errs;
  std::string body_type;
  if (req.has_body) {
    // A body without the header is judged as application/octet-stream, so an operation consuming
    // only JSON refuses it with 415.
    std::string_view ct = req.has_content_type ? req.content_type : "application/octet-stream";
    auto mt = ParseMediaType(ct);
    if (!mt.ok()) {
      errs.push_back(ParseError("Content-Type", "header", ct, mt.error()));
    } else if (!consumes.empty() && !Admits(consumes, *mt)) {
      errs.push_back(
          NewAPIError(415, core::Sprintf("unsupported media type %q, only %v are allowed", mt->Base(), consumes)));
    } else {
      body_type = mt->Base();
      bool found = std::any_of(readers.begin(), readers.end(), [&](const std::string& r) {
        auto p = ParseMediaType(r);
        return p.ok() && (p->Base() == body_type || (p->type == mt->type && p->subtype == "*") ||
                          (p->type == "*" && p->subtype == "*"));
      });
      if (!found) errs.push_back(NewAPIError(500, core::Sprintf("no consumer registered for %s", body_type)));
    }
  }
  if (errs.empty()) {
    std::string chosen =
        req.has_accept ? NegotiateContentType(req.accept, produces) : (produces.empty() ? "" : produces.front());
    // With no produced types declared, the empty choice stands and is no failure.
    if (chosen.empty() && !produces.empty()) {
      if (!req.has_body)
        errs.push_back(
            NewAPIError(406, core::Sprintf("unsupported media type requested, only %v are available", produces)));
      else
        chosen = body_type;
    }
    if (reply_type) *reply_type = chosen;
  }
  return CompositeOrNil(std::move(errs));
}

}  // namespace openapi
