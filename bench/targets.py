"""Targets of the benchmarks. Each is printed as met or NOT met; a missed one
is also written to the file named by $VEXIL_BENCH_MISSED (one line each), from
which `make bench` prints every missed target at the end."""
import os
import sys


def target(what, met):
    """Print whether the target `what` (a short text, e.g. "ratio <= 1.5") was
    met; note it when it was not. Returns `met`."""
    met = bool(met)
    print(f"  target {what}: {'met' if met else 'NOT met'}", flush=True)
    path = os.environ.get("VEXIL_BENCH_MISSED")
    if not met and path:
        with open(path, "a") as f:
            f.write(f"{os.path.basename(sys.argv[0])}: {what}\n")
    return met
