"""What the restricted loader builds from a message, at a server and at a root.

Hostile messages go to a server or a root in a child process, so a crash
fails the test instead of ending pytest; the child's address space is
bounded, so a message that would allocate without bound cannot take the
machine with it.
"""
import collections
import io
import os
import pickle
import pickletools
import struct
import subprocess
import sys
import threading
import time

import numpy as np
import pytest
import zmq

import Vexil.Utils.common as cm
from numpy.core import multiarray, numeric

CHILD_MEMORY = 4 << 30   # address space of a child server or root


def peak_allowed(size):
    """What one message may add to its receiver's peak memory."""
    return max(64 << 20, 8 * size)


class Reduced:
    """Pickles as the (callable, args[, state]) it is given, whatever they hold."""

    def __init__(self, *reduced):
        self.reduced = reduced

    def __reduce__(self):
        return self.reduced


def object_dtype_without_flags():
    # numpy's own state of an object dtype, with its flags cleared: 8 bytes of
    # data would then be taken for an object pointer
    return Reduced(np.dtype, ("O8", False, True), (3, "|", None, None, None, -1, -1, 0))


POINTER = struct.pack("<Q", 0x10)   # no object lives there

FORGED = {
    "scalar": Reduced(multiarray.scalar, (object_dtype_without_flags(), POINTER)),
    "frombuffer": Reduced(numeric._frombuffer, (POINTER, object_dtype_without_flags(), (1,), "C")),
    "setstate": Reduced(multiarray._reconstruct, (np.ndarray, (0,), b"b"),
                        (1, (1,), object_dtype_without_flags(), False, POINTER)),
}


def limited(code):
    return ("import resource\n"
            "resource.setrlimit(resource.RLIMIT_AS, (%d, %d))\n" % (CHILD_MEMORY, CHILD_MEMORY) + code)


class RecordsOnly(pickle.Unpickler):
    """How the tests read a child's replies: plain data and the records only."""

    def find_class(self, module, name):
        if module == "Vexil.Utils.common":
            return getattr(cm, name)
        raise pickle.UnpicklingError("reply holds %s.%s" % (module, name))


class ChildServer:
    """A ServerRoot with a dict device `box` in a child process, and a REQ client.

    GET "peak-" reads the child's peak memory (VmHWM) in bytes.
    """

    def __init__(self, port):
        code = limited(
            "import Vexil.Base.servers as sv\n"
            "class Peak(dict):\n"
            "    def __getitem__(self, key):\n"
            "        status = open('/proc/self/status').read()\n"
            "        return int(status.split('VmHWM:')[1].split()[0]) * 1024\n"
            f"r = sv.ServerRoot({port})\nr.box = {{}}\nr.peak = Peak()\nprint('ready', flush=True)\nr.main()\n")
        self.proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        for _ in range(2):
            if "ready" in self.proc.stdout.readline():
                break
        self.ctx = zmq.Context()
        self.port = port
        self.sock = self._client()

    def _client(self):
        s = self.ctx.socket(zmq.REQ)
        for opt in (zmq.RCVTIMEO, zmq.SNDTIMEO):
            s.setsockopt(opt, 10000)
        s.setsockopt(zmq.LINGER, 0)
        s.connect("tcp://127.0.0.1:%d" % self.port)
        return s

    def ask_raw(self, raw):
        self.sock.send(raw)
        try:
            return RecordsOnly(io.BytesIO(self.sock.recv())).load()
        except zmq.Again:
            self.sock.close(0)
            self.sock = self._client()
            raise AssertionError("no reply; the server %s" % (
                "ended with status %s" % self.proc.poll() if self.proc.poll() is not None else "hangs"))

    def ask(self, request):
        return self.ask_raw(pickle.dumps(request))

    def ask_numpy(self, request):
        """A request whose reply holds numpy values, read by the host's own loader."""
        self.sock.send(pickle.dumps(request))
        return pickle.loads(self.sock.recv())

    def assert_alive(self):
        assert self.proc.poll() is None
        assert self.ask(cm.OP(cm.OP.SET, {"box-ok": 1})) == "SUCCESS"
        assert self.ask(cm.OP(cm.OP.GET, ["branch", "box-ok"])) == ["main", 1]

    def close(self):
        self.sock.close(0)
        self.ctx.term()
        self.proc.kill()
        self.proc.communicate(timeout=10)


@pytest.fixture
def child(kit):
    c = ChildServer(kit.free_port())
    yield c
    c.close()


def is_error(reply):
    return cm.isit(reply, cm.ERROR.__maj_type__)


@pytest.mark.parametrize("kind", sorted(FORGED))
def test_forged_dtypes_never_reach_a_server(child, kind):
    forged = FORGED[kind]
    # stored, then sent back (pickled again) by the server
    reply = child.ask(cm.OP(cm.OP.SET, {"box-a": forged}))
    if not is_error(reply):
        assert reply == "SUCCESS"
        back = child.ask(cm.OP(cm.OP.GET, ["box-a"]))
        assert back == POINTER or is_error(back)
    # as the op code, which the loop compares
    reply = child.ask(cm.OP(forged, []))
    assert is_error(reply)
    child.assert_alive()


def replying_server(replies):
    """A REP socket in a thread that answers each request with the next raw reply."""
    ctx = zmq.Context()
    sock = ctx.socket(zmq.REP)
    sock.setsockopt(zmq.LINGER, 0)
    port = sock.bind_to_random_port("tcp://127.0.0.1")

    def serve():
        for raw in replies:
            try:
                sock.recv()
                sock.send(raw)
            except zmq.ZMQError:
                break
        # A reply sent just now may still be queued: closing without a wait
        # would drop it, and the root would wait for an answer in vain.
        sock.close(linger=2000)

    threading.Thread(target=serve, daemon=True).start()
    return port, ctx


