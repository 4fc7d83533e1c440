"""The ordering pipeline of a sort on generated settings trees.

toiev, mark_ref_rec, mark_ref_extra, topo_KAHN on every top-level node,
topo_VOL_dict and dfs_create_list, on trees of 1,000 and 10,000 settings with
about three references each and a few sweep variables. Prints both times,
beside each the time of the host's copy.deepcopy of the same settings tree
measured in the same run, and the growth from 1,000 to 10,000 settings
(near-linear growth gives about 10): the median of per-pair ratios, each pair
one pipeline of 10,000 settings and ten of 1,000 back to back, so that both
halves do the same work under the same load, each pipeline started with the
caches of its core written over (see growth). That median holds still from
run to run where the ratio of two best times drifts.

Then a root's load and sort of 100,000 settings as users run them, with the
host's cyclic garbage collector on, beside the same with it off, in
alternating pairs: the collector has no cycles to find there, so its scans
should cost next to nothing.
"""
import os

# NumPy, loaded with the module, must not keep BLAS threads spinning beside
# the figures.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import copy  # noqa: E402
import gc  # noqa: E402
import random  # noqa: E402
import statistics  # noqa: E402
import time  # noqa: E402

from targets import sized, target  # noqa: E402

import Vexil.Base.sweepcore as sc  # noqa: E402

FEW, MANY = sized(1000, 100), sized(10000, 1000)  # settings of the two trees
PAIRS = sized(101, 3)
COLLECTED = sized(100000, 2000)  # settings of the collector case


class Vol:
    __maj_type__ = "VLX"
    __mnr_type__ = "vol"

    def __init__(self, arg):
        self.arg = arg

    def ret(self):
        return self.arg


def make_tree(n_settings, seed=1):
    """Groups of 20 settings; each expression refers to about three earlier
    settings: in its own group, in one of the ten groups before it, a few
    shared settings and the two top-level sweeps. Lists refer within."""
    rng = random.Random(seed)
    tree = {"!freq": 1e9, "amp": 0.5, "sw_outer": Vol(list(range(5))), "sw_inner": Vol(list(range(20)))}
    made = ["!freq", "amp"]  # global keys that may be referenced
    count = len(tree)
    g = 0
    while count < n_settings:
        name = "grp%d" % g
        group = {}
        tree[name] = group
        local = []
        for i in range(20):
            key = "k%d" % i
            if i == 0 and g in (3, 17, 41):
                group[key] = Vol([1, 2, 3])  # three more sweep variables inside groups
            elif i == 19:
                group[key] = ["$../k0 + 1", "$#0 * 2", 3]  # a list whose elements refer to each other
                count += 2
            elif rng.random() < 0.25:
                group[key] = rng.random()
            else:
                refs = []
                for _ in range(3):
                    r = rng.random()
                    if r < 0.45 and local:
                        refs.append("$" + rng.choice(local))
                    elif r < 0.8 and made:
                        refs.append("${%s}" % rng.choice(made[-200:]))
                    elif r < 0.9:
                        refs.append("$../amp")
                    else:
                        refs.append("$sw_" + rng.choice(["outer", "inner"]))
                group[key] = " + ".join(refs) + " * 2k"
            local.append(key)
            count += 1
        made.extend("%s/%s" % (name, k) for k in local[:-1])
        g += 1
    exos = [["amp", "!freq"], ["grp0", "grp1"], ["nope", "amp"]]
    return tree, exos


def pipeline(tree, exos):
    ievs = sc.toiev(tree)
    sc.mark_ref_rec(ievs, ievs, "")
    sc.mark_ref_extra(ievs, exos)
    for k, node in ievs.v.items():
        sc.topo_KAHN(node)
        node._cabage_key_ = k
    s = sc.topo_VOL_dict(ievs.v)
    seq, cab = [], {}
    for k, node in s.items():
        sc.dfs_create_list(node, seq, k, cab)
    return ievs, seq


def best_of(fn, repeat):
    times = []
    for _ in range(repeat):
        gc.collect()
        gc.disable()
        t0 = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t0)
        gc.enable()
        del result
    return min(times), statistics.median(times)


