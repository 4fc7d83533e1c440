"""Targets and sizes of the benchmarks.

Each target is printed as met or NOT met; a missed one is also written to the
file named by $VEXIL_BENCH_MISSED (one line each), from which `make bench`
prints every missed target at the end.

`make test` runs every benchmark at a small size (VEXIL_BENCH_SIZE=small), so
that one that cannot start or run through fails the tests: its figures are
printed, its targets are not judged (too few rounds to mean anything), and a
peer package that is not installed (`make bench` installs them) is left out
with one line instead of ending it.
"""
import importlib
import os
import sys

SMALL = os.environ.get("VEXIL_BENCH_SIZE") == "small"


def sized(full, small):
    """`full`, or `small` when the benchmarks run at the small size."""
    return small if SMALL else full


def target(what, met):
    """Print whether the target `what` (a short text, e.g. "ratio <= 1.5") was
    met; note it when it was not. Returns `met`. At the small size the target
    is only named."""
    if SMALL:
        print(f"  target {what}: not judged at the small size", flush=True)
        return True
    met = bool(met)
    print(f"  target {what}: {'met' if met else 'NOT met'}", flush=True)
    path = os.environ.get("VEXIL_BENCH_MISSED")
    if not met and path:
        with open(path, "a") as f:
            f.write(f"{os.path.basename(sys.argv[0])}: {what}\n")
    return met


def peer(module, package):
    """The peer module a benchmark measures against, imported by name. When it
    is not installed: None at the small size (said in one line), else the
    benchmark ends naming the distribution package to install."""
    try:
        return importlib.import_module(module)
    except ImportError:
        if not SMALL:
            sys.exit(f"{module} is missing: `make bench` installs {package}")
        print(f"{module} is not installed ({package}): its side is not measured", flush=True)
        return None
