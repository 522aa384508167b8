"""Prints an API description's operations and records as Markdown tables, so a reviewer (and a
test) can read the description line by line. The mechanical columns (type, required,
nullable, omitted when empty) come from the generator's own reading of the schema; rules and
meanings come from the description and the table settings of gen.json."""

import json

from . import names

FULL = ["Key", "Type", "Required", "Nullable", "Omitted when empty", "Rules", "Meaning"]


class Tables:
    def __init__(self, doc, config):
        self.doc = doc
        t = config.get("tables", {})
        self.style = t.get("style", {})
        self.models = t.get("models", {})
        self.groups = t.get("groups", {})

    def opt(self, model, key, default=None):
        return self.models.get(model, {}).get(key, self.style.get(key, default))

    def type_text(self, model, f):
        if f.kind == "ref":
            return "record `%s`" % f.ref
        if f.kind == "list":
            return "list of " + self.type_text(model, f.item)
        return {"string": "string", "integer": "integer", "number": "number", "boolean": "boolean",
                "datetime": "date-time", "map": "map of string to string", "any": "any"}[f.kind]

    def cell(self, model, f, col):
        yn = lambda b: "yes" if b else "no"
        if col == "Key":
            return "`%s`" % f.key if self.opt(model, "keyQuote", False) else f.key
        if col == "Type":
            return self.type_text(model, f)
        if col == "Required":
            return yn(f.required)
        if col == "Nullable":
            if f.kind == "list":
                # "list": absent and empty differ; a list left out when empty keeps no such difference.
                return "no" if f.omitempty else self.opt(model, "listNullable", "list")
            return yn(f.nullable)
        if col == "Omitted when empty":
            if f.kind == "datetime" and not f.nullable and not f.omitempty:
                return self.opt(model, "neverOmitted", "no")
            return yn(f.omitempty)
        if col == "Rules":
            return self.models.get(model, {}).get("rules", {}).get(f.key, "none")
        if col == "Meaning":
            return f.description
        raise ValueError(col)

    def render(self, name):
        cols = self.opt(name, "columns", FULL)
        lines = ["## " + name, "| " + " | ".join(cols) + " |", "|" + "---|" * len(cols)]
        if name in self.groups:
            for member in self.groups[name]:
                for i, f in enumerate(self.doc.models[member].fields):
                    row = ["`%s`" % member if i == 0 else ""]
                    row += [self.cell(name, f, c) for c in cols[1:]]
                    lines.append(("| " + " | ".join(row) + " |").replace("|  |", "| |"))
            return lines
        for f in self.doc.models[name].fields:
            lines.append("| " + " | ".join(self.cell(name, f, c) for c in cols) + " |")
        return lines

    def operations(self):
        """One row per operation: id, method and path, security, success reply."""
        from . import schema
        ops = schema.load_operations(schema.Document(self.doc.spec))
        if not ops:
            return []
        lines = ["## Operations", "| Operation | Method and path | Security | Success reply |", "|---|---|---|---|"]
        for op in sorted(ops, key=lambda o: o.id):
            ok = next((r for r in op.responses if 200 <= r.code < 300), None)
            raw = self.doc.spec["paths"][op.path][op.method.lower()]["responses"][str(ok.code)] if ok else {}
            s = raw.get("schema")
            if ok is None:
                reply = "none"
            elif s is None:
                reply = "%d, no body" % ok.code
            elif "$ref" in s:
                reply = "%d with `%s`" % (ok.code, s["$ref"].split("/")[-1])
            elif s.get("type") == "array" and "$ref" in s.get("items", {}):
                reply = "%d with a list of `%s`" % (ok.code, s["items"]["$ref"].split("/")[-1])
            elif s.get("type") == "file":
                reply = "%d with a byte stream" % ok.code
            else:
                reply = "%d with an inline body" % ok.code
            sec = " or ".join("`%s`" % x for x in op.security) or "none"
            lines.append('| `%s` | %s "%s" | %s | %s |' % (op.id, op.method, op.path, sec, reply))
        return lines + [""]

    def route_table(self):
        """The route table: one row per operation, by path and then method (byte order)."""
        from . import schema
        ops = schema.load_operations(schema.Document(self.doc.spec))
        if not ops:
            return []
        lines = ["## Route table", "| Method | Path | Operation id | Group | Operation type | Security |",
                 "|---|---|---|---|---|---|"]
        for op in sorted(ops, key=lambda o: (o.path, o.method)):
            group = "_".join(w.lower() for w in names.split_words(op.group))
            sec = ", then ".join("`%s`" % x for x in op.security) or "none"
            lines.append('| %s | "%s" | "%s" | `%s` | `%s` | %s |' % (op.method, op.path, op.id, group, op.go, sec))
        return lines + [""]

    def parameters(self):
        """Per operation: its parameters in binding order (byte order of the names), where each
        is read from, its type, whether it is required, its default, bounds, pattern, allowed
        values, list format and other rules, and the field it fills. The keys of an inline
        body follow its row, named below it ("Body.serverId"), so their rules show too."""
        from . import schema
        ops = schema.load_operations(schema.Document(self.doc.spec))
        raw_ops = {(p, m.upper()): o for p, item in self.doc.spec["paths"].items() for m, o in item.items()}
        head = ["Parameter", "In", "Type", "Required", "Default", "Maximum", "Minimum", "Pattern", "Enum",
                "Collection format", "Other rules", "Field"]
        lines = []
        for op in sorted(ops, key=lambda o: o.id):
            if not op.params:
                continue
            raw = {p["name"]: p for p in raw_ops[(op.path, op.method)].get("parameters", [])}
            lines += ["## Parameters of `%s`" % op.id, "| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
            for p in op.params:
                r = raw[p.name]
                s = r.get("schema", r) if p.loc == "body" else r
                lines.append(self._param_row('"%s"' % p.name, p.loc, s, p.required, r.get("collectionFormat"),
                                             "`%s`" % p.go))
                if p.loc == "body":
                    lines += self._body_rows(p.name, s)
            lines.append("")
        return lines

    @staticmethod
    def _text(v):
        # Texts as written (a pattern's backslashes stay single); a bar would split the cell.
        t = '"%s"' % v if isinstance(v, str) else json.dumps(v, ensure_ascii=False)
        return t.replace("|", "\\|")

    def _type(self, s):
        if "$ref" in s:
            return "record `%s`" % names.type_name(s["$ref"].split("/")[-1])
        t = s.get("type", "any")
        if t == "array":
            return "list of " + self._type(s.get("items", {}))
        if t == "object":
            return "inline record" if "properties" in s else "map"
        return t + ("(%s)" % s["format"] if "format" in s else "")

    def _param_row(self, name, loc, s, required, collection, field):
        def bound(key):
            if key not in s:
                return "none"
            excl = s.get("exclusive" + key[0].upper() + key[1:], False)
            return "%s%s" % (s[key], " (exclusive)" if excl else "")
        other = ["%s %s" % (k, self._text(s[k])) for k in ("minLength", "maxLength", "minItems", "maxItems",
                                                          "uniqueItems", "x-nullable", "x-omitempty") if k in s]
        items = s.get("items", {}) if s.get("type") == "array" else {}
        enum = s.get("enum", items.get("enum"))
        pattern = s.get("pattern", items.get("pattern"))
        if s.get("type") == "array" and loc != "body":
            collection = collection or "csv"
        cells = [name, loc, self._type(s), "yes" if required else "no",
                 self._text(s["default"]) if "default" in s else "none", bound("maximum"), bound("minimum"),
                 self._text(pattern) if pattern is not None else "none",
                 ", ".join(self._text(v) for v in enum) if enum else "none", collection or "none",
                 "; ".join(other) or "none", field]
        return "| " + " | ".join(cells) + " |"

    def _body_rows(self, prefix, s):
        out = []
        if s.get("type") == "array" and "properties" in s.get("items", {}):
            return self._body_rows(prefix + "[]", s["items"])
        req = set(s.get("required", []))
        for key in sorted(s.get("properties", {})):
            f = s["properties"][key]
            name = "%s.%s" % (prefix, key)
            out.append(self._param_row('"%s"' % name, "body", f, key in req, None, "`%s`" % names.go_name(key)))
            out += self._body_rows(name, f)
        return out

    def all(self):
        out = self.operations() + self.route_table() + self.parameters()
        names = list(self.groups) + [m.name for m in self.doc.sorted_models() if m.kind == "object"]
        grouped = {m for g in self.groups.values() for m in g}
        for n in sorted(set(names) - grouped):
            out += self.render(n) + [""]
        return "\n".join(out)