def test_forged_replies_never_reach_a_root():
    kinds = sorted(FORGED)
    port, ctx = replying_server([pickle.dumps(FORGED[k]) for k in kinds] + [pickle.dumps("fine")])
    code = limited(
        "import Vexil.Base.sweepcore as sc\n"
        f"r = sc.Root('127.0.0.1:{port}', TIMEOUT=10000)\n"
        f"for kind in {kinds!r} + ['last']:\n"
        "    try:\n"
        "        print(kind, type(r.qmethod('k')).__name__, flush=True)\n"
        "    except Exception as e:\n"
        "        print(kind, type(e).__name__, flush=True)\n")
    try:
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    finally:
        ctx.term()
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[-1] == "last str"
    # numpy never pickles a scalar of the object dtype
    assert lines[:-1] == ["frombuffer ValueError", "scalar UnpicklingError", "setstate UnpicklingError"]


def struct_aligned():
    return np.array([(1.5, np.arange(6).reshape(2, 3))],
                    dtype=np.dtype([("a", "<f4"), ("b", "i1", (2, 3))], align=True))


HONEST = {
    "float": np.linspace(0, 1, 7).reshape(7, 1),
    "complex": np.array([1 + 2j, -3.5j], dtype="c8"),
    "big-endian": np.arange(5, dtype=">i4"),
    "text": np.array(["ab", "\u00fcmlaut"]),
    "bytes": np.array([b"x", b"\x00yz"]),
    "bool": np.array([[True, False]]),
    "datetime": np.array(["2020-01-01T10:00", "NaT"], dtype="M8[m]"),
    "timedelta": np.array([3, 6], dtype="m8[3ms]"),
    "structured aligned": struct_aligned(),
    "structured with titles": np.zeros(2, dtype=np.dtype({"names": ["x", "y"], "formats": ["<i4", ">f8"],
                                                          "offsets": [0, 8], "titles": ["tx", None],
                                                          "itemsize": 24})),
    "nested structure": np.zeros(1, dtype=[("p", [("q", "u2"), ("r", "S3")]), ("s", "?")]),
    "fortran": np.asfortranarray(np.arange(12.0).reshape(3, 4)),
    "strided": np.arange(10.0)[::3],
    "empty": np.zeros((0, 3)),
    "zero-dim": np.array(5),
    "void": np.array([b"abc"], dtype="V3"),
    "metadata": np.zeros(2, dtype=np.dtype("f8", metadata={"unit": "V"})),
    "object texts": np.array(["a", "bc", None], dtype=object),
    "object fields": np.array([(1, "q")], dtype=[("a", "O"), ("b", "U2")]),
    "scalar": np.float32(2.5),
    "text scalar": np.str_("h\u00e9"),
    "datetime scalar": np.datetime64("2021-03-04"),
    "empty text scalar": np.bytes_(b""),
    "object field scalar": np.array([(1, "q")], dtype=[("a", "O"), ("b", "U2")])[0],
    "dtype": np.dtype(">c16"),
    "half and unsigned": np.array([(1.5, 7)], dtype=[("h", "f2"), ("u", ">u8")]),
    "long double": np.array([1.25 - 2j], dtype="G"),
    "sub-array dtype": np.dtype(("<i2", (2, 3))),
}


def assert_same(got, value, protocol):
    want = pickle.loads(pickle.dumps(value, protocol=protocol))   # numpy's own result
    assert type(got) is type(want)
    if isinstance(want, np.dtype):
        assert got == want and got.str == want.str
        return
    assert got.dtype == want.dtype and got.dtype.str == want.dtype.str
    assert got.dtype.metadata == want.dtype.metadata and got.dtype.isalignedstruct == want.dtype.isalignedstruct
    if isinstance(want, np.ndarray):
        assert got.shape == want.shape and got.strides == want.strides
    if want.dtype.hasobject:
        assert got.tolist() == want.tolist()
    else:
        assert got.tobytes() == want.tobytes()


@pytest.mark.parametrize("protocol", [2, 3, 4, 5])
@pytest.mark.parametrize("name", list(HONEST))
def test_honest_values_keep_their_form(running, protocol, name):
    value = HONEST[name]
    srv = running()
    srv.root.box = {}
    srv.sock.send(pickle.dumps(cm.OP(cm.OP.SET, {"box-v": value}), protocol=protocol))
    assert pickle.loads(srv.sock.recv()) == "SUCCESS"
    assert_same(srv.root.box["v"], value, protocol)


@pytest.mark.parametrize("protocol", [2, 3, 4, 5])
def test_honest_replies_keep_their_form_at_a_root(protocol):
    import Vexil.Base.sweepcore as sc
    names = list(HONEST)
    replies = [pickle.dumps(HONEST[n], protocol=protocol) for n in names]
    looped = cm.SEL_ACT(True, None)
    looped.v = [looped, HONEST["float"]]      # values met twice stay one object
    replies.append(pickle.dumps([HONEST["float"], collections.OrderedDict(a=HONEST["dtype"]),
                                 bytearray(b"ab"), {1, 2}, frozenset([b""]), looped], protocol=protocol))
    port, ctx = replying_server(replies)
    root = sc.Root("127.0.0.1:%d" % port, TIMEOUT=5000)
    try:
        for n in names:
            assert_same(root.qmethod("k"), HONEST[n], protocol)
        mixed = root.qmethod("k")
        assert mixed[1] == {"a": HONEST["dtype"]} and mixed[2:5] == [bytearray(b"ab"), {1, 2}, frozenset([b""])]
        assert mixed[5].v[0] is mixed[5] and mixed[5].v[1] is mixed[0]
        assert root.__socket__.getsockopt(zmq.MAXMSGSIZE) == 1 << 30
    finally:
        root.__socket__.close(0)
        ctx.term()


