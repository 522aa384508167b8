"""The model description the emitters share: records, their fields and rules, read once from
a swagger document with the defaulting rules of nullability and omission applied."""
import json

from . import names


class Field:
    def __init__(self, key):
        self.key = key
        self.go = names.go_name(key)
        self.kind = None          # string integer number boolean datetime map any ref list
        self.ref = None           # record type of a ref field or of list items
        self.ref_is_array = False  # the referenced record is itself a list
        self.items = None       # C++ type of the items of a list of plain values ("values")
        self.item = None          # Field for list items
        self.required = False
        self.nullable = False
        self.omitempty = True
        self.rules = {}           # minLength maxLength pattern enum minimum maximum minItems maxItems uniqueItems
        self.description = ""
        self.name = key           # failure name (path from the record where the schema was written)
        self.format = None
        self.secret = False       # x-secret: the %v text shows no value


class Model:
    def __init__(self, name, definition, kind):
        self.name = name
        self.definition = definition
        self.kind = kind          # object, array, or map (texts under free keys)
        self.fields = []
        self.item = None          # for array records
        self.rules = {}
        self.inline = False
        self.description = ""


PRIMITIVE = {"string": "std::string", "integer": "int64_t", "number": "double", "boolean": "bool"}
STATUS = {200: "OK", 201: "Created", 204: "NoContent", 400: "BadRequest", 401: "Unauthorized", 403: "Forbidden",
          404: "NotFound", 500: "InternalServerError"}
RULE_KEYS = ("minLength", "maxLength", "pattern", "enum", "minimum", "maximum", "minItems", "maxItems", "uniqueItems")


class Document:
    def __init__(self, spec):
        self.spec = spec
        self.models = {}
        self.order = []
        for dname in sorted(spec.get("definitions", {})):
            self._model(names.type_name(dname), dname, spec["definitions"][dname], prefix="", inline=False)

    def _add(self, m):
        if m.name in self.models:
            raise ValueError("two records named %s" % m.name)
        self.models[m.name] = m
        self.order.append(m.name)

    def drop(self, name):
        """Removes a record nothing refers to."""
        for m in self.models.values():
            for f in m.fields + ([m.item] if m.item else []):
                for g in (f, f.item):
                    if g is not None and g.ref == name:
                        raise ValueError("%s is used by %s" % (name, m.name))
        del self.models[name]
        self.order.remove(name)

    def _deref(self, s):
        ref = s["$ref"]
        dname = ref.split("/")[-1]
        return names.type_name(dname), self.spec["definitions"][dname]

    def _model(self, name, dname, s, prefix, inline):
        kind = "array" if s.get("type") == "array" else "object"
        # An object of texts under free keys, and nothing else: the record is that map.
        extra = s.get("additionalProperties")
        if (kind == "object" and "properties" not in s and isinstance(extra, dict)
                and extra.get("type") == "string" and len(extra) == 1):
            kind = "map"
        m = Model(name, dname, kind)
        m.inline = inline
        m.description = s.get("description", "")
        m.rules = {k: s[k] for k in RULE_KEYS if k in s}
        self._add(m)
        if kind == "array":
            m.item = self._field("", s["items"], required=False, owner=name, prefix="", items=True)
            return m
        required = set(s.get("required", []))
        for key in sorted(s.get("properties", {})):
            m.fields.append(self._field(key, s["properties"][key], key in required, name, prefix))
        return m

    def _field(self, key, s, required, owner, prefix, items=False):
        f = Field(key)
        f.required = required
        f.description = s.get("description", "")
        f.name = prefix + key
        f.rules = {k: s[k] for k in RULE_KEYS if k in s}
        f.format = s.get("format")
        f.secret = bool(s.get("x-secret", False))
        t = s.get("type")
        if "$ref" in s:
            f.kind = "ref"
            f.ref, target = self._deref(s)
            f.ref_is_array = target.get("type") == "array"
        elif t == "object" and "properties" in s:
            f.kind = "ref"
            # Items start a fresh path; nested objects carry the keys that lead to them.
            inner_prefix = "" if items else prefix + key + "."
            # x-go-name names an inline record where the default would not fit.
            f.ref = s.get("x-go-name") or owner + ("Items0" if items else names.go_name(key))
            self._model(f.ref, None, s, inner_prefix, inline=True)
        elif t == "object" and isinstance(s.get("additionalProperties"), dict):
            f.kind = "map"
        elif t in (None, "object"):
            # Free-form: any JSON value, kept as read.
            f.kind = "any"
        elif t == "array":
            f.kind = "list"
            f.item = self._field(key, s["items"], False, owner + names.go_name(key), "", items=True)
        elif t == "string" and s.get("format") == "date-time":
            f.kind = "datetime"
        elif t in ("string", "integer", "number", "boolean"):
            f.kind = t
        else:
            raise ValueError("unsupported schema for %s.%s: %s" % (owner, key, json.dumps(s)))
        if items:
            f.nullable = f.kind == "ref" and not f.ref_is_array
            f.omitempty = False
            return f
        # Nullable: nested records always; required fields unless x-nullable is false; others
        # only with x-nullable true. Lists keep absent apart from empty on their own.
        if f.kind == "ref":
            f.nullable = True
        elif f.kind in ("list", "map", "any"):
            f.nullable = False
        elif required:
            f.nullable = s.get("x-nullable", True)
        else:
            f.nullable = s.get("x-nullable", False)
        # Omitted when empty: never when required; lists only with x-omitempty true; the rest
        # unless x-omitempty is false.
        if required:
            f.omitempty = False
        elif f.kind == "list":
            f.omitempty = s.get("x-omitempty", False)
        else:
            f.omitempty = s.get("x-omitempty", True)
        return f

    def sorted_models(self):
        """Records with every record they hold by value before them."""
        done, out = set(), []

        def visit(n, stack=()):
            if n in done:
                return
            if n in stack:
                raise ValueError("records hold each other: %s" % " -> ".join(stack + (n,)))
            m = self.models[n]
            deps = [f for f in m.fields] + ([m.item] if m.item else [])
            for f in deps:
                for g in (f, f.item):
                    if g is not None and g.kind == "ref":
                        visit(g.ref, stack + (n,))
            done.add(n)
            out.append(m)

        for n in sorted(self.models):
            visit(n)
        return out


