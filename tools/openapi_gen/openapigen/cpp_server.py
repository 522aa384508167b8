"""C++ server side of a description: per operation the parameter record with its binder, the
handler interface, the success responders and the operation object; then the API object with
its handler slots and route table."""
import json

from . import cpp_models, cpp_server_full, names, schema

STATUS = {200: "OK", 201: "Created", 202: "Accepted", 204: "NoContent", 400: "BadRequest", 401: "Unauthorized",
          403: "Forbidden", 404: "NotFound", 405: "MethodNotAllowed", 406: "NotAcceptable", 409: "Conflict",
          413: "RequestEntityTooLarge", 415: "UnsupportedMediaType", 422: "UnprocessableEntity",
          429: "TooManyRequests", 500: "InternalServerError", 501: "NotImplemented", 503: "ServiceUnavailable"}


def status_name(code):
    return STATUS.get(code, "Status%d" % code)


def cstr(s):
    return json.dumps(s, ensure_ascii=False)


class ServerEmitter(cpp_server_full.Full):
    def __init__(self, doc, ops, namespace, include, models_ns, models_include, api_name, inline, config=None,
                 description_text=None):
        self.doc = doc
        # gen.json "server" with "apiObject": the full API object (checks, media codecs,
        # Validate, Serve, docs) and the embedded description texts.
        server = (config or {}).get("server") or {}
        self.cfg = server if server.get("apiObject") else None
        # "embedDescription": the description as written and flattened, for the start-up check.
        self.embed = bool(server.get("embedDescription"))
        self.description_text = description_text
        # "server": {"firstHeaders": ["Authorization"]}: headers bound from their first value,
        # the one the security check reads, instead of the last.
        self.first_headers = set(server.get("firstHeaders", []))
        # "server": {"streamedBodies": [operation ids]}: operations that read their body as it
        # comes (an upload stored as it arrives), which the HTTP server then does not read whole
        # first.
        self.streamed = set(server.get("streamedBodies", []))
        unknown_streamed = self.streamed - {o.id for o in ops}
        if unknown_streamed:
            raise SystemExit("gen.json: server.streamedBodies names no operation %s" % sorted(unknown_streamed))
        if self.cfg:
            required = set(self.cfg.get("requiredBodies", []))
            unknown = required - {o.id for o in ops}
            if unknown:
                raise SystemExit("gen.json: server.requiredBodies names no operation %s" % sorted(unknown))
            for op in ops:
                if op.id in required:
                    for p in op.params:
                        if p.loc == "body":
                            p.required = True
        # The API object finds each group's operations by id.
        ids = [op.id for op in ops]
        if len(set(ids)) != len(ids):
            raise SystemExit("the description names an operation id twice: %s" % sorted({i for i in ids if ids.count(i) > 1}))
        self.ops = ops
        self.ns = namespace
        self.include = include
        self.models_q = "::" + models_ns + "::"
        self.models_include = models_include
        self.api = api_name
        self.inline = inline  # records of the operations' own inline bodies
        self.me = cpp_models.Emitter(doc, namespace, include, only=set(inline), models_ns=models_ns)
        self.me.null_items_refused = set((self.cfg or {}).get("nullItemsRefused", []))
        if self.cfg:
            # An operation's inline records belong to its group's package.
            self.me.groups = {n: names.cpp_namespace(self.group_name(op)) for op in ops
                              for n in getattr(op, "inline_models", [])}

    docs = False
    # The raw description answers every method, not only GET and HEAD.
    spec_any_method = False
    # csv lists: no item left is a missing value; integer items are read before the count and
    # duplicate checks and named without their text.
    strict_lists = False
    # Lists answered as lists: an absent list payload is written as [], and a list of plain
    # values is held as one (not as pre-encoded JSON).
    empty_lists = False

    def use_empty_lists(self):
        self.empty_lists = True
        for op in self.ops:
            for r in op.responses:
                items = (r.schema or {}).get("items", {}) if (r.schema or {}).get("type") == "array" else None
                if r.kind == "any" and items is not None and items.get("type") in schema.PRIMITIVE:
                    r.kind, r.items = "values", schema.PRIMITIVE[items["type"]]

    def rec(self, name):
        return self.me.qual(name)

    def api_key_schemes(self):
        """(scheme, key name, place) of the description's API-key schemes, by scheme name."""
        defs = self.doc.spec.get("securityDefinitions", {})
        return [(n, d.get("name", ""), d.get("in", "header")) for n, d in sorted(defs.items())
                if d.get("type") == "apiKey"]

    @staticmethod
    def group_name(op):
        """A group's folder-like name: the tag's words in lower case joined by "_" ("Upload" -> upload)."""
        return "_".join(w.lower() for w in names.split_words(op.group)) or "operations"

    def gns(self, op):
        return names.cpp_namespace(self.group_name(op))

    @staticmethod
    def slot(op):
        return "%s%sHandler" % (names.go_name(op.group), op.go)

    def groups(self):
        out = {}
        for op in self.ops:
            out.setdefault(self.group_name(op), []).append(op)
        return out

    # ---- parameter types ----
    def param_type(self, p):
        if p.loc == "body":
            if p.body_kind == "stream":
                return "io::Reader*"  # owned by the request; null when absent
            if p.body_kind == "inline":
                return self.rec(p.body_type)
            if p.body_kind == "array" and p.body_items:
                return "std::optional<std::vector<%s>>" % p.body_items
            if p.body_kind == "array":
                return "std::vector<std::optional<%s>>" % self.rec(p.body_type)
            if p.body_kind == "any":
                # A free-form body: whatever JSON value the caller sent.
                return "std::optional<::json::Value>"
            if p.body_kind == "text":
                # One JSON text (or number) as the whole body.
                t = {"integer": "int64_t", "number": "double", "boolean": "bool"}.get(p.schema.get("type"), "std::string")
                return "std::optional<%s>" % t
            return "std::optional<%s>" % self.rec(p.body_type)
        base = {"integer": "int64_t", "string": "std::string", "boolean": "bool", "number": "double"}
        if p.type == "array":
            return "std::vector<%s>" % base[p.items.get("type", "string")]
        t = base[p.type]
        if p.type == "string" and p.format == "date-time":
            t = "::openapi::DateTime"
        if p.required:
            return t
        return "std::optional<%s>" % t

    def default_lit(self, p):
        d = p.default
        if isinstance(d, bool):
            return "true" if d else "false"
        if isinstance(d, str):
            return cstr(d)
        return repr(d)

    # ---- header ----
    def header(self):
        out = ["// Generated from the API description; do not edit.", "#pragma once", "#include <any>",
               "#include <functional>", "#include <memory>", "#include <optional>", "#include <string>",
               "#include <vector>", "", '#include "%s"' % self.models_include, '#include "platform/json/json.h"', '#include "platform/openapi/security.h"',
               '#include "platform/openapi/server.h"', "", "namespace %s {" % self.ns, "",
               "// What every operation of the API shares: formats, authenticators, authorizer, error writer.",
               "struct APIContext {",
               "  const ::openapi::Registry* formats = &::openapi::DefaultFormats();",
               "  std::map<std::string, ::openapi::Authenticator<std::any>> authenticators;",
               "  // Allows every principal when empty; a failure is answered 403.",
               "  std::function<core::Error(::openapi::ServerRequest&, const std::any&)> authorizer;",
               "  std::function<void(::openapi::ResponseSink&, ::openapi::ServerRequest&, const core::Error&)> serve_error;",
               "  // Media types with a body reader; an admitted type without one is answered 500.",
               "  std::vector<std::string> readers = ::openapi::DefaultReaders();",
               "  ::openapi::MediaRules media;",
               "  // Longest request bodies: JSON and other read bodies, byte streams (gen.json's",
               "  // bodyLimits may change them; 0: no limit).",
               "  int64_t max_body = int64_t{%d};" % cpp_server_full.DEFAULT_BODY_LIMITS["json"],
               "  int64_t max_stream_body = int64_t{%d};" % cpp_server_full.DEFAULT_BODY_LIMITS["stream"],
               "  // Longest read body of an operation that names no security: anyone may send it",
               "  // (gen.json's bodyLimits \"open\"; 0: as max_body).",
               "  int64_t max_open_body = 0;",
               "  int64_t OpenBodyLimit() const {",
               "    return max_open_body > 0 && (max_body <= 0 || max_open_body < max_body) ? max_open_body : max_body;",
               "  }",
               "  void ServeError(::openapi::ResponseSink& w, ::openapi::ServerRequest& r, const core::Error& e) const;",
               "};", ""]
        if self.cfg:
            # The API object's header names the handler types only; each group has a header of
            # its own with its records, parameters and responders.
            out = [l for l in out if l not in ('#include "%s"' % self.models_include, '#include "platform/json/json.h"')]
            for group, ops in sorted(self.groups().items()):
                out.append("namespace %s {" % names.cpp_namespace(group))
                out += ["class %sHandler;" % op.go for op in ops]
                out += ["}  // namespace %s" % names.cpp_namespace(group), ""]
            out += self.full_decl()
            out += ["}  // namespace %s" % self.ns, ""]
            return "\n".join(out)
        out += self.me.struct_lines()
        for group, ops in sorted(self.groups().items()):
            out.append("namespace %s {" % names.cpp_namespace(group))
            out.append("")
            for op in ops:
                out += self.op_decl(op)
            out.append("}  // namespace %s" % names.cpp_namespace(group))
            out.append("")
        if not self.cfg and self.embed:
            out += ["// The embedded description: as written, and flattened (every nested inline object a",
                    "// definition of its own).",
                    "extern const std::string_view DescriptionJSON;", "extern const std::string_view FlatDescriptionJSON;", ""]
        out += self.full_decl() if self.cfg else self.api_decl()
        out += ["}  // namespace %s" % self.ns, ""]
        return "\n".join(out)

    def handle_args(self, op, names_too=False):
        a = "%sParams params" % op.go
        if op.security:
            a += ", const std::any& principal"
        return a

    def op_decl(self, op):
        g = op.go
        L = ["// %s %s" % (op.method, op.path), "struct %sParams {" % g, "  ::openapi::ServerRequest* HTTPRequest = nullptr;"]
        for p in op.params:
            L.append("  %s %s;" % (self.param_type(p), p.go))
        L += ["  // Reads and checks every parameter; one composite of the failures in binding order.",
              "  core::Error BindRequest(::openapi::ServerRequest& r, const ::openapi::Route& route);", "};",
              "%sParams New%sParams();" % (g, g), "",
              "class %sHandler {" % g, " public:", "  virtual ~%sHandler() = default;" % g,
              "  virtual std::unique_ptr<::openapi::Responder> Handle(%s) = 0;" % self.handle_args(op), "};", "",
              "class %sHandlerFunc : public %sHandler {" % (g, g), " public:",
              "  using Fn = std::function<std::unique_ptr<::openapi::Responder>(%s)>;" % self.handle_args(op),
              "  explicit %sHandlerFunc(Fn fn) : fn_(std::move(fn)) {}" % g,
              "  std::unique_ptr<::openapi::Responder> Handle(%s) override {" % self.handle_args(op),
              "    return fn_(std::move(params)%s);" % (", principal" if op.security else ""), "  }", "", " private:",
              "  Fn fn_;", "};", ""]
        for r in op.responses:
            L += self.responder_decl(op, r)
        L += ["class %s {" % g, " public:",
              "  %s(const APIContext* context, std::shared_ptr<%sHandler> handler)" % (g, g),
              "      : context_(context), handler_(std::move(handler)) {}",
              "  void ServeHTTP(::openapi::ResponseSink& w, ::openapi::ServerRequest& r, const ::openapi::RouteMatch& m);",
              "  // Set once when the route is built: the consumed media types that have a reader, and the",
              "  // producers of the reply types.",
              "  void SetMedia(std::vector<std::string> readers, ::openapi::MediaCodecs producers) {",
              "    readers_ = std::move(readers);", "    producers_ = std::move(producers);", "  }",
              "", " private:", "  const APIContext* context_;", "  std::shared_ptr<%sHandler> handler_;" % g,
              "  std::optional<std::vector<std::string>> readers_;", "  ::openapi::MediaCodecs producers_;", "};", ""]
        return L

    def payload_type(self, r):
        if r.kind == "ref":
            return "std::optional<%s>" % self.rec(r.ref)
        if r.kind == "array":
            return "std::vector<std::optional<%s>>" % self.rec(r.ref)
        if r.kind == "values":
            return "std::optional<std::vector<%s>>" % r.items
        if r.kind == "any":
            return "std::optional<std::string>"  # pre-encoded JSON
        if r.kind == "file":
            return "::openapi::Stream"
        return None

    def responder_decl(self, op, r):
        n = op.go + status_name(r.code)
        pt = self.payload_type(r)
        L = ["class %s : public ::openapi::Responder {" % n, " public:"]
        for h in r.headers:
            L.append("  std::string %s;  // sent when not empty" % names.go_name(h))
        if pt:
            L += ["  %s Payload;" % pt,
                  "  %s& WithPayload(%s p) {" % (n, pt), "    Payload = std::move(p);", "    return *this;", "  }",
                  "  void SetPayload(%s p) { Payload = std::move(p); }" % pt]
        L += ["  void WriteResponse(::openapi::ResponseSink& w, std::string_view media_type) override;", "};",
              "inline std::unique_ptr<%s> New%s() { return std::make_unique<%s>(); }" % (n, n, n), ""]
        return L

    def api_decl(self):
        L = ["// The API object: a handler slot per operation (a 501 stub until bound), the shared",
             "// context, and the route table built by Init.", "class %s {" % self.api, " public:",
             "  explicit %s(std::string description);" % self.api, "  APIContext context;"]
        if self.api_key_schemes():
            L.append("  // A token check per API-key scheme (a 501 stub until bound), taken by Init.")
        for scheme, _, _ in self.api_key_schemes():
            L.append("  ::openapi::TokenCheck<std::any> %sAuth;" % scheme)
        for op in sorted(self.ops, key=lambda o: o.id):
            L.append("  std::shared_ptr<%s::%sHandler> %s;" % (self.gns(op), op.go, self.slot(op)))
        L += ["  // Builds the route table and the authenticators from the slots as they are now.", "  void Init();",
              "  // Routes one request (its path relative to the base path): 404 and 405 through the error",
              "  // writer; GET /swagger.json answers the description.",
              "  void ServeHTTP(::openapi::ResponseSink& w, ::openapi::ServerRequest& r);",
              "  const std::string& Description() const { return description_; }",
              "  using RouteHandler = std::function<void(::openapi::ResponseSink&, ::openapi::ServerRequest&, const ::openapi::RouteMatch&)>;",
              "  // Wraps the handler of one route (method in any case, \"\" read as \"/\") with the",
              "  // builder's result, building the route table first when it is empty; an unknown route is",
              "  // left alone.",
              "  void AddMiddlewareFor(std::string_view method, std::string_view path,",
              "                        const std::function<RouteHandler(RouteHandler)>& builder);",
              "  // \"missing registration: <names>\" when an authenticator or a handler slot is empty.",
              "  core::Error Validate() const;",
              "  // What the operation a method and a path (relative to the base path) route to makes of",
              "  // a request's body, from the route table Init built: its cap (the one the operation",
              "  // checks) and whether it reads the body as it comes (gen.json's server.streamedBodies).",
              "  // None when no route matches. Asked from the head alone, before the body is read.",
              "  ::openapi::BodyRule BodyRuleFor(std::string_view method, std::string_view path) const;", "", " private:",
              "  std::string description_;", "  ::openapi::Router router_;",
              "  // By route: which cap of the context its body has (0 open, 1 secured, 2 byte stream) and",
              "  // whether it streams.",
              "  std::vector<std::pair<int, bool>> body_rules_;",
              "  std::vector<std::pair<std::string, std::string>> keys_;  // method and path of each route",
              "  std::vector<RouteHandler> routes_;",
              "  // Each operation group's share of the constructor (its 501 stubs) and of Init (its",
              "  // operation objects by id), defined in the group's own source so that a group",
              "  // compiles alone."] + [
              l % g for g in self.group_parts()
              for l in ("  void Stub%sHandlers();", "  void Make%sRoutes(std::map<std::string, RouteHandler>& by_id);")] + [
              "};", ""]
        return L

    # ---- sources ----
    def prologue(self):
        return ["// Generated from the API description; do not edit.", '#include "%s"' % self.include, "",
                '#include "platform/core/panic.h"', '#include "platform/core/strings.h"', '#include "platform/openapi/anyvalue.h"', '#include "platform/openapi/binary.h"', '#include "platform/openapi/bind.h"',
                '#include "platform/openapi/errorbody.h"', '#include "platform/openapi/params.h"',
                '#include "platform/openapi/spec.h"',
                '#include "platform/openapi/validate.h"', "", "namespace %s {" % self.ns, ""]

    def source(self):
        """The shared part: the context, the operations' inline records and the API object."""
        out = self.prologue()
        out += ["void APIContext::ServeError(::openapi::ResponseSink& w, ::openapi::ServerRequest& r, const core::Error& e) const {",
                "  if (serve_error) return serve_error(w, r, e);",
                "  ::openapi::ServeError(w, r.Method(), e);", "}", ""]
        if self.cfg:
            # The groups' types stay in their own sources: this one names only the handler slots.
            out += self.full_source()
            out += ["}  // namespace %s" % self.ns, ""]
            return "\n".join(out)
        out += self.me.source_lines()
        out += self.me.json_lines()
        out += self.api_source()
        out += ["}  // namespace %s" % self.ns, ""]
        return "\n".join(out)

    def group_include(self, group):
        return self.include[:-len("operations.h")] + "operations_%s.h" % group

    def group_inline(self, ops):
        names_ = {n for op in ops for n in getattr(op, "inline_models", [])}
        return [m for m in self.doc.sorted_models() if m.name in names_ and m.name in self.me.only]

    def group_header(self, group, ops):
        recs = self.group_inline(ops)
        sub = {m.name for m in recs}
        out = ["// Generated from the API description; do not edit.", "#pragma once", "",
               '#include "%s"' % self.include, '#include "%s"' % self.models_include, '#include "platform/json/json.h"', "",
               "namespace %s {" % self.ns, ""]
        out += ["namespace %s {" % names.cpp_namespace(group), ""]
        out += self.me.struct_lines(sub)
        for op in ops:
            out += self.op_decl(op)
        out += ["}  // namespace %s" % names.cpp_namespace(group), "", "}  // namespace %s" % self.ns, ""]
        return "\n".join(out)

    def group_sources(self):
        """One source per operation group, so a large API compiles in parallel pieces."""
        files = {}
        for group, ops in sorted(self.groups().items()):
            out = self.prologue()
            if self.cfg:
                out[1] = '#include "%s"' % self.group_include(group)
                files["operations_%s.h" % group] = self.group_header(group, ops)
            out.append("namespace %s {" % names.cpp_namespace(group))
            out.append("")
            if self.cfg:
                recs = self.group_inline(ops)
                out += self.me.source_lines({m.name for m in recs})
                out += self.me.json_lines(recs)
            for op in ops:
                out += self.op_source(op)
            out.append("}  // namespace %s" % names.cpp_namespace(group))
            out.append("")
            if self.cfg:
                out += self.group_api_source(ops)
            else:
                out += self.group_routes(ops)
            out += ["}  // namespace %s" % self.ns, ""]
            files["operations_%s.cpp" % group] = "\n".join(out)
        if self.embed:
            files["embedded_spec.cpp"] = self.embedded_source()
        return files

    def group_routes(self, ops):
        """One group's share of the API object: its 501 stubs and its operation objects, made
        from the slots as they are when Init runs."""
        L = self.group_stubs(ops)
        L += ["void %s::Make%sRoutes(std::map<std::string, RouteHandler>& by_id) {" % (self.api, names.go_name(ops[0].group))]
        for op in sorted(ops, key=lambda o: o.id):
            L += ["  by_id[%s] = [op = std::make_shared<%s::%s>(&context, %s)](::openapi::ResponseSink& w, ::openapi::ServerRequest& r, const ::openapi::RouteMatch& m) {" % (
                cstr(op.id), self.gns(op), op.go, self.slot(op)),
                  "    op->ServeHTTP(w, r, m);", "  };"]
        return L + ["}", ""]

    def bind_param(self, op, p):
        n, loc = cstr(p.name), cstr(p.loc)
        L = ["  {"]
        if p.loc == "path":
            L.append("    const std::string raw = route.match.Param(%s);" % n)
            src = "&raw"
        elif p.loc == "query":
            L.append("    const auto values = r.Query(%s);" % n)
            L.append("    const std::string* rawp = ::openapi::LastValue(values);")
            src = "rawp"
        elif p.loc == "header":
            L.append("    const auto values = r.Header(%s);" % n)
            if p.name in self.first_headers:
                L.append("    const std::string* rawp = values.empty() ? nullptr : &values.front();")
            else:
                L.append("    const std::string* rawp = ::openapi::LastValue(values);")
            src = "rawp"
        else:
            return self.bind_body(op, p)
        if p.loc in ("query", "header"):
            if p.required:
                L.append("    if (%s == nullptr || %s->empty()) {" % (src, src))
                L.append("      res.push_back(::openapi::Required(%s, %s));" % (n, loc))
                L.append("    } else {")
            else:
                L.append("    if (%s != nullptr && !%s->empty()) {" % (src, src))
        else:
            L.append("    {")
        raw = "*" + src
        set_to = p.go
        if p.type == "integer":
            L.append("      auto v = ::openapi::ReadInt64(%s, %s, %s);" % (n, loc, raw))
            L.append("      if (!v.ok()) res.push_back(v.error());")
            checks = []
            if "minimum" in p.rules:
                checks.append("::openapi::Minimum(%s, %s, *v, int64_t{%d})" % (n, loc, p.rules["minimum"]))
            if "maximum" in p.rules:
                checks.append("::openapi::Maximum(%s, %s, *v, int64_t{%d})" % (n, loc, p.rules["maximum"]))
            for c in checks:
                L.append("      else if (auto e = %s) res.push_back(e);" % c)
            L.append("      else %s = *v;" % set_to)
        elif p.type == "string" and p.format == "date-time":
            L.append("      auto v = ::openapi::ReadDateTime(%s, %s, %s);" % (n, loc, raw))
            L.append("      if (!v.ok()) res.push_back(v.error());")
            L.append("      else %s = *v;" % set_to)
        elif p.type == "boolean":
            L.append("      auto v = ::openapi::ReadBool(%s, %s, %s);" % (n, loc, raw))
            L.append("      if (!v.ok()) res.push_back(v.error());")
            L.append("      else %s = *v;" % set_to)
        elif p.type == "array" and self.strict_lists:
            L += self.bind_strict_list(p, n, loc, raw, set_to)
        elif p.type == "array":
            L.append("      auto items = ::openapi::SplitCSV(%s);" % raw)
            L.append("      core::Error bad;")
            enum = (p.items or {}).get("enum")
            if enum:
                lit = ", ".join(cstr(v) for v in enum)
                L.append("      static const std::vector<std::string> allowed = {%s};" % lit)
                L.append("      for (size_t i = 0; i < items.size() && !bad; ++i)")
                L.append("        bad = ::openapi::Enum<std::string>(std::string(%s) + \".\" + std::to_string(i), %s, items[i], allowed);" % (n, loc))
            if p.rules.get("uniqueItems"):
                L.append("      if (!bad) bad = ::openapi::UniqueItems(%s, %s, items);" % (n, loc))
            if (p.items or {}).get("type") == "integer":
                # Integer items are read one by one; the first bad one names its index.
                L += ["      std::vector<int64_t> ints;",
                      "      for (size_t i = 0; i < items.size() && !bad; ++i) {",
                      "        auto v = ::openapi::ReadInt64(std::string(%s) + \".\" + std::to_string(i), %s, items[i]);" % (n, loc),
                      "        if (v.ok()) ints.push_back(*v);",
                      "        else bad = v.error();",
                      "      }",
                      "      if (bad) res.push_back(bad);",
                      "      else %s = std::move(ints);" % set_to]
            else:
                L.append("      if (bad) res.push_back(bad);")
                L.append("      else %s = std::move(items);" % set_to)
        else:
            checks = []
            if "minLength" in p.rules:
                checks.append("::openapi::MinLength(%s, %s, %s, %d)" % (n, loc, raw, p.rules["minLength"]))
            if "maxLength" in p.rules:
                checks.append("::openapi::MaxLength(%s, %s, %s, %d)" % (n, loc, raw, p.rules["maxLength"]))
            if "pattern" in p.rules:
                # Compiled once, before main runs: the pattern's own object.
                checks.append("::openapi::Pattern(%s, %s, %s, ::openapi::kPattern<%s>)" % (n, loc, raw, cstr(p.rules["pattern"])))
            if "enum" in p.rules:
                lit = ", ".join(cstr(v) for v in p.rules["enum"])
                checks.append("::openapi::Enum<std::string>(%s, %s, %s, {%s})" % (n, loc, raw, lit))
            if checks:
                L.append("      core::Error bad;")
                for c in checks:
                    L.append("      if (!bad) bad = %s;" % c)
                L.append("      if (bad) res.push_back(bad);")
                L.append("      else %s = %s;" % (set_to, raw))
            else:
                L.append("      %s = %s;" % (set_to, raw))
        L.append("    }")
        L.append("  }")
        return L

    def bind_strict_list(self, p, n, loc, raw, set_to):
        """A csv list whose items all dropped out is missing; integer items are read first
        (a bad one named by its index, its text not quoted), then the item count and the
        duplicates are checked on the values."""
        L = ["      auto items = ::openapi::SplitCSV(%s);" % raw, "      core::Error bad;",
             "      if (items.empty()) bad = ::openapi::Required(%s, %s);" % (n, loc)]
        integer = (p.items or {}).get("type") == "integer"
        enum = (p.items or {}).get("enum")
        if enum:
            lit = ", ".join(cstr(v) for v in enum)
            L.append("      static const std::vector<std::string> allowed = {%s};" % lit)
            L.append("      for (size_t i = 0; i < items.size() && !bad; ++i)")
            L.append("        bad = ::openapi::Enum<std::string>(std::string(%s) + \".\" + std::to_string(i), %s, items[i], allowed);" % (n, loc))
        values = "items"
        if integer:
            values = "ints"
            L += ["      std::vector<int64_t> ints;",
                  "      for (size_t i = 0; i < items.size() && !bad; ++i) {",
                  "        auto v = ::openapi::ReadInt64(\"\", \"\", items[i]);",
                  "        if (v.ok()) ints.push_back(*v);",
                  "        else bad = ::openapi::InvalidTypeOfItem(std::string(%s) + \".\" + std::to_string(i), %s, \"int64\");" % (n, loc),
                  "      }"]
        if "minItems" in p.rules:
            L.append("      if (!bad) bad = ::openapi::MinItems(%s, %s, %s.size(), %d);" % (n, loc, values, p.rules["minItems"]))
        if p.rules.get("uniqueItems"):
            L.append("      if (!bad) bad = ::openapi::UniqueItems(%s, %s, %s);" % (n, loc, values))
        L += ["      if (bad) res.push_back(bad);", "      else %s = std::move(%s);" % (set_to, values)]
        return L

    def bind_body(self, op, p):
        n = cstr(p.name)
        if p.body_kind == "stream":
            L = ["  if (r.HasBody()) {", "    %s = r.BodyStream();" % p.go]
            L.append("    if (%s == nullptr) res.push_back(::openapi::NewAPIError(500, \"the request offers no body stream\"));" % p.go)
            if p.required:
                L += ["  } else {", "    res.push_back(::openapi::Required(::openapi::BodyErrorName(%s), \"body\"));" % n]
            L.append("  }")
            return L
        req = "true" if p.required else "false"
        t = self.param_type(p)
        inner = t[len("std::optional<"):-1] if t.startswith("std::optional<") else t
        if p.body_kind == "array" and p.body_items:
            inner = "std::vector<%s>" % p.body_items
        L = ["  {", "    %s body{};" % inner, "    bool present = false;",
             "    if (auto e = ::openapi::ReadJSONBody(r, %s, %s, body, &present)) {" % (n, req),
             "      res.push_back(e);", "    } else if (present) {"]
        if p.body_kind == "text" and (p.schema or {}).get("enum"):
            # One JSON text of a list of values (null reads as the empty text, which fails).
            lit = ", ".join(cstr(v) for v in p.schema["enum"])
            L.append("      core::Error bad = ::openapi::Enum<std::string>(%s, \"body\", body, {%s});" % (cstr(p.name), lit))
        elif p.body_kind in ("text", "any") or (p.body_kind == "array" and p.body_items):
            # Plain values carry no record checks of their own.
            if p.body_kind == "array" and "minItems" in p.rules:
                L.append("      core::Error bad = ::openapi::Nested(%s, ::openapi::MinItems(\"\", \"body\", body.size(), %d));" % (n, p.rules["minItems"]))
            else:
                L.append("      core::Error bad;")
        elif p.body_kind == "array":
            if "minItems" in p.rules:
                L.append("      core::Error bad = ::openapi::Nested(%s, ::openapi::MinItems(\"\", \"body\", body.size(), %d));" % (n, p.rules["minItems"]))
            else:
                L.append("      core::Error bad;")
            if op.id in self.me.null_items_refused:
                # A null item is checked as an item without any key.
                L += ["      for (size_t i = 0; i < body.size() && !bad; ++i)",
                      "        bad = ::openapi::NestedItem(%s, i, body[i] ? body[i]->Validate(*route.formats) : %s{}.Validate(*route.formats));" % (
                          n, self.rec(p.body_type))]
            else:
                L += ["      for (size_t i = 0; i < body.size() && !bad; ++i)",
                      "        if (body[i]) bad = ::openapi::NestedItem(%s, i, body[i]->Validate(*route.formats));" % n]
        else:
            L.append("      core::Error bad = body.Validate(*route.formats);")
        L += ["      if (bad) res.push_back(bad);",
              "      // The body is kept only when nothing at all failed so far.",
              "      if (res.empty()) %s = std::move(body);" % p.go, "    }", "  }"]
        return L

    def body_kind(self, op):
        """Which cap of the context an operation's body has: 2 a byte stream, 1 a secured
        operation's, 0 one anyone may call (as CheckBodySize is called in op_source)."""
        if any(p.loc == "body" and p.body_kind == "stream" for p in op.params):
            return 2
        return 1 if op.security else 0

    def body_rule_source(self):
        return ["::openapi::BodyRule %s::BodyRuleFor(std::string_view method, std::string_view path) const {" % self.api,
                "  auto m = router_.Match(method, path, path);",
                "  if (!m.ok() || m->route < 0 || static_cast<size_t>(m->route) >= body_rules_.size()) return {};",
                "  const auto& [body, streams] = body_rules_[static_cast<size_t>(m->route)];",
                "  ::openapi::BodyRule rule;",
                "  rule.limit = body == 2 ? context.max_stream_body : body == 1 ? context.max_body : context.OpenBodyLimit();",
                "  rule.streams = streams;",
                "  return rule;", "}", ""]

    def op_source(self, op):
        g = op.go
        L = ["%sParams New%sParams() {" % (g, g), "  %sParams p;" % g]
        for p in op.params:
            if p.default is not None and p.loc == "query":
                L.append("  p.%s = %s;" % (p.go, self.default_lit(p)))
        L += ["  return p;", "}", "",
              "core::Error %sParams::BindRequest(::openapi::ServerRequest& r, const ::openapi::Route& route) {" % g,
              "  HTTPRequest = &r;", "  std::vector<core::Error> res;"]
        for p in op.params:
            L += self.bind_param(op, p)
        L += ["  (void)route;", "  return ::openapi::CompositeOrNil(std::move(res));", "}", ""]
        for r in op.responses:
            L += self.responder_source(op, r)
        consumes = ", ".join(cstr(c) for c in op.consumes) if op.declares_consumes else ""
        produces = ", ".join(cstr(c) for c in op.produces)
        L += ["void %s::ServeHTTP(::openapi::ResponseSink& w, ::openapi::ServerRequest& r, const ::openapi::RouteMatch& m) {" % g,
              "  %sParams params = New%sParams();" % (g, g)]
        if op.security:
            alts = ", ".join("context_->authenticators.at(%s)" % cstr(s) for s in op.security)
            L += ["  auto who = ::openapi::Authenticate<std::any>({%s}, r);" % alts,
                  "  if (!who.ok()) return context_->ServeError(w, r, who.error());",
                  "  std::any principal = std::move(*who);",
                  "  if (context_->authorizer) {",
                  "    if (auto e = context_->authorizer(r, principal))",
                  "      return context_->ServeError(w, r, ::openapi::NewAPIError(403, e.Message()));",
                  "  }"]
        L += ["  ::openapi::Route route{m, context_->formats, \"\"};",
              "  static const std::vector<std::string> consumes = {%s};" % consumes,
              "  static const std::vector<std::string> produces = {%s};" % produces,
              "  // An operation that names no body types has no reader for any.",
              "  static const std::vector<std::string> no_readers;",
              "  const auto& readers = consumes.empty() ? no_readers : readers_ ? *readers_ : context_->readers;",
              "  if (auto e = ::openapi::CheckRequest(r, consumes, produces, readers, &route.reply_type, context_->media))",
              "    return context_->ServeError(w, r, e);",
              "  if (!producers_.empty()) {",
              "    auto p = producers_.find(route.reply_type.empty() ? \"application/json\" : route.reply_type);",
              "    if (p != producers_.end() && p->second->Refusal()) return context_->ServeError(w, r, p->second->Refusal());",
              "  }",
              "  if (auto e = ::openapi::CheckBodySize(r, context_->%s)) return context_->ServeError(w, r, e);" % (
                  ("OpenBodyLimit()", "max_body", "max_stream_body")[self.body_kind(op)]),
              "  if (auto e = params.BindRequest(r, route)) return context_->ServeError(w, r, e);",
              "  auto responder = handler_->Handle(std::move(params)%s);" % (", principal" if op.security else ""),
              "  // A body that ran past the cap is refused here, whatever the handler made of its read error.",
              "  if (r.BodyOverLimit()) return context_->ServeError(w, r, ::openapi::BodyTooLarge());",
              "  w.SetHeader(\"Content-Type\", route.reply_type.empty() ? \"application/json\" : route.reply_type);",
              "  responder->WriteResponse(w, route.reply_type);", "}", ""]
        return L

    def responder_source(self, op, r):
        n = op.go + status_name(r.code)
        L = ["void %s::WriteResponse(::openapi::ResponseSink& w, std::string_view) {" % n]
        for h in r.headers:
            f = names.go_name(h)
            L.append("  if (!%s.empty()) w.SetHeader(%s, %s);" % (f, cstr(h), f))
        if r.kind == "file":
            L += ["  if (Payload.size >= 0) w.SetHeader(\"Content-Length\", std::to_string(Payload.size));",
                  "  w.WriteHeader(%d);" % r.code, "  if (!Payload.reader) return;",
                  "  auto e = ::openapi::SendStream(w, Payload);",
                  "  if (e) core::Panic(core::Sprintf(\"writing the reply failed: %v\", e.Message()));"]
        elif r.kind is None:
            L += ["  w.DelHeader(\"Content-Type\");", "  w.WriteHeader(%d);" % r.code]
        elif r.kind == "array":
            # An absent list is written as [].
            L += ["  w.WriteHeader(%d);" % r.code,
                  "  if (auto e = ::openapi::WriteJSONPayload(w, Payload)) core::Panic(e.Message());"]
        elif r.kind == "any" and self.cfg:
            # An untyped value is always written: null when unset.
            L += ["  w.WriteHeader(%d);" % r.code, "  (void)w.Write(Payload ? *Payload + \"\\n\" : std::string(\"null\\n\"));"]
        elif r.kind == "any":
            L += ["  w.WriteHeader(%d);" % r.code, "  if (Payload) (void)w.Write(*Payload + \"\\n\");"]
        elif r.kind == "values":
            # An absent list is written as [].
            L += ["  w.WriteHeader(%d);" % r.code,
                  "  auto e = Payload ? ::openapi::WriteJSONPayload(w, *Payload) : ::openapi::WriteJSONPayload(w, std::vector<%s>{});" % r.items,
                  "  if (e) core::Panic(e.Message());"]
        elif self.empty_lists and r.ref_is_array:
            L += ["  w.WriteHeader(%d);" % r.code,
                  "  auto e = Payload ? ::openapi::WriteJSONPayload(w, *Payload) : ::openapi::WriteJSONPayload(w, %s{});" % self.rec(r.ref),
                  "  if (e) core::Panic(e.Message());"]
        elif self.doc.models[r.ref].kind == "map":
            # An absent map is written as {}.
            L += ["  w.WriteHeader(%d);" % r.code,
                  "  auto e = Payload ? ::openapi::WriteJSONPayload(w, *Payload) : ::openapi::WriteJSONPayload(w, %s{});" % self.rec(r.ref),
                  "  if (e) core::Panic(e.Message());"]
        else:
            L += ["  w.WriteHeader(%d);" % r.code, "  if (!Payload) return;",
                  "  if (auto e = ::openapi::WriteJSONPayload(w, *Payload)) core::Panic(e.Message());"]
        L += ["}", ""]
        return L

    def api_source(self):
        L = ["%s::%s(std::string description) : description_(std::move(description)) {" % (self.api, self.api)]
        L += ["  Stub%sHandlers();" % g for g in self.group_parts()]
        for scheme, key, place in self.api_key_schemes():
            # Until the program binds its check, every key is answered 501.
            msg = "api key auth (%s) %s from %s param [%s] has not yet been implemented" % (scheme, key, place, key)
            L += ["  %sAuth = [](std::string_view) {" % scheme,
                  "    ::openapi::AuthResult<std::any> r;",
                  "    r.err = ::openapi::NewAPIError(501, %s);" % cstr(msg),
                  "    return r;", "  };"]
        L += ["}", "", "core::Error %s::Validate() const {" % self.api, "  std::vector<std::string> missing;"]
        for scheme, key, place in self.api_key_schemes():
            L.append("  if (!%sAuth) missing.push_back(%s);" % (scheme, cstr(names.go_name(key) + "Auth")))
        for op in sorted(self.ops, key=lambda o: o.id):
            L.append("  if (!%s) missing.push_back(%s);" % (self.slot(op), cstr("%s.%sHandler" % (self.group_name(op), op.go))))
        L += ["  if (missing.empty()) return nullptr;",
              "  return core::Errorf(\"missing registration: %s\", core::strings::Join(missing, \", \"));", "}", "",
              "void %s::AddMiddlewareFor(std::string_view method, std::string_view path," % self.api,
              "                          const std::function<RouteHandler(RouteHandler)>& builder) {",
              "  if (routes_.empty()) Init();",
              "  std::string m = core::strings::ToUpper(method);",
              "  std::string p = path.empty() ? \"/\" : std::string(path);",
              "  for (size_t i = 0; i < keys_.size(); i++)",
              "    if (keys_[i].first == m && keys_[i].second == p) routes_[i] = builder(routes_[i]);",
              "}", ""]
        L += ["void %s::Init() {" % self.api, "  router_ = ::openapi::Router();", "  routes_.clear();", "  keys_.clear();",
              "  body_rules_.clear();"]
        for scheme, key, place in self.api_key_schemes():
            L.append("  context.authenticators[%s] = ::openapi::APIKeyAuthenticator<std::any>(%s, %s, %sAuth);" % (
                cstr(scheme), cstr(key), cstr(place), scheme))
        if self.ops:
            # The groups make their operations; the routes go in the order the operations are
            # read (by path, then method) from a table rather than a block per operation.
            L += ["  std::map<std::string, RouteHandler> by_id;"]
            L += ["  Make%sRoutes(by_id);" % g for g in self.group_parts()]
            L += ["  static const std::string_view table[][3] = {"]
            L += ["      {%s, %s, %s}," % (cstr(op.method), cstr(op.path), cstr(op.id)) for op in self.ops]
            L += ["  };", "  for (const auto& row : table) {",
                  "    router_.Add(row[0], row[1]);",
                  "    keys_.emplace_back(row[0], row[1]);",
                  "    routes_.push_back(std::move(by_id.at(std::string(row[2]))));", "  }"]
            L += ["  body_rules_ = {%s};" % ", ".join("{%d, %s}" % (self.body_kind(op), "true" if op.id in self.streamed else "false")
                                                     for op in self.ops)]
        L += ["}", ""]
        L += self.body_rule_source()
        L += [
              "void %s::ServeHTTP(::openapi::ResponseSink& w, ::openapi::ServerRequest& r) {" % self.api,
              "  if (::openapi::ServeSpec(w, r.Method(), r.Path(), \"\", description_%s)) return;"
              % (", true" if self.spec_any_method else "")] + (
              ["  if (::openapi::ServeDocs(w, r.Method(), r.Path(), description_)) return;"] if self.docs else []) + [

              "  // Methods are matched in upper case, as the route table holds them.",
              "  std::string method = core::strings::ToUpper(r.Method());",
              "  auto m = router_.Match(method, r.Path(), r.EscapedPath());",
              "  if (!m.ok()) return context.ServeError(w, r, m.error());",
              "  routes_[static_cast<size_t>(m->route)](w, r, *m);", "}", ""]
        return L

