#!/usr/bin/env python3
"""Generates C++ from an OpenAPI 2.0 description (apis/<name>/swagger.json with gen.json).

  openapi_gen.py models --spec S --config C --package DIR --out OUTDIR
      writes OUTDIR/models.h, models.cpp (records, Validate, %v text) and models_json.cpp
      (MarshalBinary / UnmarshalBinary over platform/json); DIR is the package path, which
      gives the C++ namespace and the include path.
  openapi_gen.py tables --spec S --config C
      prints every record in the layout of the tables it was transcribed from.
"""
import argparse
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from openapigen import cpp_models, schema, tables  # noqa: E402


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


def main(argv):
    p = argparse.ArgumentParser()
    p.add_argument("mode", choices=["models", "tables"])
    p.add_argument("--spec", required=True)
    p.add_argument("--config", required=True)
    p.add_argument("--package")
    p.add_argument("--out")
    a = p.parse_args(argv)
    doc = schema.load(a.spec)
    with open(a.config) as fh:
        config = json.load(fh)
    if a.mode == "tables":
        sys.stdout.write(tables.Tables(doc, config).all())
        return 0
    ns = a.package.replace("/", "::").replace("-", "_")
    include = a.package + "/models.h"
    os.makedirs(a.out, exist_ok=True)
    e = cpp_models.Emitter(doc, ns, include)
    write(os.path.join(a.out, "models.h"), e.header())
    write(os.path.join(a.out, "models.cpp"), e.source())
    write(os.path.join(a.out, "models_json.cpp"), e.json_source())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
