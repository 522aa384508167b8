#!/usr/bin/env python3
"""Parses every public header alone and fails when one costs more than the budget.

A header is public when it is a hand-written *.h of the tree, or a generated one (build/gen)
that a hand-written production header includes: generated headers that only sources include
are a detail of their library, their cost is paid once per source that wants them. Headers
of test support (a "testing" folder) are left out: only tests pay for them.

Headers that are known to cost more are listed in over_budget.txt (a name or a pattern),
each with its own ceiling, so they cannot grow while they wait to be split; a header that
gets well under the budget should leave the list.

Each header is parsed as a translation unit of one line, `#include "<header>"`, with the
flags of a source file of its own directory (the nearest one up the tree when it has none)
from compile_commands.json, plus -fsyntax-only. The cost is the compiler's CPU time (user +
system). On this shared machine the CPU time of one parse drifted by half between runs, so
costs are counted in units of a reference parse made in the same run, among the headers'
parses: a fixed unit of standard headers (REFERENCE), parsed once every dozen headers; a parse
counts against the cheapest reference parse that ran near it. Machine speed and load then
mostly fall out; a header over its budget is parsed twice more and keeps its cheapest run.
The budget is 3.5 units, about 4.2 s of CPU here, where the reference takes about 1.2 s: a
header meant to stay near 2 s, with room for the noise that remains (a single parse still
strays by a fifth); the check guards against large growth, not small.

    header_check.py --build build [--budget 3.5] [--jobs N] [--top 15] [header ...]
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
import time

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


def parse_measured(text, compiler, flags, cwd):
    cmd = [compiler, *flags, "-fsyntax-only", "-x", "c++", "-"]
    r, w = os.pipe()
    os.write(w, text.encode())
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


# The unit of cost: standard headers that the public headers pull in themselves, so the
# reference meets the same compiler work (templates, overload sets) as the headers do.
REFERENCE = "".join(f"#include <{h}>\n" for h in (
    "algorithm", "chrono", "functional", "map", "memory", "optional", "string", "string_view", "unordered_map",
    "variant", "vector", "filesystem", "regex", "iostream"))
# One reference parse among every EVERY parses of headers, and at least MIN_REFERENCES.
EVERY, MIN_REFERENCES = 12, 5
# A parse is counted against the cheapest reference parse that ran within this many seconds
# of it: the load of the machine changes within one run, too.
WINDOW = 20.0


def spread(items, extra, times):
    """items with `extra` put in `times` times, evenly from the first place on."""
    out = list(items)
    for k in reversed(range(times)):
        out.insert(k * len(items) // times, extra)
    return out


class Parse:
    def __init__(self, name, rc, out, cpu, mb, start, end):
        self.name, self.rc, self.out, self.cpu, self.mb, self.start, self.end = name, rc, out, cpu, mb, start, end


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--root", default=os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
    ap.add_argument("--budget", type=float, default=float(os.environ.get("TC_HEADER_BUDGET", "3.5")),
                    help="in units of the reference parse")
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
    paths = dict(headers)
    ref_flags = flags_for("platform/core/core.h", by_dir)
    ref_item = (None, None)

    def run(item):
        name, path = item
        start = time.monotonic()
        if name is None:
            r = parse_measured(REFERENCE, *ref_flags)
        else:
            r = parse_measured(f'#include "{path}"\n', *flags_for(name, by_dir))
        return Parse(name, *r, start, time.monotonic())

    def run_all(items):
        items = spread(items, ref_item, max(MIN_REFERENCES, len(items) // EVERY))
        with concurrent.futures.ThreadPoolExecutor(max_workers=a.jobs) as pool:
            return list(pool.map(run, items))

    refs, parses = [], {}

    def record(done):
        for p in done:
            if p.name is None:
                if p.rc != 0:
                    sys.exit(f"the reference unit does not compile:\n{p.out}")
                refs.append(p)
            else:
                parses.setdefault(p.name, []).append(p)

    def reference_near(p):
        near = [r.cpu for r in refs if r.start < p.end + WINDOW and r.end > p.start - WINDOW]
        return min(near or [r.cpu for r in refs])

    def units(name):
        """The header's cheapest parse, in units of the reference parses around it."""
        return min(((p.cpu / reference_near(p), p) for p in parses[name] if p.rc == 0), key=lambda r: r[0])

    # The biggest first, so that no long parse starts last; the reference parses spread among
    # them, so that they meet the load the headers meet.
    headers.sort(key=lambda h: -os.path.getsize(h[1]))
    record(run_all(headers))
    broken = [(n, ps[0].out) for n, ps in parses.items() if ps[0].rc != 0]
    ok = [n for n, ps in parses.items() if ps[0].rc == 0]
    ceilings = read_ceilings(a.ceilings)
    # One parse can still meet a burst of load the reference parses missed: a header over its
    # budget is parsed twice more, among more reference parses, and keeps its cheapest run.
    again = [(n, paths[n]) for n in ok if units(n)[0] > ceiling(ceilings, n, a.budget)]
    if again:
        record(run_all(again + again))
    rows = sorted(((*units(n), n) for n in ok), key=lambda r: -r[0])
    failed = [(u, p, n) for u, p, n in rows if u > ceiling(ceilings, n, a.budget)]
    total = sum(p.cpu for ps in parses.values() for p in ps) + sum(r.cpu for r in refs)
    cheapest = min(r.cpu for r in refs)
    print(f"{len(parses)} headers, {total:.0f} s of CPU; reference {cheapest:.2f} to {max(r.cpu for r in refs):.2f} s "
          f"({len(refs)} parses); budget {a.budget:.2f} units ({a.budget * cheapest:.1f} s at the cheapest) each; "
          "the slowest, in units and CPU seconds:")
    for u, p, n in rows[:a.top]:
        limit = ceiling(ceilings, n, a.budget)
        note = f" (ceiling {limit:.2f})" if limit != a.budget else ""
        print(f"  {u:5.2f} {p.cpu:6.2f} s {p.mb:5d} MB  {n}{note}")
    for n, out in broken:
        print(f"\n{n} does not compile alone:\n{out}", file=sys.stderr)
    for u, p, n in failed:
        print(f"{n}: {u:.2f} units ({p.cpu:.2f} s), over its budget of {ceiling(ceilings, n, a.budget):.2f}",
              file=sys.stderr)
    return 1 if broken or failed else 0


if __name__ == "__main__":
    sys.exit(main())
