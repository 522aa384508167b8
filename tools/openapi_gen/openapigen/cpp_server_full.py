"""The full API object of a description whose gen.json has a "server" block: token checks per
security scheme, media codecs, Validate, HandlerFor, Serve with a per-route builder, the
documentation page and the embedded description texts."""
import json

from . import names

# Every generated server caps request bodies unless gen.json's bodyLimits say otherwise:
# decoded bodies 16 MiB, byte streams 64 MiB.
DEFAULT_BODY_LIMITS = {"json": 16 << 20, "stream": 64 << 20}


def cstr(s):
    return json.dumps(s, ensure_ascii=False)


def _html(s):
    return s.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace('"', "&quot;")


def _raw(text):
    """A C++ raw string literal of text, split so no piece is too long for a compiler."""
    delim = "tcdoc"
    assert (")%s\"" % delim) not in text
    pieces, size = [], 60000
    for i in range(0, len(text), size):
        pieces.append('R"%s(%s)%s"' % (delim, text[i:i + size], delim))
    return "\n".join(pieces) if pieces else '""'


class Full:
    """Mixed into the server emitter."""

    def schemes(self):
        return dict(sorted(self.doc.spec.get("securityDefinitions", {}).items()))

    def codec_names(self, kind):
        return self.cfg.get(kind, {})

    def full_decl(self):
        api = self.api
        schemes = self.schemes()
        L = ["// The embedded description: as written, and flattened (every nested inline object a",
             "// definition of its own).",
             "extern const std::string_view DescriptionJSON;", "extern const std::string_view FlatDescriptionJSON;", "",
             "// What runs one matched operation; the per-route builder of Serve wraps it.",
             "using OperationHandler = std::function<void(::openapi::ResponseSink&, ::openapi::ServerRequest&, const ::openapi::RouteMatch&)>;",
             "using RouteBuilder = std::function<OperationHandler(OperationHandler)>;",
             "using APIHandler = std::function<void(::openapi::ResponseSink&, ::openapi::ServerRequest&)>;", "",
             "// The API object: a handler slot per operation and a token check per security scheme (each a",
             "// 501 stub until bound), the media codecs, the error writer and the route table.",
             "class %s {" % api, " public:", "  explicit %s(std::string description);" % api,
             "  %s(const %s&) = delete;" % (api, api), "  %s& operator=(const %s&) = delete;" % (api, api),
             "  APIContext context;", ""]
        for name in schemes:
            L.append("  ::openapi::TokenCheck<std::any> %sAuth;" % name)
        L += ["  // Accepts every principal.",
              "  std::function<core::Error(::openapi::ServerRequest&, const std::any&)> APIAuthorizer;"]
        for n in self.cfg.get("registrations", []):
            L.append("  ::openapi::MediaCodecPtr %s;" % n)
        L += ["  // Writes every error reply; read afresh at each request.",
              "  std::function<void(::openapi::ResponseSink&, ::openapi::ServerRequest&, const core::Error&)> ServeError;",
              "  std::function<void()> PreServerShutdown = [] {};", "  std::function<void()> ServerShutdown = [] {};", ""]
        for op in sorted(self.ops, key=lambda o: o.id):
            L.append("  std::shared_ptr<%s::%sHandler> %s;" % (self.gns(op), op.go, self.slot(op)))
        L += ["",
              "  // Every registration that is absent: \"missing registration: ...\"; stubs count as registered.",
              "  core::Error Validate() const;",
              "  // The codecs of the media types (exact text), a registered one replacing the built-in.",
              "  ::openapi::MediaCodecs ConsumersFor(const std::vector<std::string>& media_types) const;",
              "  ::openapi::MediaCodecs ProducersFor(const std::vector<std::string>& media_types) const;",
              "  void RegisterConsumer(std::string media_type, ::openapi::MediaCodecPtr c);",
              "  void RegisterProducer(std::string media_type, ::openapi::MediaCodecPtr p);",
              "  // An API-key authenticator per scheme this API knows (names compare exactly).",
              "  std::map<std::string, ::openapi::Authenticator<std::any>> AuthenticatorsFor(",
              "      const std::map<std::string, ::openapi::SecurityScheme>& schemes) const;",
              "  // The operation of a method (any case) and a path relative to the base path; null when none.",
              "  const OperationHandler* HandlerFor(std::string_view method, std::string_view path) const;",
              "  // What the operation a method and a path (relative to the base path) route to makes of",
              "  // a request's body, from the router Serve built: its cap (the one the operation checks)",
              "  // and whether it reads the body as it comes (gen.json's streamedBodies). None when no",
              "  // route matches. Asked from the head alone, before the body is read.",
              "  ::openapi::BodyRule BodyRuleFor(std::string_view method, std::string_view path) const;",
              "  // Builds the route table from the slots as they are now, when it is empty.",
              "  void Init();",
              "  // The handler of the whole API. The first call builds the route table and the router",
              "  // (authenticators, codecs and the authorizer as they are then); builder wraps each",
              "  // matched operation.",
              "  APIHandler Serve(RouteBuilder builder = nullptr);",
              "  // When set, Serve returns what it makes of the builder instead of its own router.",
              "  std::function<APIHandler(RouteBuilder)> Middleware;",
              "  // The media types taken when an operation and the description name none.",
              "  const std::string& DefaultConsumes() const { return default_consumes_; }",
              "  const std::string& DefaultProduces() const { return default_produces_; }",
              "  void SetDefaultConsumes(std::string mt) { default_consumes_ = std::move(mt); }",
              "  void SetDefaultProduces(std::string mt) { default_produces_ = std::move(mt); }",
              "  // The error writer of an operation (any id, the empty one included): ServeError.",
              "  auto ServeErrorFor(std::string_view) const { return ServeError; }",
              "  const auto& Authorizer() const { return APIAuthorizer; }",
              "  // The named string formats parameters are checked against. A format registered here",
              "  // is this API's own: the runtime's shared default table is copied, never changed.",
              "  const ::openapi::Registry& Formats() const { return *context.formats; }",
              "  void RegisterFormat(std::string name, ::openapi::Registry::Check check);",
              "  const std::string& Description() const { return description_; }",
              "  static constexpr std::string_view kBasePath = %s;" % cstr(self.doc.spec.get("basePath", "")),
              "", " private:",
              "  void ServeHTTP(::openapi::ResponseSink& w, ::openapi::ServerRequest& r);",
              "  // Each operation group's share of the constructor (its 501 stubs) and of Init (its",
              "  // operation objects), defined in the group's own source so that a group compiles alone."] + [
              l % g for g in self.group_parts() for l in ("  void Stub%sHandlers();", "  void Init%sOperations();")] + [
              "  std::string description_;",
              "  std::string default_consumes_ = %s, default_produces_ = %s;" % (
                  cstr((self.doc.spec.get("consumes") or ["application/json"])[0]),
                  cstr((self.doc.spec.get("produces") or ["application/json"])[0])),
              "  std::shared_ptr<::openapi::Registry> own_formats_;",
              "  std::map<std::string, std::map<std::string, OperationHandler>> handlers_;",
              "  // An operation object the table holds, with what sets its media types and what serves",
              "  // it (its type is known only to its group's source, which passes both to AddOperation).",
              "  using SetMediaFn = void (*)(void* object, std::vector<std::string> readers, ::openapi::MediaCodecs producers);",
              "  using ServeFn = void (*)(void* object, ::openapi::ResponseSink& w, ::openapi::ServerRequest& r,",
              "                          const ::openapi::RouteMatch& m);",
              "  struct OperationObject {",
              "    std::shared_ptr<void> object;",
              "    SetMediaFn set_media;",
              "  };",
              "  void AddOperation(std::string id, std::string method, std::string path, std::shared_ptr<void> object,",
              "                    SetMediaFn set_media, ServeFn serve);",
              "  std::map<std::string, OperationObject> objects_;",
              "  ::openapi::MediaCodecs custom_consumers_, custom_producers_;",
              "  ::openapi::Router router_;", "  std::vector<OperationHandler> routes_;",
              "  // By route: which cap of the context its body has (0 open, 1 secured, 2 byte stream) and",
              "  // whether it streams.",
              "  std::vector<std::pair<int, bool>> body_rules_;", "  bool served_ = false;", "};", ""]
        return L

    def group_parts(self):
        """The API object's per-group member names: each group's type-like name, in group order."""
        return [names.go_name(ops[0].group) for _, ops in sorted(self.groups().items())]

    def group_stubs(self, ops):
        """Stub<Group>Handlers: a 501 stub in each slot of the group, in id order."""
        L = ["void %s::Stub%sHandlers() {" % (self.api, names.go_name(ops[0].group))]
        for op in sorted(ops, key=lambda o: o.id):
            msg = "operation %s.%s has not yet been implemented" % (self.group_name(op), op.go)
            args = self.handle_args(op).replace(" params", "").replace(" principal", "")
            g = self.gns(op)
            L.append("  %s = std::make_shared<%s::%sHandlerFunc>([](%s::%s) {" % (self.slot(op), g, op.go, g, args))
            L.append("    return ::openapi::NewErrorResponder(501, %s);" % cstr(msg))
            L.append("  });")
        return L + ["}", ""]

    def group_api_source(self, ops):
        """One group's share of the API object: the 501 stubs of its slots and its operation
        objects in the route table (each op in id order, as the whole object had them)."""
        api, part = self.api, names.go_name(ops[0].group)
        L = self.group_stubs(ops)
        L += ["void %s::Init%sOperations() {" % (api, part)]
        for op in sorted(ops, key=lambda o: o.id):
            t = "%s::%s" % (self.gns(op), op.go)
            L += ["  AddOperation(%s, %s, %s, std::make_shared<%s>(&context, %s)," % (
                      cstr(op.id), cstr(op.method), cstr(op.path), t, self.slot(op)),
                  "      [](void* o, std::vector<std::string> readers, ::openapi::MediaCodecs producers) {",
                  "        static_cast<%s*>(o)->SetMedia(std::move(readers), std::move(producers));" % t, "      },",
                  "      [](void* o, ::openapi::ResponseSink& w, ::openapi::ServerRequest& r, const ::openapi::RouteMatch& m) {",
                  "        static_cast<%s*>(o)->ServeHTTP(w, r, m);" % t, "      });"]
        L += ["}", ""]
        return L

    def docs_page(self):
        info = self.doc.spec.get("info", {})
        title = _html(info.get("title", ""))
        rows = []
        for op in sorted(self.ops, key=lambda o: (o.path, o.method)):
            raw = self.doc.spec["paths"][op.path][op.method.lower()]
            text = raw.get("summary") or raw.get("description") or ""
            sec = ", ".join(op.security) or "none"
            rows.append("<tr><td>%s</td><td><code>%s%s</code></td><td>%s</td><td>%s</td><td>%s</td></tr>" % (
                op.method, _html(self.doc.spec.get("basePath", "")), _html(op.path), _html(op.id), _html(text), sec))
        return ("<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<title>%s</title>\n"
                "<style>body{font-family:sans-serif;margin:2em}table{border-collapse:collapse}"
                "td,th{border:1px solid #ccc;padding:4px 8px;text-align:left}</style>\n</head>\n<body>\n"
                "<h1>%s</h1>\n<p>%s (version %s)</p>\n<table>\n<tr><th>Method</th><th>Path</th><th>Operation</th>"
                "<th>Summary</th><th>Security</th></tr>\n%s\n</table>\n</body>\n</html>\n") % (
                    title, title, _html(info.get("description", "")), _html(info.get("version", "")), "\n".join(rows))

    def embedded_source(self):
        from . import flatten
        flat = json.dumps(flatten.flatten(self.doc.spec), indent=2, ensure_ascii=False) + "\n"
        return "\n".join(["// Generated from the API description; do not edit.", '#include "%s"' % self.include, "",
                          "namespace %s {" % self.ns, "",
                          "const std::string_view DescriptionJSON = %s;" % _raw(self.description_text),
                          "const std::string_view FlatDescriptionJSON = %s;" % _raw(flat), "",
                          "}  // namespace %s" % self.ns, ""])

    def full_source(self):
        api = self.api
        schemes = self.schemes()
        L = ["%s::%s(std::string description) : description_(std::move(description)) {" % (api, api)]
        for name, d in schemes.items():
            msg = "api key auth (%s) %s from %s param [%s] has not yet been implemented" % (
                name, d.get("name", ""), d.get("in", ""), d.get("name", ""))
            L += ["  %sAuth = [](std::string_view) {" % name, "    ::openapi::AuthResult<std::any> r;",
                  "    r.err = ::openapi::NewAPIError(501, %s);" % cstr(msg), "    return r;", "  };"]
        L += ["  APIAuthorizer = [](::openapi::ServerRequest&, const std::any&) { return core::Error(); };"]
        stubs = self.cfg.get("stubProducers", {})
        for n in self.cfg.get("registrations", []):
            if n in stubs:
                L.append("  %s = std::make_shared<::openapi::MediaCodec>(%s, ::openapi::NewAPIError(501, %s));" % (
                    n, cstr(n), cstr(stubs[n])))
            else:
                L.append("  %s = std::make_shared<::openapi::MediaCodec>(%s);" % (n, cstr(n)))
        L += ["  ServeError = [](::openapi::ResponseSink& w, ::openapi::ServerRequest& r, const core::Error& e) {",
              "    ::openapi::ServeError(w, r.Method(), e);", "  };",
              "  context.serve_error = [this](::openapi::ResponseSink& w, ::openapi::ServerRequest& r, const core::Error& e) {",
              "    ServeError(w, r, e);", "  };"]
        lim = self.cfg.get("bodyLimits", {})
        if lim:
            L += ["  context.max_body = int64_t{%d};" % lim.get("json", DEFAULT_BODY_LIMITS["json"]),
                  "  context.max_stream_body = int64_t{%d};" % lim.get("stream", DEFAULT_BODY_LIMITS["stream"])]
            if "open" in lim:
                L.append("  context.max_open_body = int64_t{%d};" % lim["open"])
        L += ["  Stub%sHandlers();" % g for g in self.group_parts()]
        L += ["}", ""]
        # Validate
        L += ["core::Error %s::Validate() const {" % api, "  std::vector<std::string> missing;"]
        for n in self.cfg.get("registrations", []):
            L.append("  if (!%s) missing.emplace_back(%s);" % (n, cstr(n)))
        for name, d in schemes.items():
            L.append("  if (!%sAuth) missing.emplace_back(%s);" % (name, cstr(d.get("name", name) + "Auth")))
        for op in sorted(self.ops, key=lambda o: o.id):
            L.append("  if (!%s) missing.emplace_back(%s);" % (self.slot(op), cstr("%s.%sHandler" % (names.go_name(op.group), op.go))))
        L += ["  if (missing.empty()) return nullptr;",
              "  return core::Errorf(\"missing registration: %s\", core::strings::Join(missing, \", \"));", "}", ""]
        # codecs
        for kind, custom in (("consumers", "custom_consumers_"), ("producers", "custom_producers_")):
            fn = "ConsumersFor" if kind == "consumers" else "ProducersFor"
            L += ["::openapi::MediaCodecs %s::%s(const std::vector<std::string>& media_types) const {" % (api, fn),
                  "  ::openapi::MediaCodecs out;", "  for (const auto& mt : media_types) {"]
            for mt, field in sorted(self.codec_names(kind).items()):
                L.append("    if (mt == %s && %s) out[mt] = %s;" % (cstr(mt), field, field))
            L += ["    if (auto it = %s.find(mt); it != %s.end()) out[mt] = it->second;" % (custom, custom), "  }",
                  "  return out;", "}", ""]
        L += ["void %s::RegisterConsumer(std::string media_type, ::openapi::MediaCodecPtr c) {" % api,
              "  custom_consumers_[std::move(media_type)] = std::move(c);", "}", "",
              "void %s::RegisterProducer(std::string media_type, ::openapi::MediaCodecPtr p) {" % api,
              "  custom_producers_[std::move(media_type)] = std::move(p);", "}", ""]
        L += ["std::map<std::string, ::openapi::Authenticator<std::any>> %s::AuthenticatorsFor(" % api,
              "    const std::map<std::string, ::openapi::SecurityScheme>& schemes) const {",
              "  std::map<std::string, ::openapi::Authenticator<std::any>> out;"]
        if schemes:
            L.append("  for (const auto& [name, s] : schemes) {")
            for name in schemes:
                L.append("    if (name == %s) out[name] = ::openapi::APIKeyAuthenticator<std::any>(s.name, s.in, %sAuth);" % (cstr(name), name))
            L.append("  }")
        else:
            # An API without security schemes has no authenticator to make.
            L.append("  (void)schemes;")
        L += ["  return out;", "}", ""]
        L += ["const OperationHandler* %s::HandlerFor(std::string_view method, std::string_view path) const {" % api,
              "  std::string m = core::strings::ToUpper(method);",
              "  auto byMethod = handlers_.find(m);", "  if (byMethod == handlers_.end()) return nullptr;",
              "  auto it = byMethod->second.find(std::string(path == \"/\" ? \"\" : path));",
              "  return it == byMethod->second.end() ? nullptr : &it->second;", "}", ""]
        # The groups' operation objects enter the table here, so its containers are made in this
        # source alone.
        L += ["void %s::AddOperation(std::string id, std::string method, std::string path, std::shared_ptr<void> object," % api,
              " " * len("void %s::AddOperation(" % api) + "SetMediaFn set_media, ServeFn serve) {",
              "  handlers_[method][path] = [object, serve](::openapi::ResponseSink& w, ::openapi::ServerRequest& r,",
              "                                            const ::openapi::RouteMatch& m) { serve(object.get(), w, r, m); };",
              "  objects_[id] = {std::move(object), set_media};", "}", ""]
        L += ["void %s::Init() {" % api, "  if (!handlers_.empty()) return;"]
        L += ["  Init%sOperations();" % g for g in self.group_parts()]
        L += ["}", ""]
        # Serve
        scheme_lit = ", ".join("{%s, {%s, %s, %s}}" % (cstr(n), cstr(d.get("type", "")), cstr(d.get("name", "")), cstr(d.get("in", "")))
                               for n, d in schemes.items())
        L += ["void %s::RegisterFormat(std::string name, ::openapi::Registry::Check check) {" % api,
              "  if (!own_formats_) {",
              "    own_formats_ = std::make_shared<::openapi::Registry>(*context.formats);",
              "    context.formats = own_formats_.get();",
              "  }",
              "  own_formats_->Add(std::move(name), std::move(check));", "}", ""]
        L += ["APIHandler %s::Serve(RouteBuilder builder) {" % api, "  Init();",
              "  if (Middleware) return Middleware(std::move(builder));", "  if (!served_) {", "    served_ = true;",
              "    static const std::map<std::string, ::openapi::SecurityScheme> schemes = {%s};" % scheme_lit,
              "    context.authenticators = AuthenticatorsFor(schemes);",
              "    context.authorizer = APIAuthorizer;"]
        # One row per operation in the order they are read (by path, then method), which is the
        # router's: a table, not a block per operation, keeps this source quick to compile.
        L += ["    struct Served {", "      std::string_view method, path, id;",
              "      std::vector<std::string> consumes, produces;", "      int body;", "      bool streams;", "    };",
              "    static const Served table[] = {"]
        for op in self.ops:
            body = self.body_kind(op)
            L.append("        {%s, %s, %s, {%s}, {%s}, %d, %s}," % (cstr(op.method), cstr(op.path), cstr(op.id),
                                                             ", ".join(cstr(c) for c in op.consumes),
                                                             ", ".join(cstr(c) for c in op.produces), body,
                                                             "true" if op.id in self.streamed else "false"))
        L += ["    };",
              "    for (const Served& op : table) {",
              "      const OperationHandler* h = HandlerFor(op.method, op.path);",
              "      if (!h) continue;",
              "      std::vector<std::string> readers;",
              "      for (const auto& [mt, _] : ConsumersFor(op.consumes)) readers.push_back(mt);",
              "      const OperationObject& o = objects_.at(std::string(op.id));",
              "      o.set_media(o.object.get(), std::move(readers), ProducersFor(op.produces));",
              "      router_.Add(op.method, op.path);",
              "      body_rules_.emplace_back(op.body, op.streams);",
              "      routes_.push_back(builder ? builder(*h) : *h);", "    }"] if self.ops else []
        L += ["  }", "  return [this](::openapi::ResponseSink& w, ::openapi::ServerRequest& r) { ServeHTTP(w, r); };", "}", ""]
        L += self.body_rule_source()
        docs = self.docs_page()
        L += ["void %s::ServeHTTP(::openapi::ResponseSink& w, ::openapi::ServerRequest& r) {" % api,
              "  static constexpr std::string_view kDocs = %s;" % _raw(docs),
              "  if (r.EscapedPath() == %s) {" % cstr(self.doc.spec.get("basePath", "") + "/docs"),
              "    w.SetHeader(\"Content-Type\", \"text/html; charset=utf-8\");", "    w.WriteHeader(200);",
              "    if (r.Method() != \"HEAD\") (void)w.Write(kDocs);", "    return;", "  }",
              "  auto m = router_.Match(r.Method(), r.Path(), r.EscapedPath());",
              "  if (!m.ok()) return ServeError(w, r, m.error());",
              "  routes_[static_cast<size_t>(m->route)](w, r, *m);", "}", ""]
        return L
