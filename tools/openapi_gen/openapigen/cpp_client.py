"""C++ typed clients of a description: per operation group a Client with its ClientService
interface; per operation the parameter record with WriteToRequest, the reader and one response
type per declared status."""
import json

from . import cpp_models, names
from .cpp_server import status_name

CLIENT_STATUS = {200: "OK", 201: "Created", 204: "NoContent", 400: "BadRequest", 401: "Unauthorized",
                 403: "Forbidden", 404: "NotFound", 422: "UnprocessableEntity", 429: "TooManyRequests",
                 500: "InternalServerError"}


def cstatus(code):
    return CLIENT_STATUS.get(code, status_name(code))


def cstr(s):
    return json.dumps(s, ensure_ascii=False)


def lower_first(s):
    return s[0].lower() + s[1:]


class ClientEmitter:
    def __init__(self, doc, ops, namespace, include, models_ns, models_include, inline, config=None):
        self.doc = doc
        # gen.json "client": "root" names the root client (null: none), "texts" replaces the
        # operation id in response texts, "defaultHost"/"defaultBasePath" give the package's
        # transport defaults and the constructors over the HTTP client; "errorText" names the
        # error model's field that keeps an error body which is no JSON record.
        self.config = config or {}
        self.root_name = self.config.get("root", "Root")
        # "packages" names a tag's package where the tag is no C++ name of its own; "groups"
        # orders the root's fields where the description has no tag list.
        self.packages = self.config.get("packages", {})
        for op in ops:
            op.group = self.packages.get(op.group, op.group)
        self.ops = ops
        self.ns = namespace
        self.include = include
        self.models_include = models_include
        self.me = cpp_models.Emitter(doc, namespace, include, only=set(inline), models_ns=models_ns)
        # An operation's inline records belong to its group's package.
        self.me.groups = {n: names.cpp_namespace(op.group) for op in ops for n in getattr(op, "inline_models", [])}
        # Tokens in inline replies are masked in texts like those of the models.
        self.me.secrets = dict(self.config.get("secrets", {}))

    def rec(self, name):
        return self.me.qual(name)

    def groups(self):
        out = {}
        for op in self.ops:
            out.setdefault(op.group, []).append(op)
        return out

    def group_records(self, group):
        return {n for n, g in self.me.groups.items() if g == names.cpp_namespace(group)}

    def root_groups(self):
        """Groups in the order of the description's tag list, then the rest by name."""
        tags = [self.packages.get(t, t) for t in self.config.get("groups", [])] or [
            t["name"] for t in self.doc.spec.get("tags", [])]
        gs = self.groups()
        return [t for t in tags if t in gs] + sorted(g for g in gs if g not in tags)

    def field_name(self, group):
        return self.config.get("fields", {}).get(group, names.go_name(group))

    def text_stem(self, op):
        return self.config.get("texts", {}).get(op.id, op.id)

    def field_type(self, p):
        if p.loc == "body":
            if p.body_kind == "inline":
                return self.rec(p.body_type)
            if p.body_kind == "array" and p.body_items:
                return "std::optional<std::vector<%s>>" % p.body_items
            if p.body_kind == "array":
                return "std::optional<std::vector<std::optional<%s>>>" % self.rec(p.body_type)
            if p.body_kind == "any":
                return "::json::Value"
            if p.body_kind == "stream":
                return "::io::Reader*"
            if p.body_kind == "text":
                t = {"integer": "int64_t", "number": "double", "boolean": "bool"}.get(p.schema.get("type"), "std::string")
                return t if p.required else "std::optional<%s>" % t
            return "std::optional<%s>" % self.rec(p.body_type)
        base = {"integer": "int64_t", "string": "std::string", "boolean": "bool", "number": "double"}
        if p.type == "array":
            return "std::vector<%s>" % base[p.items.get("type", "string")]
        t = base[p.type]
        if p.loc == "header" and not p.required:
            return "std::optional<%s>" % t
        return t if p.required else "std::optional<%s>" % t

    def payload(self, r):
        if r.kind == "ref" and r.ref_is_array:
            # A list record is held by value; the body is decoded straight into it.
            return self.rec(r.ref)
        if r.kind == "ref":
            return "std::optional<%s>" % self.rec(r.ref)
        if r.kind == "array":
            return "std::vector<std::optional<%s>>" % self.rec(r.ref)
        if r.kind == "any":
            return "::json::Value"
        if r.kind == "file":
            return "::io::Writer*"
        if r.kind == "values":
            return "std::vector<%s>" % r.items
        return None

    def successes(self, op):
        return [r for r in op.responses if 200 <= r.code < 300]

    def downloads(self, op):
        return any(r.kind == "file" for r in op.responses)

    def result_type(self, op):
        ok = self.successes(op)
        if len(ok) > 1:
            return op.go + "Success"
        return "std::shared_ptr<%s>" % (op.go + cstatus(ok[0].code))

    def success(self, op):
        for r in op.responses:
            if 200 <= r.code < 300:
                return r
        return None

    def method_sig(self, op, cls=""):
        args = "std::optional<%sParams> params" % op.go
        if op.security:
            args += ", const ::openapi::AuthInfoWriter* auth"
        if self.downloads(op):
            args += ", ::io::Writer* writer"
        return "core::Result<%s> %s%s(%s)" % (self.result_type(op), cls, op.go, args)

    # ---- header ----
    @staticmethod
    def group_stem(group):
        return "client_%s" % "_".join(w.lower() for w in names.split_words(group))

    def group_include(self, group):
        return "%s/%s.h" % (self.include.rsplit("/", 1)[0], self.group_stem(group))

    def header(self):
        """The root client only: each group's client is in a header of its own, so a caller of
        one group reads no other group's types."""
        out = ["// Generated from the API description; do not edit.", "#pragma once",
               "#include <memory>", "#include <optional>", "#include <string>", "#include <string_view>", "#include <vector>", "",
               '#include "platform/openapi/client.h"', "", "namespace %s {" % self.ns, ""]
        for group in sorted(self.groups()):
            out += ["namespace %s {" % names.cpp_namespace(group), "class ClientService;",
                    "}  // namespace %s" % names.cpp_namespace(group)]
        out += [""] + self.root_decl()
        out += ["}  // namespace %s" % self.ns, ""]
        return "\n".join(out)

    def group_headers(self):
        """client_<group>.h: the group's records, operations and client."""
        files = {}
        for group, ops in sorted(self.groups().items()):
            out = ["// Generated from the API description; do not edit.", "#pragma once", "#include <any>",
                   "#include <memory>", "#include <optional>", "#include <string>", "#include <string_view>", "#include <vector>", "",
                   '#include "%s"' % self.models_include, '#include "platform/json/json.h"',
                   '#include "platform/openapi/client.h"', '#include "platform/openapi/clientjson.h"', "",
                   "namespace %s {" % self.ns, "", "namespace %s {" % names.cpp_namespace(group), ""]
            out += self.me.struct_lines(self.group_records(group))
            for op in ops:
                out += self.op_decl(op)
            out += self.group_decl(group, ops)
            out += ["}  // namespace %s" % names.cpp_namespace(group), "", "}  // namespace %s" % self.ns, ""]
            files[self.group_stem(group) + ".h"] = "\n".join(out)
        return files

    def op_decl(self, op):
        g = op.go
        P = g + "Params"
        L = ["// %s %s" % (op.method, op.path), "class %s : public ::openapi::RequestWriter {" % P, " public:"]
        fields = op.params  # in the byte order of the declared names
        for p in fields:
            t = self.field_type(p)
            init = " = 0" if t in ("int64_t", "double") else (" = false" if t == "bool" else (" = nullptr" if t.endswith("*") else ""))
            L.append("  %s %s%s;" % (t, p.go, init))
        L += ["  std::optional<::ctx::Context> Context;", "  std::any HTTPClient;", ""]
        for p in fields:
            t = self.field_type(p)
            L.append("  %s& With%s(%s v) {" % (P, p.go, t))
            L += ["    %s = std::move(v);" % p.go, "    return *this;", "  }"]
            L.append("  void Set%s(%s v) { %s = std::move(v); }" % (p.go, t, p.go))
        L += ["  %s& WithTimeout(core::Duration d) {" % P, "    timeout_ = d;", "    return *this;", "  }",
              "  void SetTimeout(core::Duration d) { timeout_ = d; }",
              "  core::Duration Timeout() const { return timeout_; }",
              "  %s& WithContext(::ctx::Context c) {" % P, "    Context = std::move(c);", "    return *this;", "  }",
              "  void SetContext(::ctx::Context c) { Context = std::move(c); }",
              "  %s& WithHTTPClient(std::any c) {" % P, "    HTTPClient = std::move(c);", "    return *this;", "  }",
              "  void SetHTTPClient(std::any c) { HTTPClient = std::move(c); }",
              "  core::Error WriteToRequest(::openapi::ClientRequest& req, const ::openapi::Registry& formats) const override;",
              "", " private:", "  core::Duration timeout_ = ::openapi::kDefaultClientTimeout;", "};",
              "%s New%s();" % (P, P), ""]
        for r in op.responses:
            n = g + cstatus(r.code)
            pt = self.payload(r)
            L += ["// Declared reply %d." % r.code, "class %s : public core::ErrorBase {" % n, " public:"]
            if pt:
                init = " = nullptr" if pt.endswith("*") else ""
                get = ("  %s GetPayload() const { return Payload; }" if init else "  const %s& GetPayload() const { return Payload; }") % pt
                L += ["  %s Payload%s;" % (pt, init), get]
            L += ["  static constexpr int kCode = %d;" % r.code, "  std::string Error() const;",
                  "  std::string Message() const override { return Error(); }",
                  "  core::Error readResponse(const ::openapi::ClientResponse& resp, const ::openapi::Consumer& consumer,",
                  "                           const ::openapi::Registry& formats);", "};", ""]
        if self.downloads(op):
            L += ["class %sReader : public ::openapi::ResponseReader {" % g, " public:",
                  "  %sReader(const ::openapi::Registry* formats, ::io::Writer* writer) : formats_(formats), writer_(writer) {}" % g,
                  "  core::Result<std::any> ReadResponse(const ::openapi::ClientResponse& resp, const ::openapi::Consumer& consumer) override;",
                  "", " private:", "  const ::openapi::Registry* formats_;", "  ::io::Writer* writer_;", "};", ""]
        else:
            L += ["class %sReader : public ::openapi::ResponseReader {" % g, " public:",
                  "  explicit %sReader(const ::openapi::Registry* formats) : formats_(formats) {}" % g,
                  "  core::Result<std::any> ReadResponse(const ::openapi::ClientResponse& resp, const ::openapi::Consumer& consumer) override;",
                  "", " private:", "  const ::openapi::Registry* formats_;", "};", ""]
        oks = self.successes(op)
        if len(oks) > 1:
            L += ["// One slot per success status; the one that came is set.", "struct %sSuccess {" % g]
            L += ["  std::shared_ptr<%s> %s;" % (g + cstatus(r.code), cstatus(r.code)) for r in oks]
            L += ["};", ""]
        return L

    def group_decl(self, group, ops):
        L = ["class ClientService {", " public:", "  virtual ~ClientService() = default;"]
        entries = [(op.go, "  virtual %s = 0;" % self.method_sig(op)) for op in ops]
        entries.append(("SetTransport", "  virtual void SetTransport(::openapi::ClientTransport* transport) = 0;"))
        for _, line in sorted(entries):
            L.append(line)
        L += ["};", "", "class Client : public ClientService {", " public:",
              "  Client(::openapi::ClientTransport* transport, const ::openapi::Registry* formats)",
              "      : transport_(transport), formats_(formats) {}"]
        for op in ops:
            L.append("  %s override;" % self.method_sig(op))
        L += ["  void SetTransport(::openapi::ClientTransport* transport) override { transport_ = transport; }", "",
              " private:", "  ::openapi::ClientTransport* transport_;", "  const ::openapi::Registry* formats_;", "};",
              "std::unique_ptr<ClientService> New(::openapi::ClientTransport* transport, const ::openapi::Registry* formats);", ""]
        return L

    def root_decl(self):
        if not self.root_name:
            return []
        R = self.root_name
        L = ["// One client per operation group over one transport. Where a root is made or destroyed",
             "// every group's header is read; a caller of one group makes that group's client alone.",
             "struct %s {" % R]
        for group in self.root_groups():
            L.append("  std::unique_ptr<%s::ClientService> %s;" % (names.cpp_namespace(group), self.field_name(group)))
        L += ["  ::openapi::ClientTransport* Transport = nullptr;",
              "  // What the HTTP constructors made for the client (transport, HTTP client).",
              "  std::shared_ptr<void> owned;",
              "  void SetTransport(::openapi::ClientTransport* transport);", "};",
              "%s New(::openapi::ClientTransport* transport, const ::openapi::Registry* formats = nullptr);" % R, ""]
        if "defaultBasePath" in self.config:
            L += ["inline constexpr std::string_view DefaultHost = %s;" % cstr(self.config.get("defaultHost", "localhost")),
                  "inline constexpr std::string_view DefaultBasePath = %s;" % cstr(self.config["defaultBasePath"]),
                  "std::vector<std::string> DefaultSchemes();", "",
                  "struct TransportConfig {", "  std::string Host;", "  std::string BasePath;",
                  "  std::vector<std::string> Schemes;",
                  "  TransportConfig& WithHost(std::string h) {", "    Host = std::move(h);", "    return *this;", "  }",
                  "  TransportConfig& WithBasePath(std::string p) {", "    BasePath = std::move(p);", "    return *this;", "  }",
                  "  TransportConfig& WithSchemes(std::vector<std::string> s) {", "    Schemes = std::move(s);",
                  "    return *this;", "  }", "};", "// The package defaults.", "TransportConfig DefaultTransportConfig();",
                  "// Over the runtime's transport with an HTTP client of its own.",
                  "%s NewHTTPClient(const ::openapi::Registry* formats = nullptr);" % R,
                  "%s NewHTTPClientWithConfig(const ::openapi::Registry* formats, std::optional<TransportConfig> config);" % R,
                  "// The package's own client with the defaults, made on first use.",
                  "%s& Default();" % R, ""]
        return L

    # ---- source ----
    def prologue(self, root=False, group=None):
        own = self.include if group is None else self.group_include(group)
        extra = ['#include "%s"' % self.group_include(g) for g in sorted(self.groups())] if root else []
        return ["// Generated from the API description; do not edit.", '#include "%s"' % own] + extra + ["",
                '#include "platform/core/strings.h"', '#include "platform/openapi/anyvalue.h"',
                '#include "platform/openapi/binary.h"', '#include "platform/openapi/validate.h"'] + (
                    ['#include "platform/openapi/httpapi/httpapi.h"'] if root and "defaultBasePath" in self.config else []) + [
                "", "namespace %s {" % self.ns, ""]

    def sources(self):
        """The root in client.cpp and one source per operation group, so a large API compiles in
        parallel pieces."""
        files = {"client.cpp": "\n".join(self.prologue(root=True) + self.root_source() + ["}  // namespace %s" % self.ns, ""])}
        for group, ops in sorted(self.groups().items()):
            out = self.prologue(group=group)
            out += ["namespace %s {" % names.cpp_namespace(group), ""]
            out += self.me.source_lines(self.group_records(group))
            out += self.me.json_lines(self.me.emitted(self.group_records(group)))
            for op in ops:
                out += self.op_source(op)
            out += ["std::unique_ptr<ClientService> New(::openapi::ClientTransport* transport, const ::openapi::Registry* formats) {",
                    "  return std::make_unique<Client>(transport, formats ? formats : &::openapi::DefaultFormats());",
                    "}", "", "}  // namespace %s" % names.cpp_namespace(group), "", "}  // namespace %s" % self.ns, ""]
            files[self.group_stem(group) + ".cpp"] = "\n".join(out)
        return files

    def root_source(self):
        if not self.root_name:
            return []
        R = self.root_name
        out = ["%s New(::openapi::ClientTransport* transport, const ::openapi::Registry* formats) {" % R, "  %s r;" % R]
        for group in self.root_groups():
            out.append("  r.%s = %s::New(transport, formats);" % (self.field_name(group), names.cpp_namespace(group)))
        out += ["  r.Transport = transport;", "  return r;", "}", "",
                "void %s::SetTransport(::openapi::ClientTransport* transport) {" % R, "  Transport = transport;"]
        for group in self.root_groups():
            out.append("  %s->SetTransport(transport);" % self.field_name(group))
        out += ["}", ""]
        if "defaultBasePath" in self.config:
            out += ["std::vector<std::string> DefaultSchemes() { return {\"http\"}; }", "",
                    "TransportConfig DefaultTransportConfig() {",
                    "  return TransportConfig{std::string(DefaultHost), std::string(DefaultBasePath), DefaultSchemes()};", "}", "",
                    "%s NewHTTPClient(const ::openapi::Registry* formats) { return NewHTTPClientWithConfig(formats, std::nullopt); }" % R, "",
                    "%s& Default() {" % R, "  static %s* d = new %s(NewHTTPClient());" % (R, R), "  return *d;", "}", "",
                    "%s NewHTTPClientWithConfig(const ::openapi::Registry* formats, std::optional<TransportConfig> config) {" % R,
                    "  TransportConfig cfg = config ? std::move(*config) : DefaultTransportConfig();",
                    "  struct Owned {",
                    "    ::http::Client client;",
                    "    std::unique_ptr<::openapi::ClientTransport> transport;",
                    "  };",
                    "  auto owned = std::make_shared<Owned>();",
                    "  owned->transport = ::openapi::httpapi::NewTransport(",
                    "      {.host = cfg.Host, .base_path = cfg.BasePath, .schemes = cfg.Schemes}, &owned->client,",
                    "      formats ? formats : &::openapi::DefaultFormats());",
                    "  %s r = New(owned->transport.get(), formats);" % R,
                    "  r.owned = owned;", "  return r;", "}", ""]
        return out

    def write_param(self, p):
        n = cstr(p.name)
        if p.loc == "body":
            if p.body_kind == "stream":
                # Sent unchanged, as it is read.
                return ["  if (%s) {" % p.go, "    if (auto e = req.SetBodyStream(%s)) return e;" % p.go, "  }"]
            if p.body_kind == "inline" or (p.body_kind == "text" and p.required):
                return ["  if (auto e = ::openapi::SetJSONBody(req, %s)) return e;" % p.go]
            if p.body_kind == "any":
                return ["  if (!%s.IsNull()) {" % p.go, "    if (auto e = ::openapi::SetJSONBody(req, %s)) return e;" % p.go, "  }"]
            return ["  if (%s) {" % p.go, "    if (auto e = ::openapi::SetJSONBody(req, *%s)) return e;" % p.go, "  }"]
        def text(v, t):
            return {"int64_t": "std::to_string(%s)" % v, "bool": "std::string(%s ? \"true\" : \"false\")" % v,
                    "double": "core::Sprintf(\"%%v\", %s)" % v}.get(t, v)
        t = self.field_type(p)
        inner = t[len("std::optional<"):-1] if t.startswith("std::optional<") else t
        if p.loc == "path":
            return ["  if (auto e = req.SetPathParam(%s, %s)) return e;" % (n, text(p.go, inner))]
        if p.loc == "header":
            if t.startswith("std::optional<"):
                return ["  if (%s) {" % p.go, "    if (auto e = req.SetHeaderParam(%s, {%s})) return e;" % (n, text("*" + p.go, inner)), "  }"]
            return ["  if (auto e = req.SetHeaderParam(%s, {%s})) return e;" % (n, text(p.go, inner))]
        if p.type == "array":
            conv = "v" if p.items.get("type", "string") == "string" else "std::to_string(v)"
            if p.collection == "multi":
                return ["  {", "    std::vector<std::string> vs;", "    for (const auto& v : %s) vs.push_back(%s);" % (p.go, conv),
                        "    if (!vs.empty())", "      if (auto e = req.SetQueryParam(%s, std::move(vs))) return e;" % n, "  }"]
            sep = {"csv": ",", "ssv": " ", "tsv": "\\t", "pipes": "|"}.get(p.collection, ",")
            vals = p.go if conv == "v" else "vs"
            L = ["  {"]
            if conv != "v":
                L += ["    std::vector<std::string> vs;", "    for (const auto& v : %s) vs.push_back(%s);" % (p.go, conv)]
            return L + ["    std::string joined = core::strings::Join(%s, \"%s\");" % (vals, sep),
                        "    if (!joined.empty())", "      if (auto e = req.SetQueryParam(%s, {joined})) return e;" % n, "  }"]
        if t.startswith("std::optional<"):
            return ["  if (%s) {" % p.go, "    std::string s = %s;" % text("*" + p.go, inner),
                    "    if (!s.empty())", "      if (auto e = req.SetQueryParam(%s, {s})) return e;" % n, "  }"]
        return ["  {", "    std::string s = %s;" % text(p.go, inner), "    if (!s.empty())",
                "      if (auto e = req.SetQueryParam(%s, {s})) return e;" % n, "  }"]

    def op_source(self, op):
        g = op.go
        P = g + "Params"
        L = ["%s New%s() {" % (P, P), "  %s p;" % P]
        for p in op.params:
            if p.default is not None and p.loc == "query":
                lit = ("true" if p.default else "false") if isinstance(p.default, bool) else (cstr(p.default) if isinstance(p.default, str) else repr(p.default))
                L.append("  p.%s = %s;" % (p.go, lit))
        L += ["  return p;", "}", "",
              "core::Error %s::WriteToRequest(::openapi::ClientRequest& req, const ::openapi::Registry&) const {" % P,
              "  if (auto e = req.SetTimeout(timeout_)) return e;"]
        for p in op.params:
            L += self.write_param(p)
        L += ["  return nullptr;", "}", ""]
        for r in op.responses:
            n = g + cstatus(r.code)
            text = "[%s %s][%%d] %s%s" % (op.method, op.path, self.text_stem(op), cstatus(r.code))
            L.append("std::string %s::Error() const {" % n)
            if r.kind == "file":
                # The bytes went to the caller's writer; the text names only where.
                L.append("  return core::Sprintf(%s, kCode, Payload ? \"<writer>\" : \"<nil>\");" % cstr(text + "  %s"))
            elif r.kind == "ref" and not r.ref_is_array and self.config.get("pointerTexts"):
                # "pointerTexts": a payload held by reference prints as a pointer to its record does.
                L.append("  if (!Payload) return core::Sprintf(%s, kCode, Payload);" % cstr(text + "  %+v"))
                L.append("  return core::Sprintf(%s, kCode, *Payload);" % cstr(text + "  &%+v"))
            elif self.payload(r):
                arg = "::openapi::AnyText(Payload)" if r.kind == "any" else "Payload"
                L.append("  return core::Sprintf(%s, kCode, %s);" % (cstr(text + "  %+v"), arg))
            else:
                L.append("  return core::Sprintf(%s, kCode);" % cstr(text + " "))
            L += ["}", "",
                  "core::Error %s::readResponse(const ::openapi::ClientResponse&%s, const ::openapi::Consumer&%s," % (n, " resp" if r.kind else "", " consumer" if r.kind == "any" else ""),
                  "                               const ::openapi::Registry&) {"]
            # Numbers inside free-form values keep their text from the reply.
            text_field = self.config.get("errorText")
            if r.kind == "ref" and not r.ref_is_array and text_field and str(r.code) != "200" and (
                    str(r.code) == "default" or int(r.code) >= 400):
                # "errorText" names the model's field that takes an error body which is no
                # JSON record (a proxy's page, a plain text), so the reply keeps its status.
                L += ["  Payload.emplace();", "  ::json::Decoder d(resp.Body());", "  d.UseNumber();",
                      "  core::Error e = d.Decode(*Payload);",
                      "  // An empty body leaves the payload empty.",
                      "  if (!e || e == ::json::ErrEOF) return nullptr;",
                      "  Payload.emplace();",
                      "  Payload->%s = std::string(resp.Body());" % text_field,
                      "  return nullptr;"]
            elif r.kind == "ref" and not r.ref_is_array:
                L += ["  Payload.emplace();", "  ::json::Decoder d(resp.Body());", "  d.UseNumber();",
                      "  core::Error e = d.Decode(*Payload);",
                      "  // An empty body leaves the payload empty.",
                      "  return e == ::json::ErrEOF ? nullptr : e;"]
            elif r.kind == "file":
                L += ["  // Copied on as it arrives.", "  if (!Payload) return nullptr;",
                      "  auto n = ::io::Copy(*Payload, resp.BodyStream());", "  return n.ok() ? nullptr : n.error();"]
            elif r.kind:
                if r.kind == "any":
                    L += ["  // A plain-text reply is kept as one text.",
                          "  if (consumer.MediaType() == \"text/plain\") {",
                          "    Payload = ::json::Value(std::string(resp.Body()));", "    return nullptr;", "  }"]
                L += ["  ::json::Decoder d(resp.Body());", "  d.UseNumber();", "  core::Error e = d.Decode(Payload);",
                      "  return e == ::json::ErrEOF ? nullptr : e;"]
            else:
                L += ["  return nullptr;"]
            L += ["}", ""]
        L += ["core::Result<std::any> %sReader::ReadResponse(const ::openapi::ClientResponse& resp, const ::openapi::Consumer& consumer) {" % g,
              "  switch (resp.Code()) {"]
        oks = self.successes(op)
        for r in op.responses:
            n = g + cstatus(r.code)
            L += ["    case %d: {" % r.code, "      auto result = std::make_shared<%s>();" % n]
            if r.kind == "file":
                L.append("      result->Payload = writer_;")
            if r.kind:
                L.append("      if (auto e = result->readResponse(resp, consumer, *formats_)) return e;")
            if r in oks:
                L.append("      return std::any(std::shared_ptr<%s>(std::move(result)));" % n)
            else:
                L.append("      return core::Error(std::shared_ptr<const core::ErrorBase>(std::move(result)));")
            L.append("    }")
        L += ["    default:",
              "      return core::MakeError<::openapi::ClientAPIError>(\"unknown error\", resp.Code(), std::string(resp.Body()));",
              "  }", "}", ""]
        L += [self.method_sig(op, "Client::") + " {",
              "  %s p = params ? std::move(*params) : New%s();" % (P, P),
              ("  %sReader reader(formats_, writer);" if self.downloads(op) else "  %sReader reader(formats_);") % g,
              "  ::openapi::ClientOperation op;",
              "  op.id = %s;" % cstr(op.id), "  op.method = %s;" % cstr(op.method), "  op.path = %s;" % cstr(op.path),
              "  op.produces = {%s};" % ", ".join(cstr(x) for x in op.produces),
              "  op.consumes = {%s};" % ", ".join(cstr(x) for x in op.consumes),
              "  op.params = &p;", "  op.reader = &reader;"]
        # "contentTypeAlways": writing methods name their body type also without a body.
        if self.config.get("contentTypeAlways") and op.method in ("POST", "PUT", "PATCH", "DELETE"):
            L.append("  op.content_type_always = true;")
        if op.security:
            L.append("  op.auth = auth;")
        L += ["  if (p.Context) op.context = &*p.Context;", "  op.http_client = p.HTTPClient;",
              "  auto r = transport_->Submit(op);", "  if (!r.ok()) return r.error();"]
        if len(oks) > 1:
            L.append("  %sSuccess out;" % g)
            for r in oks:
                L += ["  if (auto* s = std::any_cast<std::shared_ptr<%s>>(&*r)) {" % (g + cstatus(r.code)),
                      "    out.%s = *s;" % cstatus(r.code), "    return out;", "  }"]
        else:
            L.append("  if (auto* s = std::any_cast<std::shared_ptr<%s>>(&*r)) return *s;" % (g + cstatus(oks[0].code)))
        name = self.config.get("unexpected", {}).get(op.id, op.id)
        L += ["  return ::openapi::UnexpectedSuccess(%s, r->type().name());" % cstr(name), "}", ""]
        return L