def load(path):
    with open(path) as fh:
        return Document(json.load(fh))


class Param:
    def __init__(self, p):
        self.name = p["name"]
        self.go = names.go_name(self.name)
        self.loc = p["in"]
        self.required = p.get("required", False) or self.loc == "path"
        self.type = p.get("type")
        self.format = p.get("format")
        self.default = p.get("default")
        self.rules = {k: p[k] for k in RULE_KEYS if k in p}
        self.items = p.get("items")
        self.collection = p.get("collectionFormat", "csv")
        self.schema = p.get("schema")
        self.body_kind = None   # ref, inline, array (body parameters)
        self.body_type = None   # record type of a body, or of a list body's items
        self.body_items = None  # C++ type of a list body's plain items


class Response:
    def __init__(self, code, r):
        self.code = code
        self.kind = None        # None, ref, array, any, file (a byte stream)
        self.ref = None
        # Reply headers the description declares, in name order.
        self.headers = sorted(r.get("headers", {}))
        self.ref_is_array = False  # the referenced record is itself a list
        self.items = None       # C++ type of the items of a list of plain values ("values")
        s = r.get("schema")
        self.schema = s
        if s is None:
            return
        if "$ref" in s:
            self.kind, self.ref = "ref", names.type_name(s["$ref"].split("/")[-1])
        elif s.get("type") == "file":
            self.kind = "file"
        elif s.get("type") == "array" and "$ref" in s.get("items", {}):
            self.kind, self.ref = "array", names.type_name(s["items"]["$ref"].split("/")[-1])
        else:
            self.kind = "any"


class Operation:
    def __init__(self, method, path, o, spec):
        # An operation without an id is named after its method and path ("GetMetrics").
        self.id = o.get("operationId") or names.go_name(method + " " + path)
        self.go = names.go_name(self.id)
        self.method = method.upper()
        self.path = path
        self.group = (o.get("tags") or ["operations"])[0]
        self.consumes = o.get("consumes", spec.get("consumes", ["application/json"]))
        self.produces = o.get("produces", spec.get("produces", ["application/json"]))
        # Whether the description itself names them (a server admits no body type it was not told of).
        self.declares_consumes = "consumes" in o or "consumes" in spec
        sec = o.get("security", spec.get("security", []))
        self.security = [list(alt.keys())[0] for alt in sec if alt]
        # Bound in the byte order of the declared names.
        self.params = sorted((Param(p) for p in o.get("parameters", [])), key=lambda p: p.name)
        self.responses = [Response(int(c), r) for c, r in sorted(o.get("responses", {}).items()) if c != "default"]


