"""The flattened copy of a description: every inline object schema nested in a definition, a
request body or a reply becomes a definition of its own, named as the generated code names its
record. Array items are replaced by a reference to their new definition; nested objects are
only added and stay inline where they stand."""
import copy

from . import names

STATUS = {200: "OK", 201: "Created", 202: "Accepted", 204: "NoContent", 400: "BadRequest", 401: "Unauthorized",
          403: "Forbidden", 404: "NotFound", 422: "UnprocessableEntity", 500: "InternalServerError"}


def _is_object(s):
    return isinstance(s, dict) and "$ref" not in s and s.get("type") in (None, "object") and "properties" in s


class _Flattener:
    def __init__(self, spec):
        self.spec = copy.deepcopy(spec)
        self.added = {}

    def add(self, name, s):
        if name in self.spec["definitions"] or name in self.added:
            raise ValueError("two definitions named %s" % name)
        self.added[name] = s

    def children(self, owner, s):
        """Walks the schema s whose record is named owner."""
        for key in sorted(s.get("properties", {})):
            p = s["properties"][key]
            if _is_object(p):
                name = owner + names.go_name(key)
                self.children(name, p)
                self.add(name, copy.deepcopy(p))
            elif isinstance(p, dict) and p.get("type") == "array":
                self.items(owner + names.go_name(key), p)
        if s.get("type") == "array":
            self.items(owner, s)

    def items(self, owner, arr):
        it = arr.get("items")
        if not _is_object(it):
            return
        name = owner + "Items0"
        self.children(name, it)
        self.add(name, it)
        arr["items"] = {"$ref": "#/definitions/" + name}

    def run(self):
        for dname in sorted(self.spec.get("definitions", {})):
            self.children(names.type_name(dname), self.spec["definitions"][dname])
        for path in sorted(self.spec.get("paths", {})):
            for method, o in sorted(self.spec["paths"][path].items()):
                if method == "parameters":
                    continue
                op = names.go_name(o.get("operationId") or method + " " + path)
                for p in o.get("parameters", []):
                    s = p.get("schema")
                    if p.get("in") == "body" and isinstance(s, dict) and "$ref" not in s:
                        self.children(op + "ParamsBody", s)
                for code, r in sorted(o.get("responses", {}).items()):
                    s = r.get("schema")
                    if not isinstance(s, dict) or "$ref" in s or code == "default":
                        continue
                    self.children(op + STATUS.get(int(code), code) + "Body", s)
        for name in sorted(self.added):
            self.spec["definitions"][name] = self.added[name]
        return self.spec


def flatten(spec):
    """The flattened copy of spec (spec itself is left as it is)."""
    return _Flattener(spec).run()
