#!/usr/bin/env python3
"""Parses every public header alone and fails when one costs more than the budget.

A header is public when it is a hand-written *.h of the tree, or a generated one (build/gen)
that a hand-written production header includes: generated headers that only sources include
are a detail of their library, their cost is paid once per source that wants them. Headers
of test support (a "testing" folder) are left out: only tests pay for them.

Headers that are known to cost more are listed in over_budget.txt (a name or a pattern),
each with its own ceiling, so they cannot grow while they wait to be split; a header that
gets under the budget should leave the list.

Each header is parsed as a translation unit of one line, `#include "<header>"`, with the
flags of a source file of its own directory (the nearest one up the tree when it has none)
from compile_commands.json, plus -fsyntax-only. The cost is the compiler's CPU time (user +
system), which a busy machine changes far less than wall time, though it still drifted by
half between runs here. The budget is 6 s: a header meant to stay near 2 s on an idle
machine, with room for that drift; the check guards against large growth, not small.

    header_check.py --build build [--budget 6] [--jobs N] [--top 15] [header ...]
"""
import argparse
import fnmatch
import concurrent.futures
import json
import os
import re
import shlex
import subprocess
import sys

SOURCE_DIRS = ("platform", "testing", "tools", "bl", "sharedutil", "apis", "local-tarvocloud", "tarvodata",
               "uploader")


def hand_written_headers(root):
    try:
        out = subprocess.run(["git", "-C", root, "ls-files", "--cached", "--others", "--exclude-standard", "*.h"],
                             check=True, capture_output=True, text=True).stdout.split()
    except (OSError, subprocess.CalledProcessError):  # a tree without its history
        out = [os.path.relpath(os.path.join(d, f), root) for top in SOURCE_DIRS
               for d, _, files in os.walk(os.path.join(root, top)) for f in files if f.endswith(".h")]
    # "*_impl.h" is the second half of the header beside it and is never included alone.
    return sorted(h for h in out if h.split("/", 1)[0] in SOURCE_DIRS and not h.endswith("_impl.h") and
                  os.path.exists(os.path.join(root, h)))


INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def test_only(header):
    return "/testing/" in f"/{header}"


def generated_public_headers(root, build, headers):
    """Generated headers that a hand-written production header includes."""
    gen = os.path.join(build, "gen")
    found = set()
    for h in headers:
        if test_only(h):
            continue
        with open(os.path.join(root, h), encoding="utf-8", errors="replace") as f:
            for inc in INCLUDE.findall(f.read()):
                if not os.path.exists(os.path.join(root, inc)) and os.path.exists(os.path.join(gen, inc)):
                    found.add(inc)
    return sorted(found)


def flags_by_directory(root, build):
    with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as f:
        commands = json.load(f)
    by_dir = {}
    for c in commands:
        src = os.path.relpath(c["file"], root)
        if src.startswith(".."):
            continue  # generated sources
        args = c["arguments"] if "arguments" in c else shlex.split(c["command"])
        kept, skip = [], False
        for i, a in enumerate(args):
            if i == 0:
                continue
            if skip:
                skip = False
                continue
            if a in ("-o", "-c", "-MF", "-MT", "-MQ"):
                skip = True
                continue
            if a == c["file"] or a.startswith("-M") or a.endswith((".cpp", ".cc", ".c")):
                continue
            # The tests' precompiled header would be parsed (or loaded) with every header.
            if a == "-include" and i + 1 < len(args) and args[i + 1].endswith("cmake_pch.hxx"):
                skip = True
                continue
            if a in ("-Winvalid-pch", "-fpch-preprocess"):
                continue
            kept.append(a)
        by_dir.setdefault(os.path.dirname(src), (args[0], kept, c["directory"]))
    return by_dir


def flags_for(header, by_dir):
    d = os.path.dirname(header)
    while True:
        if d in by_dir:
            return by_dir[d]
        if not d:
            break
        d = os.path.dirname(d)
    # No source anywhere above it: the flags of any library will do.
    return next(iter(by_dir.values()))


