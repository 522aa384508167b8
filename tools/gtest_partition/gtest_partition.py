#!/usr/bin/env python3
"""Checks that CTest entries which run parts of one GoogleTest binary run each of its tests once.

    gtest_partition.py BINARY FILTER [FILTER ...]

Each FILTER is the --gtest_filter of one entry. The binary lists its tests under each filter
(nothing runs); every test it has must be listed under exactly one filter, and every filter
must select some test, so that a test added later or a filter that lost its test shows here
rather than as a test that silently stopped running, or ran twice.
"""
import subprocess
import sys


def listed(binary, gtest_filter=None):
    cmd = [binary, "--gtest_list_tests"]
    if gtest_filter is not None:
        cmd.append("--gtest_filter=" + gtest_filter)
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    names, suite = [], None
    for line in out.splitlines():
        line = line.split("#", 1)[0].rstrip()  # a parameterised test's "# GetParam() = ..."
        if not line:
            continue
        if not line.startswith(" "):
            suite = line.strip()
        else:
            names.append(suite + line.strip())
    return names


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    binary, filters = sys.argv[1], sys.argv[2:]
    every = listed(binary)
    where = {name: [] for name in every}
    problems = []
    for f in filters:
        got = listed(binary, f)
        if not got:
            problems.append(f"the filter {f!r} selects no test")
        for name in got:
            where.setdefault(name, []).append(f)
    for name, fs in sorted(where.items()):
        if len(fs) != 1:
            problems.append(f"{name} runs {len(fs)} times" + (f", under {fs}" if fs else ""))
    print(f"{len(every)} tests, {len(filters)} entries")
    for p in problems:
        print(p, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
