"""Timing shared by the benchmarks that set the module beside a host baseline."""
import timeit


def best_pair(f, g, n):
    """Best times of f and g, measured alternately (in both orders) so that both see the same load."""
    a = b = float("inf")
    for i in range(n):
        if i % 2:
            b = min(b, timeit.timeit(g, number=1))
        a = min(a, timeit.timeit(f, number=1))
        if not i % 2:
            b = min(b, timeit.timeit(g, number=1))
    return a, b


def pair_ratios(f, g, n):
    """Times of f and g over n pairs, each pair run back to back (in alternating
    order), and the ratio f/g of each pair. The median of those ratios holds
    still from run to run where the best of each drifts: a pair sees one load,
    while two minima may come from different moments."""
    fs, gs = [], []
    for i in range(n):
        if i % 2:
            gs.append(timeit.timeit(g, number=1))
            fs.append(timeit.timeit(f, number=1))
        else:
            fs.append(timeit.timeit(f, number=1))
            gs.append(timeit.timeit(g, number=1))
    return fs, gs, [a / b for a, b in zip(fs, gs)]
