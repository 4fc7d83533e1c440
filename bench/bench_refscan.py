"""Reference scanning and SI rewriting against the host's regex engine.

Each figure is the time of the module's function over a corpus of realistic
setting and channel expressions, beside the host's `re` doing the same scan
(the same compiled patterns), measured in the same run.
"""
import random
import re
import timeit

from targets import sized, target

import Vexil.Base.sweepcore as sc

rng = random.Random(1)
names = ["freq", "amp", "lockin-tc", "awg/ch1/offset", "#0", "../gain", "!src-level", "sweep/n_avg"]
templates = [
    "$freq * 2 + 10k",
    "np.linspace(0, ${amp}, 101)",
    "$awg/ch1/offset + 1.5m * $../gain",
    "&lockin-x + &{lockin-y} * 1j",
    "(${sweep/n_avg} - 1) / 2 + 3u",
    "q_method('dev-volt') * $scale + 250n",
    "[$a, $b, $c, ${d/e}, 1M]",
    "root.total() if $flag else 0",
    "'plain text with no references at all'",
    "$p1 + $p2 + $p3 + $p4 + 4.7k + 2.2M + 15p",
]
corpus = []
for _ in range(sized(2000, 200)):
    t = rng.choice(templates)
    corpus.append(t.replace("$scale", "$" + rng.choice(names).lstrip("!")))

r1, r2, r4, r5 = sc.ref1, sc.ref2, sc.ref4, sc.ref5
nums = re.compile(sc.nums)
nreps = sc.nreps


def host_refs():
    for s in corpus:
        r1.findall(s) + r2.findall(s)


def host_refs_mach():
    for s in corpus:
        r4.findall(s) + r5.findall(s)


def host_do_nums():
    for s in corpus:
        for mt in nums.findall(s):
            s = s.replace(mt, nreps[mt[-1]].format(mt[:-1]), 1)


def ours(fn):
    def run():
        for s in corpus:
            fn(s)
    return run


# Same answers first.
for s in corpus:
    assert sc.get_refs(s) == r1.findall(s) + r2.findall(s)
    assert sc.get_refs_mach(s) == r4.findall(s) + r5.findall(s)


def best(f, n=sized(20, 3)):
    return min(timeit.repeat(f, number=1, repeat=n))


print(f"corpus: {len(corpus)} expressions")
ratios = []
for label, mine, host in [
    ("get_refs", ours(sc.get_refs), host_refs),
    ("get_refs_mach", ours(sc.get_refs_mach), host_refs_mach),
    ("do_nums", ours(sc.do_nums), host_do_nums),
]:
    a, b = best(mine), best(host)
    ratios.append(b / a)
    print(f"{label:14s} ours {a / len(corpus) * 1e9:7.0f} ns/expr   host re {b / len(corpus) * 1e9:7.0f} ns/expr"
          f"   speed-up x{b / a:.1f}")


def ours_all():
    for s in corpus:
        sc.get_refs(s)
        sc.get_refs_mach(s)
        sc.do_nums(s)


def host_all():
    for s in corpus:
        r1.findall(s) + r2.findall(s)
        r4.findall(s) + r5.findall(s)
        for mt in nums.findall(s):
            s = s.replace(mt, nreps[mt[-1]].format(mt[:-1]), 1)


def floor():
    for s in corpus:
        id(s)


a, b, f = best(ours_all), best(host_all), best(floor)
print(f"all three      ours {a / len(corpus) * 1e9:7.0f} ns/expr   host re {b / len(corpus) * 1e9:7.0f} ns/expr"
      f"   speed-up x{b / a:.1f}")
print(f"(a loop calling the no-op builtin id() costs {f / len(corpus) * 1e9:.0f} ns/expr in both columns)")
target("scan of an expression (all three) at least x5 faster than host re", b / a >= 5)
