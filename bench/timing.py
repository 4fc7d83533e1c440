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