def build_on_class(cls, attrs):
    """A message that pushes the class itself and BUILDs it, setting `attrs` on it."""
    state = (None, attrs)   # the second part is set with setattr
    return (b"\x80\x04\x8c\x12Vexil.Utils.common\x8c" + bytes([len(cls)]) + cls.encode() + b"\x93"
            + pickle.dumps(state, protocol=4)[2:-1] + b"b.")


@pytest.mark.parametrize("raw", [
    build_on_class("OP", {"SET": "nope"}),
    build_on_class("ERROR", {"__init__": None}),
    pickle.dumps(Reduced(cm.OP, (cm.OP.GET, []), {"op": cm.OP.GET, "d": [], "__class__": cm.ERROR})),
    pickle.dumps(Reduced(cm.OP, (cm.OP.GET, []), ({"op": cm.OP.GET}, {"d": []}))),
], ids=["OP.SET", "ERROR.__init__", "foreign field", "slot state"])
def test_states_reach_only_the_fields_of_a_record(child, raw):
    reply = child.ask_raw(raw)
    assert is_error(reply) and "refusing" in reply.e
    child.assert_alive()
    # the error reply of a failing GET needs ERROR as it was
    reply = child.ask(cm.OP(cm.OP.GET, [["not", "a", "key"]]))
    assert is_error(reply) and reply.e.startswith('at getting key "')
    child.assert_alive()


def long_binput(slot):
    return b"\x80\x04N" + b"r" + struct.pack("<I", slot) + b"."


@pytest.mark.parametrize("raw", [
    pickle.dumps(cm.OP(cm.OP.SET, {"box-a": Reduced(bytearray, (10 ** 10,))})),
    pickle.dumps(cm.OP(cm.OP.SET, {"box-a": Reduced(bytes, (np.int64(10 ** 10),))})),
    pickle.dumps(cm.OP(cm.OP.SET, {"box-a": Reduced(set, ([b"x"] * 10 ** 6,))})),
    pickle.dumps(cm.OP(cm.OP.SET, {"box-a": Reduced(multiarray._reconstruct, (np.ndarray, (10 ** 10,), b"b"))})),
    pickle.dumps(cm.OP(cm.OP.SET, {"box-a": Reduced(multiarray.scalar, (np.dtype("V1000000000"),))})),
    pickle.dumps(cm.OP(cm.OP.SET, {"box-a": [Reduced(bytearray, (50_000,)) for _ in range(1000)]})),
    long_binput(1 << 30),
], ids=["bytearray", "bytes of a numpy count", "set of a long list", "array", "void scalar", "many bytearrays", "memo slot"])
def test_no_message_allocates_far_beyond_its_size(child, raw):
    start = time.monotonic()
    reply = child.ask_raw(raw)
    assert is_error(reply) and "refusing" in reply.e
    assert time.monotonic() - start < 5
    child.assert_alive()


def with_state(state):
    """An OP as the host's pickler writes it (NEWOBJ, then BUILD), with `state` as its state."""
    raw = pickle.dumps(cm.OP(cm.OP.GET, []), protocol=4)
    at = raw.index(b"\x81\x94") + 2
    body = pickle.dumps(state, protocol=4)
    body = body[11:-1] if body[2] == 0x95 else body[2:-1]
    return b"\x80\x04" + raw[11:at] + body + b"b."


def op_holding_itself():
    op = cm.OP(cm.OP.GET, None)
    op.d = [op, "x"]
    return op


shared = [1, "two"]
SHORTCUT_REQUESTS = {
    "get": cm.OP(cm.OP.GET, ["box-v"]),
    "get several": cm.OP(cm.OP.GET, ["a", "b-c", "d-e-f"]),
    "get none": cm.OP(cm.OP.GET, []),
    "set float": cm.OP(cm.OP.SET, {"box-v": 1.25}),
    "set plain values": cm.OP(cm.OP.SET, {
        "a": 2 ** 70, "b": -3, "c": float("inf"), "d": None, "e": True, "f": "\u00fc\u20ac\U0001f600",
        "g": b"\x00ab", "h": bytearray(b"x") and (1, "t"), "i": (), "j": {"k": [[], {}, [1.5]]}}),
    "set shared values": cm.OP(cm.OP.SET, {"a": shared, "b": shared, "c": [shared]}),
    "set numbers": cm.OP(cm.OP.SET, {"a": [0, 255, 256, 65535, 65536, -1, -2 ** 31, 2 ** 31 - 1, 2 ** 31, 2 ** 40],
                                     "b": [0.0, -0.0, 1e-310, -2.5e300, float("nan")], 3: True, 4.5: False}),
    "set texts": cm.OP(cm.OP.SET, {"a": "", "b": "\ud800 lone", "c": "\u00e9" * 300, "\u20ac": "x" * 3000}),
    "set tuples": cm.OP(cm.OP.SET, {"a": ((1,), (1, 2), (1, 2, 3), (1, 2, 3, 4)), "b": ((),), "c": [(shared,)]}),
    "set long lists": cm.OP(cm.OP.SET, {"a": list(range(2500)), "b": {i: str(i) for i in range(1500)}, "c": [[5]]}),
    "error record": cm.ERROR("at getting key \"x\"\nKeyError: 'x'"),
    "settings records": cm.SEL_ACT(False, {"v": [1, 2]}),
    "op code as the class name": cm.OP("OP", ["OP"]),
}
GENERAL_REQUESTS = {
    "record in a list": cm.OP(cm.OP.SET, {"box-v": [cm.SEL_ACT(True, 1)]}),
    "complex value": cm.OP(cm.OP.SET, {"box-v": 1 + 2j}),
    "array value": cm.OP(cm.OP.SET, {"box-v": np.arange(3.0)}),
    "record holding itself": op_holding_itself(),
    "larger than a frame": cm.OP(cm.OP.SET, {"box-v": [str(i) * 500 for i in range(200)]}),
}