def load_sort(tree, exos, collector):
    """Seconds for a new root to load the tree and sort it, with the host's
    cyclic garbage collector on or off (restored after)."""
    was = gc.isenabled()
    gc.collect()
    (gc.enable if collector else gc.disable)()
    try:
        r = sc.Root("127.0.0.1:9", TIMEOUT=100)
        t0 = time.perf_counter()
        r.load({"STAGING": tree, "ORDER": exos})
        r.sort()
        t = time.perf_counter() - t0
    finally:
        (gc.enable if was else gc.disable)()
    r.__socket__.close(0)
    return t


def collector_case(n=COLLECTED, pairs=sized(21, 1)):
    """The median of per-pair ratios, collector on / off, each pair one load
    and sort of each, back to back in alternating order."""
    tree, exos = make_tree(n)
    on, off = [], []
    for i in range(pairs):
        for collector in ((True, False) if i % 2 else (False, True)):
            (on if collector else off).append(load_sort(tree, exos, collector))
    ratio = statistics.median(a / b for a, b in zip(on, off))
    print("%d settings, root load + sort: collector on %.3f s, off %.3f s (medians of %d), "
          "ratio %.2f (median of pair ratios)" % (n, statistics.median(on), statistics.median(off), pairs, ratio))
    return ratio


# Written over before each timed pipeline of the growth figure: larger than
# the cache of one core, so that no pipeline finds the tree it sorts there.
FLUSHED = memoryview(bytearray(32 << 20))


def cold(fn):
    """Seconds of fn() after the core's caches were written over, with the
    collector off as timeit keeps it."""
    half = len(FLUSHED) // 2
    FLUSHED[:half] = FLUSHED[half:]
    gc.disable()
    try:
        t0 = time.perf_counter()
        fn()
        return time.perf_counter() - t0
    finally:
        gc.enable()


def growth(trees):
    """The time of the pipeline on MANY settings over its time on FEW: the
    median of per-pair ratios, a pair being one pipeline of MANY settings and
    MANY / FEW pipelines of FEW, back to back in alternating order. Each
    pipeline starts with the caches of its core written over, as a root's
    sort of a tree it loaded a while ago does: run warm one after another,
    the pipelines of FEW would find their whole tree in a core's cache, where
    the tree of MANY settings is larger than that, and the figure would
    measure the cache's size rather than the pipeline's growth."""
    times = MANY // FEW
    ratios = []
    for i in range(PAIRS):
        def many():
            return cold(lambda: pipeline(*trees[MANY]))

        def few():
            return sum(cold(lambda: pipeline(*trees[FEW])) for _ in range(times))

        if i % 2 == 0:
            a, b = many(), few()
        else:
            b, a = few(), many()
        ratios.append(a / b)
    q1, med, q3 = statistics.quantiles(ratios, n=4)
    print("{:,} / {:,} settings: {:.2f} (median of {} pair ratios, each pipeline from cold caches, "
          "quartiles {:.2f}-{:.2f})".format(MANY, FEW, med * times, PAIRS, q1 * times, q3 * times))
    return med * times


def main():
    figures, trees = {}, {}
    for n, repeat in ((FEW, sized(40, 3)), (MANY, sized(12, 2))):
        tree, exos = trees[n] = make_tree(n)
        ievs, seq = pipeline(tree, exos)
        vols = sc.get_vols_kiev(sc.topo_VOL_dict(ievs.v))
        del ievs
        fast, med = best_of(lambda: pipeline(tree, exos), repeat)
        base, _ = best_of(lambda: copy.deepcopy(tree), repeat)
        figures[n] = fast
        print("%6d settings (%d nodes, %d sweeps): pipeline %7.2f ms (median %7.2f), "
              "deepcopy %7.2f ms, ratio %.2f" % (n, len(seq), len(vols), fast * 1e3, med * 1e3, base * 1e3,
                                                 fast / base))
    ratio = growth(trees)
    target("{:,} settings under 50 ms".format(FEW), figures[FEW] < 0.05)
    target("{:,} / {:,} settings at most 12 (median of pair ratios)".format(MANY, FEW), ratio <= 12)
    target("{:,} settings, collector on / off at most 1.1 (median of pair ratios)".format(COLLECTED), collector_case() <= 1.1)


if __name__ == "__main__":
    main()
