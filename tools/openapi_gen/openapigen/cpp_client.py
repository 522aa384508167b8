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


class ClientEmitter:
    def __init__(self, doc, ops, namespace, include, models_ns, models_include, inline, config=None):
        self.doc = doc
        self.ops = ops
        self.ns = namespace
        self.include = include
        self.models_include = models_include
        self.me = cpp_models.Emitter(doc, namespace, include, only=set(inline), models_ns=models_ns)
        # gen.json "client": {"root": Name} names the root and adds its constructors over the
        # HTTP transport (NewHTTPClient, NewHTTPClientWithConfig, TransportConfig, Default).
        self.config = config or {}
        self.root = self.config.get("root", "Root")
        self.http = "root" in self.config

    def rec(self, name):
        return self.me.qual(name)

    def groups(self):
        out = {}
        for op in self.ops:
            out.setdefault(op.group, []).append(op)
        return out

    def field_type(self, p):
        if p.loc == "body":
            if p.body_kind == "inline":
                return self.rec(p.body_type)
            if p.body_kind == "array":
                return "std::optional<std::vector<std::optional<%s>>>" % self.rec(p.body_type)
            if p.body_kind == "any":
                return "::json::Value"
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
        return None

    def success(self, op):
        for r in op.responses:
            if 200 <= r.code < 300:
                return r
        return None

    def method_sig(self, op, cls=""):
        ok = op.go + cstatus(self.success(op).code)
        args = "std::optional<%sParams> params" % op.go
        if op.security:
            args += ", const ::openapi::AuthInfoWriter* auth"
        return "core::Result<std::shared_ptr<%s>> %s%s(%s)" % (ok, cls, op.go, args)

    # ---- header ----
    def header(self):
        out = ["// Generated from the API description; do not edit.", "#pragma once", "#include <any>",
               "#include <memory>", "#include <optional>", "#include <string>", "#include <vector>", "",
               '#include "%s"' % self.models_include, '#include "platform/json/json.h"',
               '#include "platform/openapi/client.h"', "", "namespace %s {" % self.ns, ""]
        if self.http:
            at = out.index('#include "platform/openapi/client.h"') + 1
            out[at:at] = ['#include "platform/openapi/httpapi/httpapi.h"']
        out += self.me.struct_lines()
        for group, ops in sorted(self.groups().items()):
            out += ["namespace %s {" % names.cpp_namespace(group), ""]
            for op in ops:
                out += self.op_decl(op)
            out += self.group_decl(group, ops)
            out += ["}  // namespace %s" % names.cpp_namespace(group), ""]
        out += self.root_decl()
        out += ["}  // namespace %s" % self.ns, ""]
        return "\n".join(out)

    def op_decl(self, op):
        g = op.go
        P = g + "Params"
        L = ["// %s %s" % (op.method, op.path), "class %s : public ::openapi::RequestWriter {" % P, " public:"]
        fields = sorted(op.params, key=lambda p: p.go)
        for p in fields:
            t = self.field_type(p)
            init = " = 0" if t in ("int64_t", "double") else (" = false" if t == "bool" else "")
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
                L += ["  %s Payload;" % pt, "  const %s& GetPayload() const { return Payload; }" % pt]
            L += ["  static constexpr int kCode = %d;" % r.code, "  std::string Error() const;",
                  "  std::string Message() const override { return Error(); }",
                  "  core::Error readResponse(const ::openapi::ClientResponse& resp, const ::openapi::Consumer& consumer,",
                  "                           const ::openapi::Registry& formats);", "};", ""]
        L += ["class %sReader : public ::openapi::ResponseReader {" % g, " public:",
              "  explicit %sReader(const ::openapi::Registry* formats) : formats_(formats) {}" % g,
              "  core::Result<std::any> ReadResponse(const ::openapi::ClientResponse& resp, const ::openapi::Consumer& consumer) override;",
              "", " private:", "  const ::openapi::Registry* formats_;", "};", ""]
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
        R = self.root
        L = ["// One client per operation group over one transport.", "struct %s {" % R]
        for group in sorted(self.groups()):
            L.append("  std::unique_ptr<%s::ClientService> %s;" % (names.cpp_namespace(group), names.go_name(group)))
        L += ["  ::openapi::ClientTransport* Transport = nullptr;",
              "  void SetTransport(::openapi::ClientTransport* transport);"]
        if self.http:
            L += ["  // What NewHTTPClientWithConfig made for the transport, kept as long as the root.",
                  "  std::shared_ptr<void> owned;"]
        L += ["};",
              "%s New(::openapi::ClientTransport* transport, const ::openapi::Registry* formats = nullptr);" % R, ""]
        if not self.http:
            return L
        spec = self.doc.spec
        schemes = spec.get("schemes") or ["http"]
        L += ["// Where NewHTTPClientWithConfig sends requests without a configuration.",
              "inline constexpr std::string_view DefaultHost = %s;" % cstr(self.config.get("defaultHost", "localhost")),
              "inline constexpr std::string_view DefaultBasePath = %s;" % cstr(spec.get("basePath", "/")),
              "inline const std::vector<std::string>& DefaultSchemes() {",
              "  static const std::vector<std::string>* v = new std::vector<std::string>{%s};" % ", ".join(cstr(x) for x in schemes),
              "  return *v;", "}", "",
              "struct TransportConfig {",
              "  std::string Host;", "  std::string BasePath;", "  std::vector<std::string> Schemes;",
              "  TransportConfig& WithHost(std::string host) {", "    Host = std::move(host);", "    return *this;", "  }",
              "  TransportConfig& WithBasePath(std::string path) {", "    BasePath = std::move(path);", "    return *this;", "  }",
              "  TransportConfig& WithSchemes(std::vector<std::string> schemes) {", "    Schemes = std::move(schemes);",
              "    return *this;", "  }", "};",
              "// The default host, base path and schemes.",
              "TransportConfig DefaultTransportConfig();", "",
              "// A root over its own HTTP client and transport.",
              "%s NewHTTPClientWithConfig(const ::openapi::Registry* formats, std::optional<TransportConfig> config);" % R,
              "%s NewHTTPClient(const ::openapi::Registry* formats = nullptr);" % R,
              "// The package's client with the default configuration, made on first use.",
              "%s& Default();" % R, ""]
        return L

    # ---- source ----
    def source(self):
        out = ["// Generated from the API description; do not edit.", '#include "%s"' % self.include, "",
               '#include "platform/openapi/anyvalue.h"', '#include "platform/openapi/binary.h"',
               '#include "platform/openapi/validate.h"', "", "namespace %s {" % self.ns, ""]
        out += self.me.source_lines()
        out += self.me.json_lines()
        for group, ops in sorted(self.groups().items()):
            out += ["namespace %s {" % names.cpp_namespace(group), ""]
            for op in ops:
                out += self.op_source(op)
            out += ["std::unique_ptr<ClientService> New(::openapi::ClientTransport* transport, const ::openapi::Registry* formats) {",
                    "  return std::make_unique<Client>(transport, formats ? formats : &::openapi::DefaultFormats());",
                    "}", "", "}  // namespace %s" % names.cpp_namespace(group), ""]
        R = self.root
        out += ["%s New(::openapi::ClientTransport* transport, const ::openapi::Registry* formats) {" % R, "  %s r;" % R]
        for group in sorted(self.groups()):
            out.append("  r.%s = %s::New(transport, formats);" % (names.go_name(group), names.cpp_namespace(group)))
        out += ["  r.Transport = transport;", "  return r;", "}", "",
                "void %s::SetTransport(::openapi::ClientTransport* transport) {" % R, "  Transport = transport;"]
        for group in sorted(self.groups()):
            out.append("  %s->SetTransport(transport);" % names.go_name(group))
        out += ["}", ""]
        if self.http:
            out += ["TransportConfig DefaultTransportConfig() {",
                    "  return TransportConfig{std::string(DefaultHost), std::string(DefaultBasePath), DefaultSchemes()};",
                    "}", "",
                    "%s NewHTTPClientWithConfig(const ::openapi::Registry* formats, std::optional<TransportConfig> config) {" % R,
                    "  TransportConfig c = config ? std::move(*config) : DefaultTransportConfig();",
                    "  struct Owned {",
                    "    ::http::Client client;",
                    "    std::unique_ptr<::openapi::ClientTransport> transport;",
                    "  };",
                    "  auto owned = std::make_shared<Owned>();",
                    "  const ::openapi::Registry* f = formats ? formats : &::openapi::DefaultFormats();",
                    "  owned->transport = ::openapi::httpapi::NewTransport(",
                    "      {.host = std::move(c.Host), .base_path = std::move(c.BasePath), .schemes = std::move(c.Schemes)}, &owned->client, f);",
                    "  %s r = New(owned->transport.get(), f);" % R,
                    "  r.owned = std::move(owned);", "  return r;", "}", "",
                    "%s NewHTTPClient(const ::openapi::Registry* formats) { return NewHTTPClientWithConfig(formats, std::nullopt); }" % R,
                    "",
                    "%s& Default() {" % R,
                    "  // Made once, on first use, and kept for the life of the process.",
                    "  static %s* client = new %s(NewHTTPClient());" % (R, R),
                    "  return *client;", "}", ""]
        out += ["}  // namespace %s" % self.ns, ""]
        return "\n".join(out)

    def write_param(self, p):
        n = cstr(p.name)
        if p.loc == "body":
            if p.body_kind == "inline":
                return ["  if (auto e = req.SetBody(::json::Marshal(%s))) return e;" % p.go]
            if p.body_kind == "any":
                return ["  if (!%s.IsNull()) {" % p.go, "    if (auto e = req.SetBody(::json::Marshal(%s))) return e;" % p.go, "  }"]
            return ["  if (%s) {" % p.go, "    if (auto e = req.SetBody(::json::Marshal(*%s))) return e;" % p.go, "  }"]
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
            return ["  {", "    std::string joined;",
                    "    for (const auto& v : %s) joined += (joined.empty() ? \"\" : \"%s\") + %s;" % (p.go, sep, conv),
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
        for p in sorted(op.params, key=lambda p: p.go):
            L += self.write_param(p)
        L += ["  return nullptr;", "}", ""]
        for r in op.responses:
            n = g + cstatus(r.code)
            text = "[%s %s][%%d] %s" % (op.method, op.path, op.text_name + cstatus(r.code))
            L.append("std::string %s::Error() const {" % n)
            if r.kind == "any":
                L += ["  std::string out = core::Sprintf(%s, kCode);" % cstr(text + "  "),
                      "  ::openapi::FormatAny(out, Payload, core::FmtSpec{});", "  return out;"]
            elif self.payload(r):
                L.append("  return core::Sprintf(%s, kCode, Payload);" % cstr(text + "  %+v"))
            else:
                L.append("  return core::Sprintf(%s, kCode);" % cstr(text + " "))
            L += ["}", "",
                  "core::Error %s::readResponse(const ::openapi::ClientResponse& resp, const ::openapi::Consumer&%s," % (n, " consumer" if r.kind == "any" else ""),
                  "                               const ::openapi::Registry&) {"]
            if r.kind == "ref" and not r.ref_is_array:
                L += ["  Payload.emplace();", "  ::json::Decoder d(resp.Body());", "  d.UseNumber();",
                      "  core::Error e = d.Decode(*Payload);",
                      "  // An empty body leaves the payload empty.",
                      "  return e == ::json::ErrEOF ? nullptr : e;"]
            elif r.kind:
                if r.kind == "any":
                    L += ["  // A plain-text reply is kept as one text.",
                          "  if (consumer.MediaType() == \"text/plain\") {",
                          "    Payload = ::json::Value(std::string(resp.Body()));", "    return nullptr;", "  }"]
                L += ["  ::json::Decoder d(resp.Body());", "  d.UseNumber();", "  core::Error e = d.Decode(Payload);",
                      "  return e == ::json::ErrEOF ? nullptr : e;"]
            else:
                L += ["  (void)resp;", "  return nullptr;"]
            L += ["}", ""]
        L += ["core::Result<std::any> %sReader::ReadResponse(const ::openapi::ClientResponse& resp, const ::openapi::Consumer& consumer) {" % g,
              "  switch (resp.Code()) {"]
        ok = self.success(op)
        for r in op.responses:
            n = g + cstatus(r.code)
            L += ["    case %d: {" % r.code, "      auto result = std::make_shared<%s>();" % n]
            if r.kind:
                L.append("      if (auto e = result->readResponse(resp, consumer, *formats_)) return e;")
            if r is ok:
                L.append("      return std::any(std::shared_ptr<%s>(std::move(result)));" % n)
            else:
                L.append("      return core::Error(std::shared_ptr<const core::ErrorBase>(std::move(result)));")
            L.append("    }")
        L += ["    default:",
              "      return core::MakeError<::openapi::ClientAPIError>(\"unknown error\", resp.Code(), std::string(resp.Body()));",
              "  }", "}", ""]
        okn = g + cstatus(ok.code)
        L += [self.method_sig(op, "Client::") + " {",
              "  %s p = params ? std::move(*params) : New%s();" % (P, P),
              "  %sReader reader(formats_);" % g,
              "  ::openapi::ClientOperation op;",
              "  op.id = %s;" % cstr(op.id), "  op.method = %s;" % cstr(op.method), "  op.path = %s;" % cstr(op.path),
              "  op.produces = {%s};" % ", ".join(cstr(x) for x in op.produces),
              "  op.consumes = {%s};" % ", ".join(cstr(x) for x in op.consumes),
              "  op.params = &p;", "  op.reader = &reader;"]
        if op.security:
            L.append("  op.auth = auth;")
        L += ["  if (p.Context) op.context = &*p.Context;", "  op.http_client = p.HTTPClient;",
              "  auto r = transport_->Submit(op);", "  if (!r.ok()) return r.error();",
              "  if (auto* s = std::any_cast<std::shared_ptr<%s>>(&*r)) return *s;" % okn,
              "  return ::openapi::UnexpectedSuccess(%s, r->type().name());" % cstr(op.id), "}", ""]
        return L