def load_operations(doc, inline_responses=False):
    """Operations of the description; inline bodies (and, for clients, inline replies) become
    records of the document."""
    ops = []
    for path in sorted(doc.spec.get("paths", {})):
        for method, o in sorted(doc.spec["paths"][path].items()):
            op = Operation(method, path, o, doc.spec)
            known = set(doc.models)
            for p in op.params:
                if p.loc != "body":
                    continue
                s = p.schema
                if "$ref" in s:
                    p.body_kind, p.body_type = "ref", names.type_name(s["$ref"].split("/")[-1])
                elif s.get("type") == "string" and s.get("format") == "binary":
                    # The body itself, handed on as an unread stream.
                    p.body_kind = "stream"
                elif s.get("type") in PRIMITIVE:
                    # One JSON text (or number) as the whole body.
                    p.body_kind = "text"
                elif s.get("type") in (None, "object") and "properties" not in s:
                    # A free-form body: any JSON value, sent as it is.
                    p.body_kind = "any"
                elif s.get("type") == "array":
                    p.body_kind = "array"
                    p.rules = {k: s[k] for k in RULE_KEYS if k in s}
                    it = s["items"]
                    if "$ref" in it:
                        p.body_type = names.type_name(it["$ref"].split("/")[-1])
                        d = doc.spec.get("definitions", {}).get(it["$ref"].split("/")[-1], {})
                        if d.get("type") in (None, "object") and "properties" not in d and "additionalProperties" not in d:
                            # Items of a free-form record: whatever JSON values the caller sent.
                            p.body_items = "::json::Value"
                    elif it.get("type") in PRIMITIVE:
                        p.body_items = PRIMITIVE[it["type"]]
                    else:
                        p.body_type = op.go + "ParamsBodyItems0"
                        doc._model(p.body_type, None, it, prefix="", inline=True)
                else:
                    p.body_kind, p.body_type = "inline", op.go + "Body"
                    doc._model(p.body_type, None, s, prefix=p.name + ".", inline=True)
            for r in op.responses:
                # A reply with an inline object schema gets a record of the operation's own.
                items = (r.schema or {}).get("items", {}) if (r.schema or {}).get("type") == "array" else None
                if inline_responses and r.kind == "any" and items is not None and items.get("type") in PRIMITIVE:
                    # A list of plain values (texts, numbers).
                    r.kind, r.items = "values", PRIMITIVE[items["type"]]
                elif inline_responses and r.kind == "any" and items is not None and "properties" in items:
                    # A list of inline records: the items get a record of the operation's own.
                    r.kind, r.ref = "array", op.go + STATUS.get(r.code, str(r.code)) + "BodyItems0"
                    doc._model(r.ref, None, items, prefix="", inline=True)
                elif inline_responses and r.kind == "any" and r.schema.get("type") == "object" and "properties" in r.schema:
                    r.kind, r.ref = "ref", op.go + STATUS.get(r.code, str(r.code)) + "Body"
                    doc._model(r.ref, None, r.schema, prefix=op.id + STATUS.get(r.code, str(r.code)) + ".", inline=True)
                # A bare list of inline objects: its items get a record of the operation's own.
                elif (inline_responses and r.kind == "any" and r.schema.get("type") == "array"
                      and r.schema.get("items", {}).get("type") in (None, "object")
                      and "properties" in r.schema.get("items", {})):
                    r.kind, r.ref = "array", op.go + STATUS.get(r.code, str(r.code)) + "BodyItems0"
                    doc._model(r.ref, None, r.schema["items"], prefix="", inline=True)
                elif r.kind == "ref":
                    r.ref_is_array = doc.models[r.ref].kind == "array"
            op.inline_models = [n for n in doc.models if n not in known]
            ops.append(op)
    return ops
