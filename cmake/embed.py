#!/usr/bin/env python3
"""Writes a C++ file defining `<ns>::Files()`, the sorted table of the given files.

Options before the output path: --gzip stores each file gzip-compressed (no name, time 0, so
the bytes depend on the content alone); --prefix=P names each file P followed by its base name.
"""
import gzip
import os
import sys

args = sys.argv[1:]
compress, prefix = False, ""
while args and args[0].startswith("--"):
    opt = args.pop(0)
    if opt == "--gzip":
        compress = True
    elif opt.startswith("--prefix="):
        prefix = opt[len("--prefix="):]
    else:
        sys.exit(f"embed.py: unknown option {opt}")
out, ns = args[0], args[1]
files = sorted(args[2:], key=lambda p: prefix + os.path.basename(p))


def content(path):
    data = open(path, "rb").read()
    return gzip.compress(data, compresslevel=9, mtime=0) if compress else data


lines = ['#include "platform/core/asset.h"', "", f"namespace {ns} {{", "namespace {"]
for i, path in enumerate(files):
    data = content(path)
    body = ",".join(str(b) for b in data) or "0"
    lines.append(f"const unsigned char f{i}[] = {{{body}}};")
lines.append("const core::Asset table[] = {")
for i, path in enumerate(files):
    size = len(content(path))
    lines.append(f'  {{"{prefix}{os.path.basename(path)}", std::string_view(reinterpret_cast<const char*>(f{i}), {size})}},')
lines.append("};")
lines.append("}  // namespace")
lines.append(f"core::AssetDir Files() {{ return core::AssetDir(table, {len(files)}); }}")
lines.append(f"}}  // namespace {ns}")
tmp = out + ".tmp"
with open(tmp, "w") as f:
    f.write("\n".join(lines) + "\n")
os.replace(tmp, out)
