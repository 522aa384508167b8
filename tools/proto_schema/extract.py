#!/usr/bin/env python3
"""Reads the message, enum and service tables of the schema documents and writes the schema fixture.

Run once by hand:
  tools/proto_schema/extract.py DOC.md... > bl/schema/testdata/schema_fixture.txt
The fixture is committed; tests read only the fixture.

Fixture lines (one declaration per line, in declaration order within each file):
  file <path> <package>
  message <full name>
  field <message> <number> <name> <label> <type> [oneof=<name>]
  enum <full name>
  value <enum> <number> <name>
  service <full name>
  order <key> <key> ...   (names a sentence or table gives in registration order)
  method <service> <name> <request> <response> <client streaming 0|1> <server streaming 0|1> <http verb|-> <path|-> <body|->
"""
import json
import re
import sys

SCALARS = {"double", "float", "int32", "int64", "uint32", "uint64", "sint32", "sint64", "fixed32",
           "fixed64", "sfixed32", "sfixed64", "bool", "string", "bytes"}

HEAD = re.compile(r"^(?:- )?(?:Enum )?(?:\*\*`([A-Z][A-Za-z0-9_.]*)`\*\*|\*\*([A-Z][A-Za-z0-9_.]*)\*\*|`([A-Z][A-Za-z0-9_.]*)`)(?=[\s:(,;]|$)")
PAIR = re.compile(r"(-?\d+) `([A-Za-z_][A-Za-z0-9_]*)`")
FILE_SWITCH = re.compile(r'^\*?(?:Declared in|Messages of|File|The file|`tarvosoft[A-Za-z.]*`, declared last in) "(tarvosoft/[^"]+\.proto)"')


def package_of(path):
    d = path.split("/")[:-1]
    return ".".join(d).replace("realtimeRecognizer", "realtimerecognizer")


def table(lines, i):
    """Rows of the markdown table that starts at line i (header, separator, rows)."""
    rows = []
    j = i + 2
    while j < len(lines) and lines[j].startswith("|"):
        rows.append([c.strip() for c in lines[j].strip().strip("|").split("|")])
        j += 1
    return rows, j


def unq(s):
    s = s.strip()
    m = re.match(r"^`([^`]*)`", s)
    return m.group(1) if m else s


def section_file(lines, start):
    """The schema file a top-level section describes: the first file it names,
    for sections that hold field tables at all."""
    end = start + 1
    while end < len(lines) and not lines[end].startswith("# "):
        end += 1
    body = lines[start + 1:end]
    m = re.match(r"^# \w+ (\d+)\.", lines[start])
    if not m or m.group(1) == "0" or not any(l.startswith("| No. | Field") for l in body):
        return None
    for l in body:
        f = re.search(r'"(tarvosoft/bl/[^"]+\.proto)"', l)
        if f:
            return f.group(1)
    return None


def parse(paths):
    files = {}
    order = []
    for p in paths:
        lines = open(p, encoding="utf-8").read().split("\n")
        cur = None
        i = 0
        while i < len(lines):
            line = lines[i]
            if line.startswith("# "):
                cur = section_file(lines, i)
                i += 1
                continue
            if cur is None:
                i += 1
                continue
            m = FILE_SWITCH.match(line)
            if m and m.group(1).startswith("tarvosoft/bl/"):
                cur = m.group(1)
            if cur not in files:
                files[cur] = []
                order.append(cur)
            decls = files[cur]
            if re.match(r"^\| (RPC|Method|No\. \| Method) ", line):
                svc = None
                for k in range(i - 1, max(i - 6, 0), -1):
                    mm = (re.search(r"[Ss]ervice `([A-Za-z0-9_.]+)`", lines[k]) or
                          re.search(r"`([A-Za-z0-9_.]*Service)`", lines[k]) or
                          re.search(r"of `([A-Za-z0-9_.]+)`", lines[k]))
                    if mm:
                        svc = mm.group(1).split(".")[-1]
                        break
                hdr = [c.strip() for c in line.strip().strip("|").split("|")]
                rows, end = table(lines, i)
                decls.append(("service", svc, hdr, rows))
                i = end
                continue
            m = HEAD.match(line)
            if m and not line.startswith("| "):
                name = m.group(1) or m.group(2) or m.group(3)
                rest = line[m.end():]
                # a message table?
                j = i + 1
                while j < len(lines) and lines[j].strip() == "":
                    j += 1
                if j < len(lines) and lines[j].startswith("| No. | Field"):
                    rows, end = table(lines, j)
                    decls.append(("message", name, rows, line))
                    i = end
                    continue
                if re.search(r"(: no fields|has no fields)", line):
                    decls.append(("message", name, [], line))
                    i += 1
                    continue
                pairs = PAIR.findall(rest.split(". ")[0] if not rest.startswith(":") else rest)
                after_colon = rest.find(":") >= 0
                vt = any(lines[k].startswith("| Value") for k in range(j, min(j + 4, len(lines))))
                if re.search(r"\((?:top-level )?enum", rest) or line.startswith("Enum ") or vt or (after_colon and pairs and re.match(r"^[^:]*:\s*-?\d+ `", rest)):
                    vals = []
                    seg = rest[rest.find(":") + 1:] if ":" in rest else ""
                    vals = PAIR.findall(seg.split(";")[0]) if seg.strip() else []
                    if not vals and j < len(lines) and re.match(r"^-?\d+ `", lines[j]):
                        vals = PAIR.findall(lines[j])
                    if not vals and j < len(lines):
                        k = j
                        # a value table a few lines down
                        while k < len(lines) and k < j + 4 and not lines[k].startswith("| Value"):
                            k += 1
                        if k < len(lines) and lines[k].startswith("| Value"):
                            rows, end = table(lines, k)
                            vals = [(r[0], unq(r[1])) for r in rows]
                            decls.append(("enum", name, vals, line))
                            i = end
                            continue
                    if vals:
                        decls.append(("enum", name, vals, line))
                        i += 1
                        continue
            i += 1
    return files, order