def assert_same_build(a, b):
    assert type(a) is type(b)
    # values, types and which parts are one object, all at once
    assert pickle.dumps(a, protocol=4) == pickle.dumps(b, protocol=4)


@pytest.mark.parametrize("protocol", [4, 5])
@pytest.mark.parametrize("name", list(SHORTCUT_REQUESTS) + list(GENERAL_REQUESTS))
def test_a_record_of_plain_data_builds_as_through_the_general_loader(protocol, name):
    import Vexil.Base.servers as sv
    raw = pickle.dumps({**SHORTCUT_REQUESTS, **GENERAL_REQUESTS}[name], protocol=protocol)
    general = sv._load_request(raw, "general")
    shortcut = sv._load_request(raw, "shortcut")
    if name in SHORTCUT_REQUESTS:
        assert shortcut is not None
        assert_same_build(shortcut, general)
    else:
        assert shortcut is None
    assert_same_build(sv._load_request(raw), general)
    if name == "record holding itself":
        assert general.d[0] is general


def test_a_state_may_take_over_the_records_memo_slots():
    import Vexil.Base.servers as sv
    raw = with_state({})
    at = raw.rindex(b"}")
    # the state dict put into slot 1 (the class name's), then read back from it
    raw = raw[:at] + b"}q\x01(\x8c\x02oph\x01u" + raw[-2:]
    general = sv._load_request(raw, "general")
    assert general.op is vars(general)["op"] and general.op["op"] is general.op
    shortcut = sv._load_request(raw, "shortcut")
    assert shortcut is not None
    assert_same_build(shortcut, general)


def reaching_below_its_state():
    # a state whose first opcodes append to the record beneath it
    raw = with_state({"op": cm.OP.GET})
    at = raw.rindex(b"}")
    return raw[:at] + b"K\x01a" + raw[at:]


@pytest.mark.parametrize("raw", [
    with_state({"op": cm.OP.GET, "d": [], "__class__": cm.ERROR}),
    with_state({"op": cm.OP.GET, "__dict__": {}}),
    with_state([("op", cm.OP.GET)]),
    reaching_below_its_state(),
    pickle.dumps(cm.OP(cm.OP.GET, ["x"]), protocol=4).replace(b"\x8c\x02OP", b"\x8c\x02Op"),
    with_state({"op": cm.OP.GET, "d": [[] for _ in range(600_000)]}),
    with_state({"op": cm.OP.GET, "d": {((1 << 61) - 1) * i + 1: None for i in range(5000)}}),
], ids=["foreign field", "dict field", "list state", "below its state", "unknown record", "swelling state",
        "colliding keys"])
def test_a_malformed_record_fails_as_through_the_general_loader(raw):
    import Vexil.Base.servers as sv
    with pytest.raises(Exception) as general:
        sv._load_request(raw, "general")
    with pytest.raises(Exception) as anyway:
        sv._load_request(raw)
    assert type(anyway.value) is type(general.value) and str(anyway.value) == str(general.value)
    assert sv._load_request(raw, "shortcut") is None


# --- a message of one plain array: built by numpy's own calls, as the host builds it ---

PLAIN_ARRAYS = {
    "floats": np.arange(10.0),
    "100k floats": np.arange(100_000.0),
    "bool": np.array([True, False, True]),
    "int8": np.arange(-3, 3, dtype="i1"),
    "uint16 big-endian": np.arange(5, dtype=">u2"),
    "int32 big-endian": np.arange(-2, 5, dtype=">i4"),
    "uint64 at its top": np.array([2 ** 64 - 1, 0], dtype="u8"),
    "half": np.array([1.5, -2.0], dtype="f2"),
    "float32 big-endian": np.array([1.5, -2.0], dtype=">f4"),
    "long double": np.array([1.25, -0.5], dtype="g"),
    "complex64": np.array([1 + 2j], dtype="c8"),
    "complex128 big-endian": np.array([1 - 2j, 3j], dtype=">c16"),
    "complex long double": np.array([1.25 - 2j], dtype="G"),
    "zero-dim": np.array(5.5),
    "empty": np.zeros(0),
    "empty 2-D": np.zeros((0, 3)),
    "counts beyond a byte and two": np.zeros((300, 0, 70_000), dtype="u1"),
    "4-D": np.arange(120.0).reshape(2, 3, 4, 5),
    "32 dimensions": np.zeros((1,) * 31 + (3,)),
    "F-order": np.asfortranarray(np.arange(12.0).reshape(3, 4)),
    "F-order big-endian": np.asfortranarray(np.arange(12, dtype=">i4").reshape(3, 4)),
    "strided": np.arange(10.0)[::3],
    "transposed": np.arange(24.0).reshape(2, 3, 4).transpose(1, 0, 2),
    "read-only": np.frombuffer(b"abcdefgh", dtype="u1"),
}


def assert_same_array(got, want):
    assert type(got) is np.ndarray
    assert got.dtype == want.dtype and got.dtype.str == want.dtype.str
    assert got.shape == want.shape and got.strides == want.strides
    for flag in ("C_CONTIGUOUS", "F_CONTIGUOUS", "OWNDATA", "WRITEABLE", "ALIGNED"):
        assert got.flags[flag] == want.flags[flag], flag
    assert type(got.base) is type(want.base)
    assert got.tobytes() == want.tobytes()


