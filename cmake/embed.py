#!/usr/bin/env python3
"""Writes a C++ file defining `<ns>::Files()`, the sorted table of the given files."""
import os
import sys

out, ns, files = sys.argv[1], sys.argv[2], sorted(sys.argv[3:], key=os.path.basename)
lines = ['#include "platform/core/asset.h"', "", f"namespace {ns} {{", "namespace {"]
for i, path in enumerate(files):
    data = open(path, "rb").read()
    body = ",".join(str(b) for b in data) or "0"
    lines.append(f"const unsigned char f{i}[] = {{{body}}};")
lines.append("const core::Asset table[] = {")
for i, path in enumerate(files):
    size = os.path.getsize(path)
    lines.append(f'  {{"{os.path.basename(path)}", std::string_view(reinterpret_cast<const char*>(f{i}), {size})}},')
lines.append("};")
lines.append("}  // namespace")
lines.append(f"core::AssetDir Files() {{ return core::AssetDir(table, {len(files)}); }}")
lines.append(f"}}  // namespace {ns}")
tmp = out + ".tmp"
with open(tmp, "w") as f:
    f.write("\n".join(lines) + "\n")
os.replace(tmp, out)