EXTERNAL = {
    "google.protobuf.Any": "message", "google.protobuf.Empty": "message",
    "tarvosoft.integration.Value": "message", "tarvosoft.bl.primitive.NormalDirection": "enum",
}
PRIMITIVE_MESSAGES = ["Point", "Rectangle", "Polyline", "Mask", "HsvColorRange", "ValueRange", "LineSegment",
                      "VerticalLineSegment", "LineString", "LineStringWithNormal", "SimplePolygon",
                      "SimplePolygonWithNormal", "SectoredRectangle", "Sector", "Circles", "Circle", "RelatedZones",
                      "Temperature", "GeoPosition", "TimeRange", "Geometry"]
for _m in PRIMITIVE_MESSAGES:
    EXTERNAL["tarvosoft.bl.primitive." + _m] = "message"


def names_in(s):
    return re.findall(r"`([A-Za-z_][A-Za-z0-9_.]*)`", s)


def normalize(raw):
    """Full names, resolved types and labels for every declaration."""
    symbols = dict(EXTERNAL)
    model = []
    for path in raw["order"]:
        pkg = package_of(path)
        decls = []
        for d in raw["files"][path]:
            kind, name = d[0], d[1]
            if kind == "service":
                decls.append({"kind": "service", "name": pkg + "." + name, "hdr": d[2], "rows": d[3]})
                continue
            full = pkg + "." + name
            symbols[full] = kind
            decls.append({"kind": kind, "name": full, "data": d[2], "line": d[3]})
        model.append({"path": path, "package": pkg, "decls": decls})

    def resolve(ref, scope):
        parts = scope.split(".")
        for k in range(len(parts), 0, -1):
            cand = ".".join(parts[:k]) + "." + ref
            if cand in symbols:
                return cand
        if ref in symbols:
            return ref
        raise SystemExit("unresolved type %s in %s" % (ref, scope))

    def ftype(t, scope):
        if t in SCALARS:
            return t
        return ("enum:" if symbols[resolve(t, scope)] == "enum" else "message:") + resolve(t, scope)

    for f in model:
        for d in f["decls"]:
            if d["kind"] == "message":
                fields = []
                for r in d["data"]:
                    num, name, typ, notes = int(r[0]), unq(r[1]), r[2], r[3] if len(r) > 3 else ""
                    typ = re.sub(r"\s*\(\w+ [0-9.]+\)", "", typ)
                    label = "optional"
                    oneof = ""
                    mm = re.search(r"oneof `(\w+)`", notes)
                    if mm:
                        oneof = mm.group(1)
                    mapm = re.match(r"^map (?:from )?`?(\w+)`? to `?([A-Za-z0-9_.]+)`?", typ)
                    if typ == "map":
                        mapm = re.match(r"^map from `?(\w+)`? to `?([A-Za-z0-9_.]+)`?", notes)
                    if mapm:
                        k, v = mapm.group(1), mapm.group(2)
                        t = "map<%s,%s>" % (k, ftype(v, d["name"]))
                        label = "repeated"
                    else:
                        if typ.startswith("repeated "):
                            label = "repeated"
                            typ = typ[len("repeated "):]
                        if re.match(r"^repeated\b", notes):
                            label = "repeated"
                        t = ftype(unq(typ), d["name"])
                    fields.append({"num": num, "name": name, "label": label, "type": t, "oneof": oneof,
                                   "deprecated": notes.strip() == "deprecated",
                                   "packed_note": "packed" in notes})
                d["fields"] = fields
            elif d["kind"] == "enum":
                d["values"] = [(int(n), v) for n, v in d["data"]]
            elif d["kind"] == "service":
                hdr = d["hdr"]
                ms = []
                for r in d["rows"]:
                    row = dict(zip(hdr, r))
                    name = unq(row.get("RPC") or row.get("Method"))
                    req = row["Request"]
                    resp = row["Response"]
                    cs = req.startswith("stream ")
                    ss = resp.startswith("stream ")
                    st = row.get("Streaming", "").strip()
                    if st in ("client", "both"):
                        cs = True
                    if st in ("server", "both"):
                        ss = True
                    req = unq(re.sub(r"^stream ", "", req).strip())
                    resp = unq(re.sub(r"^stream ", "", resp).strip())
                    http = row.get("HTTP") or row.get("HTTP rule") or "none"
                    verb = pathv = body = "-"
                    hm = re.match(r'^(GET|POST|PUT|DELETE|PATCH) "([^"]+)"(?:, body "([^"]*)")?', http.strip())
                    if hm:
                        verb, pathv, body = hm.group(1), hm.group(2), hm.group(3) or "-"
                    elif http.strip() not in ("none", ""):
                        raise SystemExit("unreadable HTTP rule %r" % http)
                    ms.append({"name": name, "req": resolve(req, d["name"]), "resp": resolve(resp, d["name"]),
                               "cs": cs, "ss": ss, "verb": verb, "path": pathv, "body": body})
                d["methods"] = ms
    # A service given in two tables is one service.
    for f in model:
        merged = []
        for d in f["decls"]:
            if d["kind"] == "service":
                prev = next((x for x in merged if x["kind"] == "service" and x["name"] == d["name"]), None)
                if prev:
                    # Methods given again in a later table (with their request and reply) are the same methods.
                    known = {m["name"]: m for m in prev["methods"]}
                    for m in d["methods"]:
                        if m["name"] in known:
                            if known[m["name"]] != m:
                                raise SystemExit("method %s given twice differently" % m["name"])
                        else:
                            prev["methods"].append(m)
                    continue
            merged.append(d)
        f["decls"] = merged
    return model


