#!/usr/bin/env python3
"""Generates C++ from an OpenAPI 2.0 description (apis/<name>/swagger.json with gen.json).

  openapi_gen.py models --spec S --config C --package DIR --out OUTDIR
      writes OUTDIR/models.h, models.cpp (records, Validate, %v text) and models_json_<i>.cpp
      (MarshalBinary / UnmarshalBinary over platform/json, in gen.json's models.jsonParts
      files); DIR is the package path, which gives the C++ namespace and the include path.
  openapi_gen.py server --spec S --config C --package DIR --models MDIR --api NAME --out OUTDIR
      writes OUTDIR/operations.h, operations.cpp (the API object NAME and the shared context)
      and operations_<group>.cpp per operation group (parameter records with their binders,
      responders, operation objects, and the group's share of the API object: its 501 stubs
      and the making of its operation objects).
  openapi_gen.py server-sources --spec S --config C
      prints the names of the files server mode writes, one a line (for the build).
  openapi_gen.py client --spec S --config C --package DIR --models MDIR --out OUTDIR
      writes OUTDIR/client.h, client.cpp (the Root client) and client_<group>.cpp: a Client per
      operation group (tag), parameter records with WriteToRequest, readers and response types.
  openapi_gen.py client-sources --spec S --config C
      prints the names of the files client mode writes, one a line (for the build).
  openapi_gen.py tables --spec S --config C
      prints the operations and every record as Markdown tables for review (a record's key,
      type, required, nullable, omitted when empty, rules and meaning; an operation's method
      and path, security and success reply; each parameter, and each key of an inline body,
      with its place, type, required, default, maximum, minimum, pattern, allowed values,
      collection format and other rules).
"""
import argparse
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from openapigen import cpp_client, cpp_models, cpp_server, names, schema, tables  # noqa: E402


def write(path, text):
    # Unchanged outputs keep their time stamps, so nothing recompiles needlessly.
    if os.path.exists(path):
        with open(path) as fh:
            if fh.read() == text:
                return
    tmp = path + ".tmp"
    with open(tmp, "w") as fh:
        fh.write(text)
    os.replace(tmp, path)


def _merge_definitions(spec, merged):
    spec = dict(spec)
    spec["definitions"] = {k: v for k, v in spec.get("definitions", {}).items() if k not in merged}
    refs = {"#/definitions/" + k: "#/definitions/" + v for k, v in merged.items()}

    def walk(x):
        if isinstance(x, dict):
            return {k: (refs.get(v, v) if k == "$ref" else walk(v)) for k, v in x.items()}
        if isinstance(x, list):
            return [walk(v) for v in x]
        return x

    return walk(spec)


