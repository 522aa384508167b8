#!/usr/bin/env python3
"""Writes a stub per service of the locator's list whose every operation fails until a test
overrides it: operations that return core::Error or core::Result return an error, the
others fail the running test (and a reference result cannot be made up, so it stops).

    service_stubs.py OUT LIST HEADER...

OUT is the header; the operations' bodies go to the source beside it (OUT with .cpp), so
the tests that include the header compile none of them.

LIST is the locator's list (TC_SERVICE(accessor, interface) lines); each interface is looked
up in the HEADERs named *_services.h, whose pure virtual operations the stub overrides. An
interface of the list that no header declares is an error. The stub header includes only the
interfaces' headers; its source includes every HEADER, so that the records the operations
return are complete there: a new area's records are in as soon as its header is.
"""
import os
import re
import sys

SERVICE = re.compile(r"^\s*TC_SERVICE\(\s*(\w+)\s*,\s*(\w+)\s*\)", re.M)


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    return re.sub(r"//[^\n]*", "", text)


def class_bodies(text):
    """name -> body text of every class or struct definition."""
    out = {}
    for m in re.finditer(r"\b(?:class|struct)\s+(\w+)\s*(?::[^{;]*)?\{", text):
        depth, i = 1, m.end()
        while depth and i < len(text):
            depth += {"{": 1, "}": -1}.get(text[i], 0)
            i += 1
        out.setdefault(m.group(1), text[m.end():i - 1])
    return out


def statements(body):
    """Member declarations at the class's own level (nested bodies skipped)."""
    out, cur, depth = [], [], 0
    for ch in body:
        if ch == "{":
            depth += 1
        elif ch == "}":
            depth -= 1
            if depth == 0:
                cur = []  # an inline body or a nested type: not a pure virtual
                continue
        elif ch == ";" and depth == 0:
            out.append("".join(cur))
            cur = []
            continue
        if depth == 0:
            cur.append(ch)
    return out


def split_operation(decl):
    """'virtual R Name(params) const = 0' -> (R, Name, params, qualifiers)."""
    decl = re.sub(r"^\s*(?:public|protected|private)\s*:", "", decl).strip()
    decl = re.sub(r"\s+", " ", decl)
    assert decl.startswith("virtual ") and decl.endswith("= 0"), decl
    decl = decl[len("virtual "):-len("= 0")].strip()
    angle = 0
    for i, ch in enumerate(decl):
        if ch == "<":
            angle += 1
        elif ch == ">":
            angle -= 1
        elif ch == "(" and angle == 0:
            head, start = decl[:i].rstrip(), i
            break
    else:
        raise ValueError(f"no parameter list in {decl!r}")
    m = re.search(r"(\w+)$", head)
    name, ret = m.group(1), head[:m.start()].strip()
    depth = 0
    for j in range(start, len(decl)):
        depth += {"(": 1, ")": -1}.get(decl[j], 0)
        if depth == 0:
            break
    return ret, name, decl[start + 1:j], decl[j + 1:].strip()


def operations(body):
    ops = []
    for st in statements(body):
        st = st.strip()
        st = re.sub(r"^\s*(?:public|protected|private)\s*:\s*", "", st)
        if st.startswith("virtual ") and re.search(r"=\s*0\s*$", st):
            ops.append(split_operation(st))
    return ops


def without_defaults(params):
    """The parameter list without its default arguments, for a definition out of line."""
    out, cur, depth, skipping = [], [], 0, False
    for ch in params + ",":
        if ch in "(<[{":
            depth += 1
        elif ch in ")>]}":
            depth -= 1
        if ch == "," and depth == 0:
            out.append("".join(cur).strip())
            cur, skipping = [], False
            continue
        if ch == "=" and depth == 0:
            skipping = True
        if not skipping:
            cur.append(ch)
    return ", ".join(p for p in out if p)


def write_if_changed(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    old = open(path, encoding="utf-8").read() if os.path.exists(path) else None
    if old != text:
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)


def main():
    out, listing, headers = sys.argv[1], sys.argv[2], sys.argv[3:]
    with open(listing, encoding="utf-8") as f:
        services = SERVICE.findall(strip_comments(f.read()))
    bodies, includes = {}, []
    for h in headers:
        if not h.endswith("_services.h"):
            continue
        with open(h, encoding="utf-8") as f:
            found = class_bodies(strip_comments(f.read()))
        for name, body in found.items():
            bodies.setdefault(name, (body, h))
    used = sorted(headers)
    lines, defs = [], []
    for _, iface in services:
        if iface not in bodies:
            sys.exit(f"service_stubs: no header declares the interface {iface}")
        body, h = bodies[iface]
        lines.append(f"class {iface}Stub : public model::{iface} {{\n public:")
        for ret, name, params, quals in operations(body):
            q = f" {quals}" if quals else ""
            lines.append(f"  {ret} {name}({params}){q} override;")
            defs.append(f"{ret} {iface}Stub::{name}({without_defaults(params)}){q} {{\n"
                        f"  return NotOverridden<{ret}>(\"{iface}::{name}\");\n}}\n")
        lines.append("};")
        lines.append(f"template <>\nstruct StubFor<model::{iface}> {{\n  using type = {iface}Stub;\n}};\n")
    root = os.path.commonpath([os.path.abspath(h) for h in headers] + [os.path.abspath(listing)])
    while not os.path.isdir(os.path.join(root, "local-tarvocloud")) and root != "/":
        root = os.path.dirname(root)
    def include(hs):
        return "\n".join(f'#include "{os.path.relpath(os.path.abspath(h), root)}"' for h in hs)
    incs = include(h for h in used if h.endswith("_services.h"))
    text = f"""#pragma once
// Generated by tools/service_stubs from the locator's list; do not edit.
{incs}

namespace local_tarvocloud::model::testsupport {{

// StubFor<Interface>::type is the interface's stub.
template <class Interface>
struct StubFor;

{chr(10).join(lines)}
}}  // namespace local_tarvocloud::model::testsupport
"""
    write_if_changed(out, text)
    source = os.path.splitext(out)[0] + ".cpp"
    rel = os.path.relpath(out, os.path.join(os.path.dirname(out), *([".."] * 3)))
    write_if_changed(source, f"""// Generated by tools/service_stubs from the locator's list; do not edit.
#include "{rel}"

{include(used)}
#include "local-tarvocloud/model/testing/not_overridden.h"

namespace local_tarvocloud::model::testsupport {{

{chr(10).join(defs)}
}}  // namespace local_tarvocloud::model::testsupport
""")


if __name__ == "__main__":
    main()