def fixture(model):
    out = []
    for f in sorted(model, key=lambda f: f["path"]):
        out.append("file %s %s" % (f["path"], f["package"]))
        for d in f["decls"]:
            if d["kind"] == "message":
                out.append("message " + d["name"])
                for x in d["fields"]:
                    line = "field %s %d %s %s %s" % (d["name"], x["num"], x["name"], x["label"], x["type"])
                    if x["oneof"]:
                        line += " oneof=" + x["oneof"]
                    out.append(line)
            elif d["kind"] == "enum":
                out.append("enum " + d["name"])
                for n, v in d["values"]:
                    out.append("value %s %d %s" % (d["name"], n, v))
            else:
                out.append("service " + d["name"])
                for m in d["methods"]:
                    out.append("method %s %s %s %s %d %d %s %s %s" % (
                        d["name"], m["name"], m["req"], m["resp"], m["cs"], m["ss"], m["verb"], m["path"], m["body"]))
    return "\n".join(out) + "\n"


ORDER_WORDS = re.compile(r"in (?:this )?order|in order|order of registration|in the order of the file|in the file's order")


def registration_sequences(paths):
    """Names that a sentence or table gives in the order they are registered in."""
    seqs = []
    for p in paths:
        lines = open(p, encoding="utf-8").read().split("\n")
        i = 0
        ordered_parent = False
        while i < len(lines):
            line = lines[i]
            if not line.startswith("   "):
                ordered_parent = bool(ORDER_WORDS.search(line))
            m = re.search(r"each after the prefix `(tarvosoft\.[a-z.]+\.)`:(.*)$", line)
            if m:
                seqs.append([m.group(1) + n for n in re.findall(r"`(\w+)`", m.group(2))])
            elif line.startswith("| ") and re.search(r"in order of registration", line):
                rows, end = table(lines, i)
                seqs.append([r[0].strip('"') for r in rows])
                i = end
                continue
            elif (ORDER_WORDS.search(line) and not line.startswith("|")) or (
                    line.startswith("   - ") and ordered_parent):
                names = re.findall(r'"(tarvosoft[./][A-Za-z0-9_./]+)"', line)
                names = [n for n in names if not n.endswith(".proto") and not n.endswith(".")]
                if len(names) >= 3:
                    seqs.append(names)
            i += 1
    return seqs


def main():
    paths = [a for a in sys.argv[1:] if not a.startswith("--")]
    files, order = parse(paths)
    model = normalize({"order": order, "files": files})
    if "--json" in sys.argv:
        json.dump(model, sys.stdout, indent=1)
    else:
        sys.stdout.write(fixture(model))
        for seq in registration_sequences(paths):
            sys.stdout.write("order " + " ".join(seq) + "\n")


if __name__ == "__main__":
    main()
