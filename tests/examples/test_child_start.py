"""Ctrl+C while an example starts a child process: the child starts with Ctrl+C
held back, and the example, told to stop at that moment, ends it and ends."""
import os
import re
import signal
import subprocess

import pytest

from example_processes import PYTHON, ROOT, all_ended, cleaned_up, descendants, headless_env, running

EXAMPLES = os.path.join(ROOT, "examples")

MASK = """
import multiprocessing as mp, signal, sys
sys.path.insert(0, %r)
import lifecycle

def report(w):
    w.send(signal.SIGINT in signal.pthread_sigmask(signal.SIG_BLOCK, []))

if __name__ == "__main__":
    ctx = mp.get_context("spawn")
    r, w = ctx.Pipe(duplex=False)  # unlike a queue, a pipe leaves multiprocessing's helper process unstarted
    started = []
    lifecycle.start_child(ctx.Process(target=report, args=(w,)), started)
    print("held back" if r.recv() else "let through", len(started))
    started[0].join(60)
""" % EXAMPLES


def test_first_child_starts_with_ctrl_c_held_back(tmp_path):
    # The first start of a fresh interpreter also starts multiprocessing's helper
    # process, which must not let Ctrl+C through to the child meanwhile.
    script = tmp_path / "mask.py"
    script.write_text(MASK)
    out = subprocess.run([os.path.join(ROOT, PYTHON), str(script)], cwd=tmp_path, capture_output=True, text=True,
                         timeout=120)
    assert (out.returncode, out.stdout) == (0, "held back 1\n"), out.stderr[-3000:]


# Runs an example's main() with a Ctrl+C that lands while its first child
# process starts, where the example holds it back: sent from within the start,
# once the child has taken what it was given and goes on by itself (it has
# numpy mapped, which its import of the example brings), or has ended.
DRIVER = """
import os, signal, sys, time
from multiprocessing.connection import wait
sys.path.insert(0, %r)

def loaded(pid):
    with open("/proc/%%d/maps" %% pid) as f:
        return "numpy" in f.read()

if __name__ == "__main__":
    import multiprocessing.context as context
    real = context.SpawnProcess.start
    def start(self):
        real(self)
        print("child", self.pid, file=sys.stderr, flush=True)
        if not getattr(context, "interrupted", False):
            context.interrupted = True
            while not loaded(self.pid) and not wait([self.sentinel], 0.02):
                pass
            time.sleep(0.5)
            os.kill(os.getpid(), signal.SIGINT)
    context.SpawnProcess.start = start
    name, args = sys.argv[1], sys.argv[2:]
    sys.argv = [name + ".py"] + args
    example = __import__(name)
    example.main(args) if name == "demo" else example.main()
""" % EXAMPLES


# Only keeps an example that hangs from holding up the suite: whether the example
# and its children ended is told by its pipes and their processes' states, never
# by how long that took on a busy machine.
SAFETY = 300


def kids_of(err):
    return [int(pid) for pid in re.findall(r"^child (\d+)$", err, re.M)]


@pytest.mark.parametrize("name, args", [
    ("demo", ["{tmp}/out", "--short"]),
    ("livescope_sweep", ["{tmp}/live.png"]),
    ("tracer_demo", ["{tmp}/out"]),
])
def test_ctrl_c_while_a_child_starts_ends_the_example_and_its_child(tmp_path, name, args):
    script = tmp_path / "driver.py"
    script.write_text(DRIVER)
    proc = subprocess.Popen([os.path.join(ROOT, PYTHON), str(script), name] + [a.format(tmp=tmp_path) for a in args],
                            cwd=tmp_path, env=headless_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, start_new_session=True)
    with cleaned_up(proc) as seen:
        # No hang at exit, waiting for a child nobody ends: the output pipes end once
        # the example and every process that holds them (its child, multiprocessing's
        # helper) have ended.
        try:
            _, err = proc.communicate(timeout=SAFETY)
        except subprocess.TimeoutExpired as e:
            err = e.stderr.decode(errors="replace") if isinstance(e.stderr, bytes) else e.stderr or ""
            kids = kids_of(err)
            seen.update(kids)
            pytest.fail("the example did not end: it %s, its children %s still run, its processes %s were left "
                        "running\n%s" % ("still runs" if proc.poll() is None else "ended (%s)" % proc.returncode,
                                         [k for k in kids if running(k)], descendants(proc.pid), err[-3000:]))
        kids = kids_of(err)
        seen.update(kids)
        assert proc.returncode in (-signal.SIGINT, 128 + signal.SIGINT), err[-3000:]
        assert kids and all_ended(kids, SAFETY) == []