@pytest.mark.parametrize("protocol", [4, 5])
@pytest.mark.parametrize("name", list(PLAIN_ARRAYS))
def test_a_plain_array_builds_as_the_host_builds_it(protocol, name):
    import Vexil.Base.servers as sv
    raw = pickle.dumps(PLAIN_ARRAYS[name], protocol=protocol)
    kept = bytes(bytearray(raw))
    want = pickle.loads(raw)
    shortcut = sv._load_request(raw, "array")
    assert shortcut is not None
    for got in (shortcut, sv._load_request(raw), sv._load_request(raw, "general")):
        assert_same_array(got, want)
    # its items are its own, not the message's
    if shortcut.flags.writeable and shortcut.size:
        shortcut[...] = 1
        assert raw == kept
        assert_same_array(sv._load_request(raw), want)


def unframed(raw):
    """`raw` without its FRAME opcodes, whose lengths an edit would break."""
    for op, _, pos in reversed(list(pickletools.genops(raw))):
        if op.name == "FRAME":
            raw = raw[:pos] + raw[pos + 9:]
    return raw


THREE = np.arange(3.0).tobytes()


def as_bytes(data):
    return b"C" + bytes([len(data)]) + data


def as_bytearray(data):
    return b"\x96" + struct.pack("<Q", len(data)) + data


def items(protocol, data=THREE):
    """The items of three floats as each protocol's form holds them."""
    return as_bytes(data) if protocol == 4 else as_bytearray(data)


def three_floats(protocol, *edits):
    """numpy's pickle of three floats, each (old, new) of `edits` replaced (once)."""
    raw = unframed(pickle.dumps(np.arange(3.0), protocol=protocol))
    for old, new in edits:
        assert raw.count(old) == 1, old
        raw = raw.replace(old, new)
    return raw


SHAPE = b"K\x03\x85\x94"              # (3,), memoized
MAX_INT = b"J\xff\xff\xff\x7f"
F8 = b"\x8c\x02f8"


def near_misses(p):
    """Messages one step from a plain array of protocol p's form, and what the general loader
    makes of each: "refused", "fails" (numpy refuses) or "built"."""
    return {
        "items one byte short": (three_floats(p, (items(p), items(p, THREE[:-1]))), "refused" if p == 4 else "fails"),
        "items one byte long": (three_floats(p, (items(p), items(p, THREE + b"\0"))), "refused" if p == 4 else "fails"),
        "object dtype": (three_floats(p, (F8, b"\x8c\x02O8")), "refused" if p == 4 else "fails"),
        "void dtype": (three_floats(p, (F8, b"\x8c\x02V8")), "built"),
        "date without its unit": (three_floats(p, (F8, b"\x8c\x02M8")), "refused"),
        "type numpy does not know": (three_floats(p, (F8, b"\x8c\x02f3")), "fails"),
        "shape overflowing": (three_floats(p, (SHAPE, MAX_INT * 3 + b"\x87\x94")), "refused" if p == 4 else "fails"),
        "negative count": (three_floats(p, (SHAPE, b"J\xfd\xff\xff\xff\x85\x94")), "refused"),
        "33 dimensions": (three_floats(p, (SHAPE, b"(" + b"K\x01" * 32 + b"K\x03t\x94")), "fails"),
        "byte order as '='": (three_floats(p, (b"\x8c\x01<", b"\x8c\x01=")), "built"),
        "dtype flags of objects": (three_floats(p, (b"K\x00t\x94b", b"K\x3ft\x94b")), "built"),
        "dtype size of another type": (three_floats(p, (b"NNNJ\xff\xff\xff\xff", b"NNNJ\x04\x00\x00\x00")), "refused"),
        "numpy's name not memoized": (three_floats(p, (b"\x8c\x05numpy\x94", b"\x8c\x05numpy")),
                                      "refused" if p == 4 else "built"),
        "an opcode after its stop": (three_floats(p) + b"N", "refused"),
        "an opcode before its stop": (three_floats(p)[:-1] + b"N0.", "built"),
        **({"items as a bytearray": (three_floats(p, (items(p), as_bytearray(THREE))), "refused"),
            "state version 2": (three_floats(p, (b"(K\x01", b"(K\x02")), "refused"),
            "fortran flag as an int": (three_floats(p, (b"\x89C\x18", b"K\x00C\x18")), "built"),
            # numpy's own pickle: its one byte is the b"b" it memoized before
            "an item read from the memo": (pickle.dumps(np.array([98], dtype="u1"), protocol=4), "built")}
           if p == 4 else
           {"order 'A'": (three_floats(p, (b"\x8c\x01C", b"\x8c\x01A")), "built")}),
    }


NEAR_MISSES = {"protocol %d, %s" % (p, name): case for p in (4, 5) for name, case in near_misses(p).items()}


@pytest.mark.parametrize("name", list(NEAR_MISSES))
def test_a_near_miss_of_a_plain_array_is_left_to_the_general_loader(name):
    import Vexil.Base.servers as sv
    raw, outcome = NEAR_MISSES[name]
    assert sv._load_request(raw, "array") is None
    try:
        general = sv._load_request(raw, "general")
    except Exception as e:
        assert outcome == ("refused" if isinstance(e, pickle.UnpicklingError) else "fails"), e
        assert outcome == "fails" or str(e).startswith("refusing ")
        with pytest.raises(type(e)) as anyway:
            sv._load_request(raw)
        assert str(anyway.value) == str(e)
    else:
        assert outcome == "built"
        assert_same_array(sv._load_request(raw), general)


class Float(float):
    pass


@pytest.mark.parametrize("value", [1.25, -0.0, float("inf"), float("nan"), 1e-310, Float(2.5), np.float64(0.5), 7, "t"],
                         ids=["float", "negative zero", "inf", "nan", "subnormal", "float subclass", "numpy float",
                              "int", "text"])
def test_a_reply_is_the_hosts_own_pickle(running, value):
    srv = running()
    srv.root.box = {"v": value}
    srv.sock.send(pickle.dumps(cm.OP(cm.OP.GET, ["box-v"])))
    assert srv.sock.recv() == pickle.dumps(value)