def parse_measured(header, compiler, flags, cwd):
    cmd = [compiler, *flags, "-fsyntax-only", "-x", "c++", "-"]
    r, w = os.pipe()
    os.write(w, f'#include "{header}"\n'.encode())
    os.close(w)
    p = subprocess.Popen(cmd, cwd=cwd, stdin=r, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    os.close(r)
    out = p.stdout.read()
    p.stdout.close()
    _, status, usage = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)
    return p.returncode, out.decode(errors="replace"), usage.ru_utime + usage.ru_stime, usage.ru_maxrss // 1024


def read_ceilings(path):
    out = {}
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            for line in f:
                line = line.split("#", 1)[0].split()
                if line:
                    out[line[1]] = float(line[0])
    return out


def ceiling(ceilings, header, budget):
    """The header's own ceiling, else the first pattern that matches it, else the budget."""
    if header in ceilings:
        return ceilings[header]
    for pattern, limit in ceilings.items():
        if fnmatch.fnmatchcase(header, pattern):
            return limit
    return budget


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--root", default=os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
    ap.add_argument("--budget", type=float, default=float(os.environ.get("TC_HEADER_BUDGET", "6")))
    # Half the cores unless told: the check runs beside the other tests.
    ap.add_argument("--jobs", type=int, default=int(os.environ.get("TC_JOBS", "0")) or max(1, os.cpu_count() // 2))
    ap.add_argument("--top", type=int, default=15)
    ap.add_argument("--ceilings", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "over_budget.txt"))
    ap.add_argument("headers", nargs="*")
    a = ap.parse_args()
    root, build = os.path.abspath(a.root), os.path.abspath(a.build)

    by_dir = flags_by_directory(root, build)
    if a.headers:
        headers = [(h, os.path.join(root, h)) for h in a.headers]
    else:
        own = hand_written_headers(root)
        headers = [(h, os.path.join(root, h)) for h in own if not test_only(h)]
        headers += [(h, os.path.join(build, "gen", h)) for h in generated_public_headers(root, build, own)]

    def run(item):
        name, path = item
        compiler, flags, cwd = flags_for(name, by_dir)
        return name, *parse_measured(path, compiler, flags, cwd)

    # The biggest first, so that no long parse starts last.
    headers.sort(key=lambda h: -os.path.getsize(h[1]))
    with concurrent.futures.ThreadPoolExecutor(max_workers=a.jobs) as pool:
        results = list(pool.map(run, headers))

    broken = [(n, out) for n, rc, out, _, _ in results if rc != 0]
    ceilings = read_ceilings(a.ceilings)
    # A busy machine slows single parses by half as much again; a header over its budget
    # is parsed twice more and keeps its cheapest run.
    paths = dict(headers)
    for k, (n, rc, out, cpu, mb) in enumerate(results):
        if rc == 0 and cpu > ceiling(ceilings, n, a.budget):
            for _ in range(2):
                _, rc2, out2, cpu2, mb2 = run((n, paths[n]))
                if rc2 == 0 and cpu2 < cpu:
                    cpu, mb = cpu2, mb2
            results[k] = (n, rc, out, cpu, mb)
    over = [(n, cpu, ceiling(ceilings, n, a.budget)) for n, rc, _, cpu, _ in results
            if rc == 0 and cpu > ceiling(ceilings, n, a.budget)]
    results.sort(key=lambda r: -r[3])
    total = sum(r[3] for r in results)
    print(f"{len(results)} headers, {total:.0f} s of CPU, budget {a.budget:.1f} s each; the slowest:")
    for n, _, _, cpu, mb in results[:a.top]:
        limit = ceiling(ceilings, n, a.budget)
        note = f" (ceiling {limit:.1f} s)" if limit != a.budget else ""
        print(f"  {cpu:5.2f} s {mb:5d} MB  {n}{note}")
    for n, out in broken:
        print(f"\n{n} does not compile alone:\n{out}", file=sys.stderr)
    for n, cpu, limit in over:
        print(f"{n}: {cpu:.2f} s, over its budget of {limit:.1f} s", file=sys.stderr)
    return 1 if broken or over else 0


if __name__ == "__main__":
    sys.exit(main())
