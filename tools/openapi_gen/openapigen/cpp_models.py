"""C++ records of a description's definitions: struct with its fields() descriptor, Validate,
Go's %v / %+v text, and MarshalBinary / UnmarshalBinary over platform/json."""
import json

from .schema import Field

SCALAR = {"string": "std::string", "integer": "int64_t", "number": "double", "boolean": "bool",
          "datetime": "::openapi::DateTime", "map": "std::map<std::string, std::string>", "any": "::json::Value"}
ZERO = {"integer": " = 0", "number": " = 0", "boolean": " = false"}


def cstr(s):
    return json.dumps(s, ensure_ascii=False)


class Emitter:
    def __init__(self, doc, namespace, include, only=None, models_ns=None):
        self.doc = doc
        self.ns = namespace
        self.include = include  # the header's include path
        self.q = "::" + namespace + "::"
        # With only, the emitter writes those records (an API's inline bodies) and refers to
        # the others in the models namespace.
        self.only = only
        self.models_q = "::" + (models_ns or namespace) + "::"
        # Record -> keys whose values the %v text masks (tokens, passwords).
        self.secrets = {}
        # "Record.key" of lists (or "Record" of list records) whose null items are checked as
        # items without any key, so a handler never meets a null item.
        self.null_items_refused = set()

    # With groups (record -> operation group), those records live in the group's namespace.
    groups = None

    def qual(self, name):
        if self.only is not None and name not in self.only:
            return self.models_q + name
        if self.groups and name in self.groups:
            return self.q + self.groups[name] + "::" + name
        return self.q + name

    def emitted(self, subset=None):
        return [m for m in self.doc.sorted_models()
                if (self.only is None or m.name in self.only) and (subset is None or m.name in subset)]

    # ---- types ----
    def value_type(self, f):
        if f.kind == "ref":
            return self.qual(f.ref)
        if f.kind == "list":
            return "std::vector<%s>" % self.field_type(f.item)
        if f.kind == "map" and f.item is not None:
            return "std::map<std::string, %s>" % self.qual(f.item.ref)
        if f.kind == "integer" and f.format == "int32":
            # A number outside 32 bits is refused when read, never cut.
            return "int32_t"
        return SCALAR[f.kind]

    def field_type(self, f):
        t = self.value_type(f)
        if f.boxed:
            return "::openapi::Box<%s>" % t
        if f.kind == "list":
            # A list keeps absent apart from empty unless it is left out when empty anyway.
            return t if f.omitempty else "std::optional<%s>" % t
        return "std::optional<%s>" % t if f.nullable else t

    def present(self, f, expr):
        """C++ condition: the field holds a value (for optional-held fields)."""
        return expr + ".has_value()"

    def is_optional(self, f):
        return self.field_type(f).startswith(("std::optional<", "::openapi::Box<"))

    # ---- header ----
    def header(self):
        out = ["// Generated from the API description; do not edit.", "#pragma once", "#include <cstdint>",
               "#include <map>", "#include <optional>", "#include <string>", "#include <string_view>",
               "#include <tuple>", "#include <vector>", "", '#include "platform/core/fmt.h"',
               '#include "platform/core/result.h"', '#include "platform/dyn/fields.h"',
               '#include "platform/openapi/datetime.h"', '#include "platform/openapi/formats.h"', ""]
        if self.uses_any():
            at = out.index('#include "platform/dyn/fields.h"') + 1
            out[at:at] = ['#include "platform/json/json.h"']
        boxed = any(f.boxed for m in self.emitted() for f in m.fields)
        if boxed:
            at = out.index('#include "platform/core/fmt.h"')
            out[at:at] = ['#include "platform/openapi/box.h"']
        out += ["namespace %s {" % self.ns, ""]
        if boxed:
            # Records that hold each other through boxes are named before any is written.
            out += ["struct %s;" % m.name for m in self.emitted() if m.kind == "object"] + [""]
        out += self.struct_lines()
        out += ["}  // namespace %s" % self.ns, ""]
        return "\n".join(out)

    def uses_any(self):
        return any(f.kind == "any" or (f.kind == "list" and f.item.kind == "any") for m in self.emitted() for f in m.fields)

    def struct_lines(self, subset=None):
        out = []
        for m in self.emitted(subset):
            out += self.struct(m)
        return out

    def source_lines(self, subset=None):
        """Validate and %v of the emitted records, with their enum tables first."""
        enums, body = [], []
        for m in self.emitted(subset):
            body += self.validate(m, enums)
            body += self.goformat(m)
        mask = ['constexpr const char* kSecretMask = "***";', ""] if self.secrets else []
        return ["namespace {", ""] + mask + enums + ["}  // namespace", ""] + body

    def methods(self, m):
        return ["  // Nil, or the failures of every failing field (see openapi/validate.h).",
                "  core::Error Validate(const ::openapi::Registry& formats = ::openapi::DefaultFormats()) const;",
                "  core::Result<std::string> MarshalBinary() const;",
                "  // Reads JSON (zero bytes at both ends ignored); the record changes only on success.",
                "  core::Error UnmarshalBinary(std::string_view b);",
                "  void GoFormat(std::string& out, const core::FmtSpec& spec) const;"]

    def struct(self, m):
        doc = (m.description or "").split("\n")[0]
        out = []
        if doc:
            out.append("// %s" % doc)
        if m.kind == "array":
            base = "std::vector<%s>" % self.field_type(m.item)
            out.append("struct %s : %s {" % (m.name, base))
            out.append("  using %s::vector;" % base)
            out += self.methods(m)
            out.append("  // The JSON form is the plain list.")
            out.append("  std::string MarshalJSON() const;")
            out.append("  core::Error UnmarshalJSON(std::string_view raw);")
            out += ["};", ""]
            return out
        if m.kind == "map":
            base = SCALAR["map"]
            out.append("struct %s : %s {" % (m.name, base))
            out.append("  using %s::map;" % base)
            out += self.methods(m)
            out.append("  // The JSON form is the plain object.")
            out.append("  std::string MarshalJSON() const;")
            out.append("  core::Error UnmarshalJSON(std::string_view raw);")
            out += ["};", ""]
            return out
        out.append("struct %s {" % m.name)
        for f in m.fields:
            init = "" if self.is_optional(f) or f.kind not in ZERO else ZERO[f.kind]
            out.append("  %s %s%s;" % (self.field_type(f), f.go, init))
        out.append("")
        out.append("  static constexpr auto fields() {")
        entries = []
        for f in m.fields:
            opt = "dyn::kOmitEmpty" if f.omitempty else "dyn::kNone"
            entries.append("dyn::F(%s, &%s::%s, %s)" % (cstr(f.key), m.name, f.go, opt))
        out.append("    return std::make_tuple(%s);" % (",\n                           ".join(entries)))
        out.append("  }")
        out += self.methods(m)
        out += ["};", ""]
        return out

    # ---- validation ----
    def source(self):
        out = ["// Generated from the API description; do not edit.", '#include "%s"' % self.include, "",
               '#include "platform/openapi/validate.h"', ""]
        if self.uses_any():
            out[-1:-1] = ['#include "platform/openapi/anyvalue.h"']
        out += ["namespace %s {" % self.ns, ""]
        out += self.source_lines()
        out += ["}  // namespace %s" % self.ns, ""]
        return "\n".join(out)

    def enum_table(self, m, f, enums):
        name = "k%s%sEnum" % (m.name, f.go or "Items")
        t = self.value_type(f) if f.kind != "list" else self.value_type(f.item)
        vals = f.rules["enum"]
        lit = ", ".join(cstr(v) if isinstance(v, str) else repr(v) for v in vals)
        # Filled once at start-up, only read afterwards.
        enums.append("const std::vector<%s>& %s() {" % (t, name))
        enums.append("  static const std::vector<%s>* v = new std::vector<%s>{%s};" % (t, t, lit))
        enums.append("  return *v;")
        enums.append("}")
        enums.append("")
        return name + "()"

    def scalar_checks(self, m, f, val, name, enums):
        """Checks of a present value, in the order of the runtime: length, pattern, enum, format;
        minimum, maximum, enum for numbers."""
        r = f.rules
        n = cstr(name)
        lines = []
        if f.kind == "string":
            if "minLength" in r:
                lines.append("::openapi::MinLength(%s, \"body\", %s, %d)" % (n, val, r["minLength"]))
            if "maxLength" in r:
                lines.append("::openapi::MaxLength(%s, \"body\", %s, %d)" % (n, val, r["maxLength"]))
            if "pattern" in r:
                # Compiled once, before main runs: the pattern's own object.
                lines.append("::openapi::Pattern(%s, \"body\", %s, ::openapi::kPattern<%s>)" % (n, val, cstr(r["pattern"])))
            if "enum" in r:
                lines.append("::openapi::Enum<std::string>(%s, \"body\", %s, %s)" % (n, val, self.enum_table(m, f, enums)))
        elif f.kind in ("integer", "number"):
            t = SCALAR[f.kind]
            lim = (lambda v: "int64_t{%d}" % v) if f.kind == "integer" else (lambda v: "%r" % float(v))
            if "minimum" in r:
                lines.append("::openapi::Minimum(%s, \"body\", %s, %s)" % (n, val, lim(r["minimum"])))
            if "maximum" in r:
                lines.append("::openapi::Maximum(%s, \"body\", %s, %s)" % (n, val, lim(r["maximum"])))
            if "enum" in r:
                lines.append("::openapi::Enum<%s>(%s, \"body\", %s, %s)" % (t, n, val, self.enum_table(m, f, enums)))
        elif f.kind == "datetime":
            lines.append("::openapi::FormatOf(%s, \"body\", \"date-time\", (%s).String(), formats)" % (n, val))
        return lines

    def has_checks(self, f):
        if f.required:
            return True
        if f.kind == "ref":
            return True
        if f.kind == "list":
            return bool(f.rules) or f.item.kind == "ref" or bool(f.item.rules)
        if f.kind == "datetime":
            return True
        if f.kind == "map" and f.item is not None:
            return True
        return bool(f.rules)

    def field_validate(self, m, f, enums):
        n = cstr(f.name)
        opt = self.is_optional(f)
        acc = "m.%s" % f.go
        val = "*" + acc if opt else acc
        L = ["core::Error validate%s(const %s& m, const ::openapi::Registry& formats) {" % (f.go, m.name)]
        if f.required:
            if opt:
                L.append("  if (auto e = ::openapi::RequiredPresent(%s, \"body\", %s.has_value())) return e;" % (n, acc))
            elif f.kind in ("list", "map", "ref"):
                L.append("  if (auto e = ::openapi::RequiredPresent(%s, \"body\", !%s.empty())) return e;" % (n, acc))
            elif f.kind == "any":
                L.append("  if (auto e = ::openapi::RequiredAny(%s, \"body\", %s)) return e;" % (n, acc))
            else:
                L.append("  if (auto e = ::openapi::RequiredValue(%s, \"body\", %s)) return e;" % (n, acc))
        else:
            # An absent or, for plain values, empty field is passed over.
            if opt:
                L.append("  if (!%s.has_value()) return nullptr;" % acc)
            elif f.kind in ("list", "map") or f.kind == "ref":
                L.append("  if (%s.empty()) return nullptr;" % acc)
            elif f.kind == "datetime":
                L.append("  if (%s.IsZero()) return nullptr;" % acc)
            elif f.kind == "string":
                if not f.empty_enum_fails:
                    L.append("  if (%s.empty()) return nullptr;" % acc)
            else:
                L.append("  if (%s == %s{}) return nullptr;" % (acc, SCALAR[f.kind]))
        if f.kind == "datetime":
            L.append("  if ((%s).IsZero()) return nullptr;" % val)
        if f.kind == "ref":
            L.append("  return ::openapi::Nested(%s, (%s).Validate(formats));" % (n, val))
        elif f.kind == "map" and f.item is not None:
            # An entry without any member set is missing; the others are checked as records.
            # The entries' order is the map's, so the first failing key is reported.
            L.append("  for (const auto& [k, it] : %s) {" % val)
            L.append("    if (%s) return ::openapi::RequiredPresent(std::string(%s) + \".\" + k, \"body\", false);"
                     % (self.zero_expr(self.doc.models[f.item.ref], "it"), n))
            L.append("    if (auto e = it.Validate(formats)) return e;")
            L.append("  }")
            L.append("  return nullptr;")
        elif f.kind == "list":
            r = f.rules
            if "minItems" in r:
                L.append("  if (auto e = ::openapi::MinItems(%s, \"body\", (%s).size(), %d)) return e;" % (n, val, r["minItems"]))
            if "maxItems" in r:
                L.append("  if (auto e = ::openapi::MaxItems(%s, \"body\", (%s).size(), %d)) return e;" % (n, val, r["maxItems"]))
            if r.get("uniqueItems"):
                L.append("  if (auto e = ::openapi::UniqueItems(%s, \"body\", %s)) return e;" % (n, val))
            L += self.items_loop(m, f.item, val, f.name, enums, "%s.%s" % (m.name, f.key) in self.null_items_refused)
            L.append("  return nullptr;")
        else:
            for c in self.scalar_checks(m, f, val, f.name, enums):
                L.append("  if (auto e = %s) return e;" % c)
            L.append("  return nullptr;")
        L.append("}")
        L.append("")
        return L

    def zero_expr(self, m, var):
        """C++ condition: every member of the record `var` is empty."""
        parts = []
        for f in m.fields:
            acc = "%s.%s" % (var, f.go)
            if self.is_optional(f):
                parts.append("!%s.has_value()" % acc)
            elif f.kind == "any":
                parts.append("%s.IsNull()" % acc)
            elif f.kind in ("string", "list", "map"):
                parts.append("%s.empty()" % acc)
            elif f.kind == "datetime":
                parts.append("%s.IsZero()" % acc)
            else:
                parts.append("%s == %s{}" % (acc, SCALAR[f.kind]))
        return " && ".join(parts) or "true"

    def items_loop(self, m, item, val, name, enums, refuse_null=False):
        L = []
        if item.kind == "ref":
            # The first failing item ends the loop; absent items are skipped.
            L.append("  for (size_t i = 0; i < (%s).size(); ++i) {" % val)
            L.append("    const auto& it = (%s)[i];" % val)
            if item.nullable and refuse_null:
                L.append("    if (!it.has_value()) {")
                L.append("      if (auto e = %s{}.Validate(formats)) return ::openapi::NestedItem(%s, i, e);" % (
                    self.qual(item.ref), cstr(name)))
                L.append("      continue;")
                L.append("    }")
                L.append("    if (auto e = it->Validate(formats)) return ::openapi::NestedItem(%s, i, e);" % cstr(name))
            elif item.nullable:
                L.append("    if (!it.has_value()) continue;")
                L.append("    if (auto e = it->Validate(formats)) return ::openapi::NestedItem(%s, i, e);" % cstr(name))
            else:
                L.append("    if (auto e = it.Validate(formats)) return ::openapi::NestedItem(%s, i, e);" % cstr(name))
            L.append("  }")
        elif item.rules:
            L.append("  for (size_t i = 0; i < (%s).size(); ++i) {" % val)
            # The element's name is known here: "name.i", or just "i" for an unnamed list.
            prefix = "std::string(%s) + " % cstr(name + ".") if name else ""
            L.append("    const std::string iname = %sstd::to_string(i);" % prefix)
            fake = Field(item.key)
            fake.kind, fake.rules, fake.go = item.kind, item.rules, (item.go or "Items")
            for c in self.scalar_checks(m, fake, "(%s)[i]" % val, "@@", enums):
                L.append("    if (auto e = %s) return e;" % c.replace('"@@"', "iname"))
            L.append("  }")
        return L

    def validate(self, m, enums):
        if m.kind == "array":
            L = ["core::Error %s::Validate(const ::openapi::Registry& formats) const {" % m.name]
            if "minItems" in m.rules:
                L.append("  if (auto e = ::openapi::MinItems(\"\", \"body\", size(), %d)) return e;" % m.rules["minItems"])
            if "maxItems" in m.rules:
                L.append("  if (auto e = ::openapi::MaxItems(\"\", \"body\", size(), %d)) return e;" % m.rules["maxItems"])
            L += self.items_loop(m, m.item, "*this", "", enums, m.name in self.null_items_refused)
            L += ["  return nullptr;", "}", ""]
            return L
        if m.kind == "map":
            # Free keys, texts as values: nothing to check.
            return ["core::Error %s::Validate(const ::openapi::Registry&) const { return nullptr; }" % m.name, ""]
        checked = [f for f in m.fields if self.has_checks(f)]
        L = []
        if checked:
            L.append("namespace {")
            for f in checked:
                L += self.field_validate(m, f, enums)
            L.append("}  // namespace")
            L.append("")
        L.append("core::Error %s::Validate(const ::openapi::Registry& formats) const {" % m.name)
        if not checked:
            L += ["  return nullptr;", "}", ""]
            return L
        L.append("  std::vector<core::Error> res;")
        for f in checked:
            L.append("  if (auto e = validate%s(*this, formats)) res.push_back(e);" % f.go)
        L += ["  return ::openapi::CompositeOrNil(std::move(res));", "}", ""]
        return L

    def goformat(self, m):
        L = ["void %s::GoFormat(std::string& out, const core::FmtSpec& spec) const {" % m.name]
        if m.kind == "array":
            L += ["  out += '[';",
                  "  for (size_t i = 0; i < size(); ++i) {",
                  "    if (i) out += ' ';",
                  "    core::FormatArg(out, core::MakeFmtArg((*this)[i]), spec);",
                  "  }",
                  "  out += ']';", "}", ""]
            return L
        if m.kind == "map":
            # Go's form: map[k:v k:v], keys in order.
            L += ["  out += \"map[\";",
                  "  bool first = true;",
                  "  for (const auto& [k, v] : *this) {",
                  "    if (!first) out += ' ';",
                  "    first = false;",
                  "    out += k;",
                  "    out += ':';",
                  "    out += v;",
                  "  }",
                  "  out += ']';", "}", ""]
            return L
        # %+v names the fields; the flag must not reach numbers as a sign.
        secret = lambda f: f.key in self.secrets.get(m.name, ()) and (
            f.kind == "string" or (f.kind == "list" and f.item.kind == "string"))
        # Records (also as list items) name their fields; numbers never take the flag as a sign.
        holds_records = lambda f: f.kind in ("ref", "map") or (f.kind == "list" and f.item.kind == "ref")
        if any(not holds_records(f) and not secret(f) for f in m.fields):
            L.append("  core::FmtSpec scalar = spec;")
            L.append("  scalar.plus = false;")
        L.append("  out += '{';")
        for i, f in enumerate(m.fields):
            sep = "" if i == 0 else " "
            L.append("  out += spec.plus ? \"%s%s:\" : \"%s\";" % (sep, f.go, sep))
            if f.secret:
                continue  # credentials never reach a text
            sp = "spec" if holds_records(f) else "scalar"
            if f.kind == "any":
                L.append("  ::openapi::FormatAny(out, %s, scalar);" % f.go)
                continue
            if f.kind == "list" and f.item.kind == "any":
                # Free-form items print as Go prints a []interface{}.
                v = "(*%s)" % f.go if self.is_optional(f) else f.go
                L.append("  if (%s) {" % (("!" + f.go) if self.is_optional(f) else "false"))
                L.append("    out += \"[]\";")
                L.append("  } else {")
                L += ["    out += '[';", "    for (size_t i = 0; i < %s.size(); ++i) {" % v, "      if (i) out += ' ';",
                      "      ::openapi::FormatAny(out, %s[i], scalar);" % v, "    }", "    out += ']';", "  }"]
                continue
            if secret(f) and f.kind == "list":
                # Each set token shows as the mask.
                v = "(*%s)" % f.go if self.is_optional(f) else f.go
                if self.is_optional(f):
                    L.append("  if (!%s) out += \"[]\";" % f.go)
                    L.append("  else {")
                else:
                    L.append("  {")
                L += ["    out += '[';", "    for (size_t i = 0; i < %s.size(); ++i) {" % v, "      if (i) out += ' ';",
                      "      if (!%s[i].empty()) out += kSecretMask;" % v, "    }", "    out += ']';", "  }"]
                continue
            if secret(f):
                # Secrets never reach a text: a set value shows as the mask, an empty one stays empty.
                if self.is_optional(f):
                    L.append("  if (!%s) out += \"<nil>\";" % f.go)
                    L.append("  else if (!%s->empty()) out += kSecretMask;" % f.go)
                else:
                    L.append("  if (!%s.empty()) out += kSecretMask;" % f.go)
                continue
            L.append("  core::FormatArg(out, core::MakeFmtArg(%s), %s);" % (f.go, sp))
        L += ["  out += '}';", "}", ""]
        return L

    # ---- JSON (platform/json) ----
    def json_sources(self, parts):
        """The JSON part in `parts` files: instantiating the JSON templates is the costly part
        of compiling the records, so it is spread over files that compile in parallel."""
        models = self.emitted()
        chunks = [models[i::parts] for i in range(parts)]
        out = []
        for chunk in chunks:
            lines = ["// Generated from the API description; do not edit.", '#include "%s"' % self.include, "",
                     '#include "platform/openapi/binary.h"', "", "namespace %s {" % self.ns, ""]
            lines += self.json_lines(chunk)
            lines += ["}  // namespace %s" % self.ns, ""]
            out.append("\n".join(lines))
        return out

    def json_lines(self, models=None):
        out = []
        for m in (self.emitted() if models is None else models):
            if m.kind in ("array", "map"):
                base = "std::vector<%s>" % self.field_type(m.item) if m.kind == "array" else SCALAR["map"]
                out += ["std::string %s::MarshalJSON() const { return json::Marshal(static_cast<const %s&>(*this)); }" % (m.name, base),
                        "core::Error %s::UnmarshalJSON(std::string_view raw) {" % m.name,
                        "  %s v;" % base,
                        "  if (core::Error e = json::Unmarshal(raw, v)) return e;",
                        "  static_cast<%s&>(*this) = std::move(v);" % base,
                        "  return nullptr;",
                        "}"]
            out += ["core::Result<std::string> %s::MarshalBinary() const { return ::openapi::MarshalBinary(*this); }" % m.name,
                    "core::Error %s::UnmarshalBinary(std::string_view b) { return ::openapi::UnmarshalBinary(b, *this); }" % m.name,
                    ""]
        return out