# --- one message can neither crash nor swell its receiver --------------------

OBJECT_FIELDS = np.dtype([("a", "O"), ("b", "f8")])
COLLIDING = (1 << 61) - 1   # ints that differ by this much hash alike


def scalar_over(data):
    """numpy's scalar of OBJECT_FIELDS, read from `data`."""
    return Reduced(multiarray.scalar, (OBJECT_FIELDS, data))


def with_raw_items(item, count):
    """OP(SET, {"box-a": [...]}) whose list holds `count` times the raw opcodes `item`."""
    raw = pickle.dumps(cm.OP(cm.OP.SET, {"box-a": []}), protocol=4)
    at = raw.rindex(b"]\x94") + 2
    return raw[:at] + b"(" + item * count + b"e" + raw[at:]


def rebuilt_under_a_view():
    """An array lent to a view, then given a new state that frees its memory."""
    arr = np.arange(1000.0)
    raw = op_set([arr, Reduced(numeric._frombuffer, (arr, np.dtype("f8"), (1000,), "C")), arr])
    # the list's last item is the array fetched from the memo: BUILD it again
    last_get = [(op, pos) for op, arg, pos in pickletools.genops(raw) if op.name == "BINGET"][-1][1]
    state = pickle.dumps((1, (1,), np.dtype("f8"), False, b"\0" * 8), protocol=4)[2:-1]
    return raw[:last_get + 2] + state + b"b" + raw[last_get + 2:]


def op_set(value):
    return pickle.dumps(cm.OP(cm.OP.SET, {"box-a": value}), protocol=4)


def shared_subtuples(levels, first, leaf=b"N"):
    """Opcodes of T(levels), where T0 = (leaf,) and T(k+1) = (Tk, Tk), its memo slots from `first`.

    A few bytes a level; hashing, printing or walking T(k) visits 2**(k+1) - 1 tuples.
    """
    out = leaf + b"\x85\x94"
    for slot in range(first, first + levels):
        out += b"0h" + bytes([slot]) + b"h" + bytes([slot]) + b"\x86\x94"   # POP, then (Tk, Tk)
    return out


def op_get_with(container, ops):
    """OP(GET, container) as the host's pickler writes it (unframed), with `ops(first free memo
    slot)` run on the container just before the record's state closes."""
    raw = pickle.dumps(cm.OP(cm.OP.GET, container), protocol=4)
    if raw[2] == 0x95:
        raw = raw[:2] + raw[11:]   # FRAME: its length would no longer hold
    slots = sum(op.name == "MEMOIZE" for op, _, _ in pickletools.genops(raw))
    assert raw.endswith(b"ub.")
    return raw[:-3] + ops(slots) + raw[-3:]


def doubled(levels):
    """A list of 100 floats held twice by a list, `levels` deep: about 1 KB, 2**levels lists of floats."""
    v = [float(i) for i in range(100)]
    for _ in range(levels):
        v = [v, v]
    return v


def loop_fan_out(copies):
    """A list T holding V and 2,000 floats, where V holds T `copies` times: T is still being filled
    when V fetches it, so each of V's fetches counts T as it was then; a walk of V meets all of T
    at each."""
    t = []
    v = [t] * copies
    t.extend([v] + [float(i) for i in range(2000)])
    return t


