#!/usr/bin/env python3
"""Writes the flattened copy of an API description: every parameter and reply reference
("#/parameters/...", "#/responses/...") replaced by what it names; model references stay.

Usage: flat_description.py IN OUT
"""
import copy
import json
import sys


def expand(spec, item, section):
    ref = item.get("$ref", "") if isinstance(item, dict) else ""
    prefix = "#/%s/" % section
    if not ref.startswith(prefix):
        return item
    name = ref[len(prefix):]
    if name not in spec.get(section, {}):
        sys.exit("flat_description.py: %s names nothing" % ref)
    return copy.deepcopy(spec[section][name])


def flatten(spec):
    out = copy.deepcopy(spec)
    for item in out.get("paths", {}).values():
        if "parameters" in item:
            item["parameters"] = [expand(spec, p, "parameters") for p in item["parameters"]]
        for key, op in item.items():
            if key == "parameters" or not isinstance(op, dict):
                continue
            if "parameters" in op:
                op["parameters"] = [expand(spec, p, "parameters") for p in op["parameters"]]
            if "responses" in op:
                op["responses"] = {code: expand(spec, r, "responses") for code, r in op["responses"].items()}
    return out


def main():
    src, dst = sys.argv[1], sys.argv[2]
    with open(src) as f:
        spec = json.load(f)
    text = json.dumps(flatten(spec), indent=2, ensure_ascii=False) + "\n"
    with open(dst, "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()
