"""Running a piece of code in a fresh process that may use only a few of the
machine's CPUs (as under `taskset`), and reading where each of its threads may run."""

from __future__ import annotations

import json
import os
import subprocess
import sys
import textwrap

import pytest

_RUNNER = """
import glob, json, os, sys
os.sched_setaffinity(0, {allowed!r})
namespace = {{}}
exec(compile({code!r}, "<restricted>", "exec"), namespace)


def cpus(text):
    out = set()
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        out.update(range(int(lo), int(hi or lo) + 1))
    return sorted(out)


threads = {{}}
for path in glob.glob("/proc/self/task/*/status"):
    with open(path) as f:
        fields = dict(line.split(":", 1) for line in f.read().splitlines() if ":" in line)
    threads[path.split("/")[4]] = cpus(fields["Cpus_allowed_list"].strip())
print(json.dumps({{"result": namespace.get("result"), "threads": threads}}))
"""


def restricted_cpus(count: int = 2) -> set[int]:
    """`count` of the CPUs this process may use, leaving at least one of them out (the
    test needs CPUs outside the restricted set); skips the test on a machine too small."""
    mine = sorted(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else []
    if len(mine) < 2:
        pytest.skip("needs a system with CPU affinity masks and at least two usable CPUs")
    return set(mine[-min(count, len(mine) - 1) :])


def run_restricted(code: str, allowed: set[int]) -> tuple[object, dict[str, list[int]]]:
    """Runs `code` in a new Python process restricted to the CPUs `allowed` before it
    imports anything; returns the value the code leaves in `result` (JSON) and, for
    every thread alive at its end, the CPUs the thread may run on."""
    here = os.path.dirname(os.path.abspath(__file__))
    tools = os.path.join(os.path.dirname(here), "tools")
    path = os.pathsep.join(p for p in (here, tools, os.environ.get("PYTHONPATH", "")) if p)
    env = dict(os.environ, PYTHONPATH=path, QT_QPA_PLATFORM="offscreen")
    script = _RUNNER.format(allowed=sorted(allowed), code=textwrap.dedent(code))
    out = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=240)
    assert out.returncode == 0, out.stderr
    report = json.loads(out.stdout.strip().splitlines()[-1])
    return report["result"], report["threads"]