MB = 1_000_000
# Replies and values that a few shared references expand far beyond their size.
FAN_OUT = {
    "a long text held 200 times": ["x" * 100_000] * 200,
    "a 1 MB text held 2,000 times": ["y" * MB] * 2000,
    "a list held twice, 22 levels deep": doubled(22),
    "a list held 1,000 times by a list it holds": loop_fan_out(1000),
}
ATTACKS = {
    # a structured scalar read from an array that holds no item
    "scalar over an empty array as a key": pickle.dumps(cm.OP(cm.OP.GET, [scalar_over(np.zeros(0, OBJECT_FIELDS))])),
    "scalar over an empty array as a value": op_set(scalar_over(np.zeros(0, OBJECT_FIELDS))),
    # numpy would set the size of its one "S" dtype to 1 (then b"" no longer makes a scalar)
    "scalar without data": op_set(Reduced(multiarray.scalar, (Reduced(np.dtype, ("S", False, False)),))),
    # an array of memory numpy never wrote, sent back on the next GET
    "array never given items": op_set(Reduced(multiarray._reconstruct, (np.ndarray, (4096,), b"b"))),
    "array rebuilt under a view": rebuilt_under_a_view(),
    # about 1 MB each, which once grew a server's peak memory 84 to 286 times
    "empty sets": with_raw_items(b"\x8f", MB),
    "empty lists": op_set([[] for _ in range(MB // 2)]),
    "set of a range": op_set([Reduced(set, (range(4 * MB),)), "x" * (MB - 100)]),
    "empty dicts": with_raw_items(b"}", MB),
    "memo slots": with_raw_items(b"N" + b"\x94" * 999, MB // 1000),
    "builds": with_raw_items(b"N}b", MB // 3),
    # keys that hash alike: each insertion costs as much as all before it
    "colliding dict": op_set({COLLIDING * i + 1: None for i in range(1, 20_001)}),
    "colliding set": pickle.dumps(cm.OP(cm.OP.SET, {"box-a": {COLLIDING * i + 1 for i in range(1, 20_001)}}), protocol=2),
    "colliding frozenset": op_set(frozenset(COLLIDING * i + 1 for i in range(1, 20_001))),
    # a few hundred bytes whose tuples, reused through the memo, take hours to hash or print
    "shared subtuples as a key": op_get_with({}, lambda m: shared_subtuples(40, m) + b"Ns"),
    "shared subtuples as a key of a long state": op_get_with({"pad": "x" * 2000},
                                                             lambda m: shared_subtuples(40, m) + b"Ns"),
    "shared subtuples as a requested key": op_get_with([], lambda m: shared_subtuples(22, m) + b"a"),
    # T18 as the key of 4,000 dicts, or in 4,000 sets (the set global at slot m + 21), each made
    # and dropped; padded so that the message may build T18
    "shared subtuples as many keys": op_get_with({"pad": "x" * 600_000}, lambda m: shared_subtuples(18, m) + b"0"
                                                 + (b"}h" + bytes([m + 18]) + b"Ns0") * 4000),
    "shared subtuples of texts as many keys": op_get_with({"pad": "x" * 600_000},
                                                          lambda m: shared_subtuples(18, m, b"\x8c\x01x") + b"0"
                                                          + (b"}h" + bytes([m + 18]) + b"Ns0") * 4000),
    "colliding pairs beside a text": op_set({("a", COLLIDING * i + 1): None for i in range(1, 20_001)}),
    "shared subtuples as many set items": op_get_with({"pad": "x" * 600_000},
                                                      lambda m: shared_subtuples(18, m) + b"0"
                                                      + b"\x8c\x08builtins\x94\x8c\x03set\x94\x93\x940"
                                                      + (b"h" + bytes([m + 21]) + b"(h" + bytes([m + 18])
                                                         + b"l\x85R0") * 4000),
    # numpy parses a type string into one field or dimension per entry
    "dtype of a comma string": op_set(Reduced(np.dtype, ("f8," * 300_000 + "f8", False, True))),
    "dtype of a long shape": op_set(Reduced(np.dtype, ("(" + "1," * 200_000 + ")f8", False, True))),
    # text made four bytes a character before it was charged
    "bytes of texts as UTF-32": op_set([Reduced(bytes, ("\0" * 780_000, "utf-32")),
                                        Reduced(bytes, ("\0" * 780_000, "utf-32"))]),
    # numpy takes a size beyond its C int modulo 2**32: a field of a negative size reads outside its array
    "dtype of a size beyond numpy's": op_set(Reduced(np.dtype, ("S3000000000", False, True))),
    "field of a size beyond numpy's": op_set(Reduced(numeric._frombuffer, (b"abcdefgh", Reduced(
        np.dtype, ("V8", False, True), (3, "|", None, ("a",), {"a": (Reduced(np.dtype, ("U1073741824", False, True)), 0)},
                                       8, 1, 0x10)), (1,), "C"))),
    # an array over an array of objects reads their pointers
    "array over object pointers": op_set(Reduced(numeric._frombuffer, (np.array([None, "x"], dtype=object),
                                                                       np.dtype("<i8"), (2,), "C"))),
    # numpy checks each field of objects against every other when their offsets are out of order
    "dtype of object fields out of order": op_set(np.dtype({"names": ["f%d" % i for i in range(20_000)],
                                                            "formats": ["O"] * 20_000,
                                                            "offsets": [8 * (20_000 - i) for i in range(20_000)],
                                                            "itemsize": 8 * 20_001})),
    "dtype of many fields": op_set(np.dtype([("f%d" % i, "u1") for i in range(30_000)])),
    **{"fan-out: " + name: op_set(value) for name, value in FAN_OUT.items()},
}


# values that read memory they were not given: never built
NEVER_BUILT = {"scalar over an empty array as a key", "scalar over an empty array as a value", "scalar without data",
               "array never given items", "array rebuilt under a view", "dtype of a size beyond numpy's",
               "field of a size beyond numpy's", "array over object pointers"}


def cpu_seconds(pid):
    """The processor time a process has used so far (user and system), whatever else the machine runs."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


@pytest.mark.parametrize("name", list(ATTACKS))
def test_an_attack_is_answered_in_time_within_its_memory(child, name):
    raw = ATTACKS[name]
    child.assert_alive()
    before = child.ask(cm.OP(cm.OP.GET, ["peak-"]))
    used = cpu_seconds(child.proc.pid)
    reply = child.ask_raw(raw)
    used = cpu_seconds(child.proc.pid) - used
    assert used < 3   # the attacks took the server seconds to hours of work
    assert child.ask(cm.OP(cm.OP.GET, ["peak-"])) - before <= peak_allowed(len(raw))
    assert "refusing" in reply.e if is_error(reply) else name not in NEVER_BUILT and not name.startswith("fan-out")
    child.assert_alive()
    # numpy's shared dtypes as they were
    for value in (np.bytes_(b""), HONEST["object field scalar"]):
        assert child.ask(cm.OP(cm.OP.SET, {"box-n": value})) == "SUCCESS"
        assert_same(child.ask_numpy(cm.OP(cm.OP.GET, ["box-n"])), value, 4)


def test_attack_replies_leave_a_root_alive():
    names = ["scalar over an empty array", "empty sets", "colliding dict", "shared subtuples"]
    replies = [pickle.dumps(scalar_over(np.zeros(0, OBJECT_FIELDS))), with_raw_items(b"\x8f", MB),
               op_set({COLLIDING * i + 1: None for i in range(1, 20_001)}),
               b"\x80\x04}\x94" + shared_subtuples(40, 1) + b"Ns."]
    port, ctx = replying_server(replies + [pickle.dumps("fine")])
    code = limited(
        "import time\n"
        "import Vexil.Base.sweepcore as sc\n"
        f"r = sc.Root('127.0.0.1:{port}', TIMEOUT=10000)\n"
        f"for name in {names!r} + ['last']:\n"
        "    start = time.monotonic()\n"
        "    try:\n"
        "        print(name, '|', type(r.qmethod('k')).__name__, end=' | ', flush=True)\n"
        "    except Exception as e:\n"
        "        print(name, '|', type(e).__name__, end=' | ', flush=True)\n"
        "    print(time.monotonic() - start < 3, flush=True)\n")
    try:
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    finally:
        ctx.term()
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["%s | UnpicklingError | True" % n for n in names] + ["last | str | True"]


def in_a_root(port, code):
    """Run `code` in a child process with a Root `r` on `port` and the child's peak memory as
    `peak()`, its address space bounded; its printed lines."""
    code = limited(
        "import pickle, sys, time\n"
        "import Vexil.Base.sweepcore as sc\n"
        "def peak():\n"
        "    return int(open('/proc/self/status').read().split('VmHWM:')[1].split()[0]) * 1024\n"
        f"r = sc.Root('127.0.0.1:{port}', TIMEOUT=20000)\n" + code)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    return out.stdout.splitlines()


def test_fan_out_replies_are_refused_at_a_root():
    names = list(FAN_OUT)
    raws = [pickle.dumps(FAN_OUT[n], protocol=4) for n in names]
    port, ctx = replying_server(raws + [pickle.dumps("fine")])
    try:
        lines = in_a_root(port, (
            f"for name in {names!r} + ['last']:\n"
            "    start, before = time.monotonic(), peak()\n"
            "    try:\n"
            "        print(name, '|', type(r.qmethod('k')).__name__, end=' | ', flush=True)\n"
            "    except Exception as e:\n"
            "        print(name, '|', type(e).__name__, str(e).splitlines()[0], end=' | ', flush=True)\n"
            "    print(time.monotonic() - start < 3, '|', peak() - before, flush=True)\n"))
    finally:
        ctx.term()
    assert lines[-1].startswith("last | str | True | ")
    for name, raw, line in zip(names, raws, lines):
        assert line.startswith(name + " | UnpicklingError refusing a message of ") and " | True | " in line, line
        assert int(line.rsplit(" | ", 1)[1]) <= peak_allowed(len(raw)), line
    assert "expands to more than" in lines[0] and "hold themselves too often" in lines[3]


# Keys of texts within tuples, to the bound of keys that are not texts: a text's hash is
# randomised and kept, so only the tuple itself counts.
TEXT_PAIRS = [("k%07d" % i, "v%07d" % i) for i in range(4000)]
TEXT_PAIR_KEYS = {
    "dict": {k: i for i, k in enumerate(TEXT_PAIRS)},
    "set": set(TEXT_PAIRS),
    "frozenset": frozenset(TEXT_PAIRS),
    "ordered dict": collections.OrderedDict((k, i) for i, k in enumerate(TEXT_PAIRS)),
    "pairs of bytes": {(a.encode(), b.encode()) for a, b in TEXT_PAIRS},
}


@pytest.mark.parametrize("protocol", [2, 4, 5])
@pytest.mark.parametrize("name", list(TEXT_PAIR_KEYS))
def test_keys_of_text_pairs_are_taken_to_the_bound_of_keys(child, protocol, name):
    value = TEXT_PAIR_KEYS[name]
    assert child.ask_raw(pickle.dumps(cm.OP(cm.OP.SET, {"box-k": value}), protocol=protocol)) == "SUCCESS"
    assert child.ask_numpy(cm.OP(cm.OP.GET, ["box-k"])) == value


def numpy_scalars(dtype):
    return lambda n: list(np.arange(n, dtype=dtype))


# Ordinary replies of a hundred thousand items: each once refused from a few thousand.
ORDINARY = {
    "numpy float64 scalars": numpy_scalars(np.float64),
    "numpy int32 scalars": numpy_scalars(np.int32),
    "complex numbers": lambda n: [complex(i, -0.5 * i) for i in range(n)],
    "small dicts": lambda n: [{"f": 1.0 + i, "a": 0.5 * i} for i in range(n)],
    "short texts": lambda n: ["v%d" % i for i in range(n)],
    "float pair lists": lambda n: [[0.5 * i, 1.5 * i] for i in range(n)],
    "float pair tuples": lambda n: [(0.5 * i, 1.5 * i) for i in range(n)],
    "settings dict": lambda n: {"setting_%d" % i: 0.25 * i for i in range(n)},
    "ints below 65536": lambda n: [i % 65536 for i in range(n)],
    "ints near 2**30": lambda n: [(1 << 30) + i for i in range(n)],
    "float array": lambda n: np.arange(float(n)),
}
ITEMS = 100_000


@pytest.mark.parametrize("name", list(ORDINARY))
def test_ordinary_values_are_taken_whole_within_their_memory(child, name):
    value = ORDINARY[name](ITEMS)
    raw = pickle.dumps(cm.OP(cm.OP.SET, {"box-v": value}), protocol=4)
    before = child.ask(cm.OP(cm.OP.GET, ["peak-"]))
    assert child.ask_raw(raw) == "SUCCESS"
    assert child.ask(cm.OP(cm.OP.GET, ["peak-"])) - before <= peak_allowed(len(raw))
    back = child.ask_numpy(cm.OP(cm.OP.GET, ["box-v"]))
    assert pickle.dumps(back, protocol=4) == pickle.dumps(value, protocol=4)


@pytest.mark.parametrize("name", list(ORDINARY))
def test_ordinary_replies_reach_a_root_whole_within_their_memory(tmp_path, name):
    raw = pickle.dumps(ORDINARY[name](ITEMS), protocol=4)
    (tmp_path / "raw").write_bytes(raw)
    port, ctx = replying_server([raw])
    try:
        lines = in_a_root(port, (
            f"raw = open({str(tmp_path / 'raw')!r}, 'rb').read()\n"
            "before = peak()\n"
            "value = r.qmethod('k')\n"
            "print(peak() - before, pickle.dumps(value, protocol=4) == raw, flush=True)\n"))
    finally:
        ctx.term()
    grew, same = lines[-1].split()
    assert same == "True" and int(grew) <= peak_allowed(len(raw))
