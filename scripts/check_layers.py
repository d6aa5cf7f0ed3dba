#!/usr/bin/env python3
"""Fails when a source file includes a header of a layer it must not depend on.

The layers, bottom to top, and what each may include besides itself; a layer that is not
listed may not be included. Generated protocol headers ("*.pb.h") count as the layer "proto".
Usage: check_layers.py [repository root]; prints every offending include and exits 1 if any.
"""
import os
import re
import subprocess
import sys

BASE = ["sdk/utils", "sdk/context", "logger"]
DRIVER_SDK = BASE + ["sdk/rpc", "sdk/conn", "sdk/driver", "proto"]
SERVICE = DRIVER_SDK + ["apiclient", "jsruntime", "internal/model", "internal/service"]

ALLOWED = {
    "sdk/utils": [],
    "sdk/context": ["sdk/utils"],
    "logger": ["sdk/utils", "sdk/context"],
    # gRPC helpers that any gRPC user shares; the gRPC library itself comes in with <...>.
    "sdk/rpc": BASE,
    # The MQ clients take their settings as plain records; they know nothing of the application.
    "sdk/conn": BASE,
    "apiclient": BASE + ["sdk/rpc", "proto"],
    "sdk/driver": DRIVER_SDK,
    "jsruntime": [],
    # The instance configuration holds tags, which are driver entities.
    "internal/model": ["sdk/utils", "sdk/driver"],
    "internal/service": SERVICE,
    "main.cpp": SERVICE,
    "tools": SERVICE + ["tools"],
    "bench": SERVICE + ["bench"],
    "fuzz": SERVICE + ["fuzz"],
    "tests": SERVICE + ["tools", "tests"],
}
# Longest prefix first, so that "sdk/driver" is not taken for "sdk".
UNITS = sorted(ALLOWED, key=len, reverse=True)
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def unit_of(path):
    for unit in UNITS:
        if path == unit or path.startswith(unit + "/"):
            return unit
    return None


def include_unit(root, source, header):
    if header.endswith(".pb.h"):
        return "proto"
    unit = unit_of(header)
    if unit is not None:
        return unit
    # A path relative to the including file stays in the includer's layer.
    local = os.path.normpath(os.path.join(os.path.dirname(source), header))
    if os.path.exists(os.path.join(root, local)):
        return unit_of(local)
    return None


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else ".")
    files = subprocess.run(
        ["git", "ls-files", "*.h", "*.cc", "*.cpp", "*.inc"],
        cwd=root, check=True, capture_output=True, text=True).stdout.split()
    violations = []
    for source in files:
        unit = unit_of(source)
        if unit is None:
            continue
        with open(os.path.join(root, source), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                target = include_unit(root, source, m.group(1))
                if target is None or target == unit or target in ALLOWED[unit]:
                    continue
                violations.append(f'{source}:{number}: includes "{m.group(1)}": '
                                  f"{unit} may not depend on {target}")
    for v in violations:
        print(v)
    if violations:
        print(f"layer check: {len(violations)} include(s) against the layering", file=sys.stderr)
        return 1
    print(f"layer check: {len(files)} files, no include against the layering")
    return 0


if __name__ == "__main__":
    sys.exit(main())
