import struct
import subprocess
import sys
import time
import uuid
from multiprocessing import shared_memory

import numpy as np
import pytest

import Hollo.nb_context as nb

acc = nb.BuiltinMemAccess.acc


@pytest.fixture
def key():
    k = "test." + uuid.uuid4().hex
    yield k
    try:
        nb.remove(k)
    except FileNotFoundError:
        pass


def wave(n, k=1.0):
    x = np.linspace(0.0, 1.0, n)
    return x, k * x * (1 + 2j), k * x * -1j


def test_round_trip_copies_first_n_points(key):
    x, w, s = wave(50)
    nb.write(key, x, w, s)
    block = acc(key)
    assert block.length == 50 and block.key == key
    for n in (0, 17, 50):
        i, gx, gw, gs = nb.init_ixws(block, n)
        assert gx.dtype == np.float64 and gw.dtype == gs.dtype == np.complex128
        assert i == range(n)
        assert np.array_equal(gx, x[:n]) and np.array_equal(gw, w[:n]) and np.array_equal(gs, s[:n])
    # Copies: a later write changes neither an earlier copy nor the caller's arrays.
    _, gx, _, _ = nb.init_ixws(block, np.int64(50))
    nb.write(key, x + 1, w, s)
    assert np.array_equal(gx, x)
    assert np.array_equal(nb.init_ixws(block, 50)[1], x + 1)


def test_write_converts_sequences(key):
    nb.write(key, [1, 2, 3], [1, 2j, 3], (0, 0, 1 + 1j))
    _, x, w, s = nb.init_ixws(acc(key), 3)
    assert x.tolist() == [1.0, 2.0, 3.0] and w.tolist() == [1, 2j, 3] and s.tolist() == [0, 0, 1 + 1j]


@pytest.mark.parametrize("args, text", [
    (([1, 2], [1, 2], [1]), "equal lengths"),
    (([1, 2], [1], [1, 2]), "equal lengths"),
    ((np.zeros((2, 2)), np.zeros(4), np.zeros(4)), "X must be one-dimensional"),
    ((np.zeros(4), np.zeros(4), 3.0), "S must be one-dimensional"),
])
def test_write_refuses_bad_arrays(key, args, text):
    with pytest.raises(ValueError, match=text):
        nb.write(key, *args)
    with pytest.raises(FileNotFoundError):
        acc(key)


def test_replacing_with_another_length_leaves_open_readers_their_block(key):
    nb.write(key, *wave(10))
    old = acc(key)
    nb.write(key, *wave(3, 5.0))
    new = acc(key)
    assert (old.length, new.length) == (10, 3)
    assert np.array_equal(nb.init_ixws(old, 10)[1], wave(10)[0])
    assert np.array_equal(nb.init_ixws(new, 3)[2], wave(3, 5.0)[1])
    with pytest.raises(ValueError, match=r"N must be an int in \[0, 3\], not 4"):
        nb.init_ixws(new, 4)


@pytest.mark.parametrize("good", ["a", ".", "..", "-", "A_b.c-9", "k" * 200])
def test_keys_accepted(good):
    try:
        nb.write(good, [1.0], [1j], [2j])
        assert acc(good).length == 1
    finally:
        nb.remove(good)


@pytest.mark.parametrize("bad, error", [(k, ValueError) for k in ["", "k" * 201, "a/b", "../x", "/x", "a b",
                                                                  "a\x00b", "é", "a\nb", "\udcff"]]
                         + [(k, TypeError) for k in [5, None, b"key"]])
def test_bad_keys_refused_everywhere(bad, error):
    for call in (lambda: acc(bad), lambda: nb.write(bad, [1.0], [1j], [1j]), lambda: nb.remove(bad)):
        with pytest.raises(error, match="key"):
            call()


@pytest.mark.parametrize("n, error", [(-1, ValueError), (6, ValueError), (2 ** 70, ValueError),
                                      (2.0, TypeError), ("3", TypeError), (True, TypeError), (None, TypeError),
                                      (np.float64(1), TypeError)])
def test_bad_n_refused(key, n, error):
    nb.write(key, *wave(5))
    with pytest.raises(error, match=r"N must be an int in \[0, 5\]"):
        nb.init_ixws(acc(key), n)


def test_missing_and_closed_blocks(key):
    with pytest.raises(FileNotFoundError, match=key):
        acc(key)
    with pytest.raises(FileNotFoundError):
        nb.remove(key)
    nb.write(key, *wave(4))
    block = acc(key)
    block.close()
    assert block.closed
    with pytest.raises(ValueError, match="closed"):
        nb.init_ixws(block, 1)
    nb.remove(key)
    with pytest.raises(FileNotFoundError):
        acc(key)


def test_readers_map_read_only(key):
    nb.write(key, *wave(1000))
    block = acc(key)
    with open("/proc/self/maps") as f:
        lines = [ln for ln in f if ln.rstrip().endswith("/hollo_nb." + key)]
    assert len(lines) == 1 and lines[0].split()[1] == "r--s"
    block.close()


def header(length, magic=b"HOLLONB\0", version=1, hsize=64, seq=2):
    return magic + struct.pack("=IIQQ", version, hsize, length, seq) + bytes(32)


@pytest.mark.parametrize("head, size", [
    (header(100), 64 + 40 * 99),          # length beyond the mapping
    (header(2 ** 63), 64 + 40),           # length that would overflow a size
    (header(1, magic=b"NOTWAVES"), 104),  # foreign contents
    (header(1, version=2), 104),
    (header(1, hsize=32), 104),
])
def test_blocks_that_do_not_fit_are_refused(key, head, size):
    shm = shared_memory.SharedMemory(name="hollo_nb." + key, create=True, size=size)
    try:
        shm.buf[:len(head)] = head
        with pytest.raises(ValueError, match="not a complete wave block"):
            acc(key)
    finally:
        shm.close()
        shm.unlink()


def test_access_context_is_kept():
    ctx = object()
    nb.BuiltinMemAccess.set(ctx)
    assert nb.BuiltinMemAccess.context is ctx


WRITER = """
import sys, time, numpy as np, Hollo.nb_context as nb
key, n = sys.argv[1], int(sys.argv[2])
x = np.empty(n); w = np.empty(n, complex); s = np.empty(n, complex)
k = 0
end = time.monotonic() + 20
nb.write(key, x, w, s)
print("ready", flush=True)
while time.monotonic() < end:
    k += 1
    x.fill(k); w.fill(k * (1 + 1j)); s.fill(-k)
    nb.write(key, x, w, s)
"""


def test_reader_never_sees_a_torn_write(key):
    # A writer in another process rewrites the block as fast as it can; every
    # copy a reader takes must be one version: all points equal. The block is
    # kept small enough that a copy fits well inside a time slice, so a reader
    # on a loaded machine is not starved by the writer for the whole wait.
    n = 20_000
    writer = subprocess.Popen([sys.executable, "-c", WRITER, key, str(n)], stdout=subprocess.PIPE, text=True)
    try:
        assert writer.stdout.readline().strip() == "ready"
        block = acc(key)
        seen = set()
        end = time.monotonic() + 1.5
        while time.monotonic() < end:
            _, x, w, s = nb.init_ixws(block, n)
            k = x[0]
            assert (x == k).all() and (w == k * (1 + 1j)).all() and (s == -k).all()
            seen.add(k)
        assert len(seen) > 3  # the writer really was busy meanwhile
    finally:
        writer.kill()
        writer.wait(timeout=10)