def main(argv):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("mode", choices=["models", "server", "server-sources", "client", "client-sources", "tables"])
    p.add_argument("--models", help="package of the API's models (server mode)")
    p.add_argument("--api", help="type name of the API object (server mode)")
    p.add_argument("--spec", required=True, help="the API's OpenAPI 2.0 description (swagger.json)")
    p.add_argument("--config", required=True)
    p.add_argument("--package")
    p.add_argument("--out")
    a = p.parse_args(argv)
    with open(a.config) as fh:
        config = json.load(fh)
    with open(a.spec) as fh:
        spec = json.load(fh)
    # "models": {"mergedInto": {"Error": "error"}}: definitions whose names give one type name
    # are read as the one they are merged into (its fields cover theirs); references follow.
    merged = config.get("models", {}).get("mergedInto", {})
    if merged:
        spec = _merge_definitions(spec, merged)
    doc = schema.Document(spec)
    # Definitions the description keeps for its readers but no operation uses get no record.
    for dname in config.get("models", {}).get("skip", []):
        doc.drop(names.type_name(dname))
    # "models": {"boxed": ["Query.subquery"]}: fields held on the heap, so records may nest
    # themselves.
    doc.box(config.get("models", {}).get("boxed", []))
    # "models": {"emptyEnumFails": ["Clause.op"]}: an empty value fails the enumeration check.
    doc.empty_enum_fails(config.get("models", {}).get("emptyEnumFails", []))
    if a.mode == "tables":
        sys.stdout.write(tables.Tables(doc, config).all())
        return 0
    ns = (a.package or "").replace("/", "::").replace("-", "_")
    if a.mode in ("client", "client-sources"):
        before = set(doc.models)
        ops = schema.load_operations(doc, inline_responses=True)
        inline = [n for n in doc.models if n not in before]
        models_ns = (a.models or "").replace("/", "::").replace("-", "_")
        e = cpp_client.ClientEmitter(doc, ops, ns, (a.package or "") + "/client.h", models_ns,
                                     (a.models or "") + "/models.h", inline, config.get("client"))
        files = e.sources()
        files.update(e.group_headers())
        if a.mode == "client-sources":
            sys.stdout.write("".join(n + "\n" for n in ["client.h", "client.cpp"] + sorted(set(files) - {"client.cpp"})))
            return 0
        os.makedirs(a.out, exist_ok=True)
        write(os.path.join(a.out, "client.h"), e.header())
        for n, text in files.items():
            write(os.path.join(a.out, n), text)
        return 0
    if a.mode in ("server", "server-sources"):
        before = set(doc.models)
        # Inline reply schemas become records of the API's own where gen.json asks for it.
        ops = schema.load_operations(doc, inline_responses=bool(config.get("server", {}).get("inlineReplies")))
        inline = [n for n in doc.models if n not in before]
        models_ns = (a.models or "").replace("/", "::").replace("-", "_")
        with open(a.spec) as fh:
            text = fh.read()
        e = cpp_server.ServerEmitter(doc, ops, ns, (a.package or "") + "/operations.h", models_ns,
                                     (a.models or "") + "/models.h", a.api, inline, config, text)
        # "server": {"docs": true} adds the documentation page under the base path.
        e.docs = bool(config.get("server", {}).get("docs", False))
        # "server": {"specAnyMethod": true}: "/swagger.json" answers every method.
        e.spec_any_method = bool(config.get("server", {}).get("specAnyMethod", False))
        # "server": {"strictLists": true}: csv query lists read item by item (see the emitter).
        e.strict_lists = bool(config.get("server", {}).get("strictLists", False))
        # "server": {"emptyLists": true}: absent list payloads are written as [].
        if config.get("server", {}).get("emptyLists", False):
            e.use_empty_lists()
        groups = e.group_sources()
        if a.mode == "server-sources":
            sys.stdout.write("".join(n + "\n" for n in ["operations.h", "operations.cpp"] + sorted(groups)))
            return 0
        os.makedirs(a.out, exist_ok=True)
        write(os.path.join(a.out, "operations.h"), e.header())
        write(os.path.join(a.out, "operations.cpp"), e.source())
        for name, text in groups.items():
            write(os.path.join(a.out, name), text)
        return 0
    include = a.package + "/models.h"
    os.makedirs(a.out, exist_ok=True)
    e = cpp_models.Emitter(doc, ns, include)
    e.secrets = config.get("models", {}).get("secrets", {})
    e.null_items_refused = set(config.get("models", {}).get("nullItemsRefused", []))
    for name, keys in e.secrets.items():
        for k in keys:
            if name not in doc.models or k not in [f.key for f in doc.models[name].fields]:
                raise SystemExit("gen.json: no field %s.%s for models.secrets" % (name, k))
    write(os.path.join(a.out, "models.h"), e.header())
    write(os.path.join(a.out, "models.cpp"), e.source())
    parts = int(config.get("models", {}).get("jsonParts", 1))
    for i, text in enumerate(e.json_sources(parts)):
        write(os.path.join(a.out, "models_json_%d.cpp" % i), text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
