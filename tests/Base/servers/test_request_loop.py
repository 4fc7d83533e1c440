import os
import pickle
import subprocess
import sys
import time

import numpy as np
import pytest
import zmq

import Vexil.Base.servers as sv
import Vexil.Utils.common as cm


@pytest.mark.parametrize("port", [5555.0, "5555", True, None])
def test_port_must_be_exactly_int(port):
    with pytest.raises(TypeError) as ei:
        sv.ServerRoot(port)
    assert "port_" in str(ei.value) and "int" in str(ei.value) and type(port).__name__ in str(ei.value)


def test_construction(capsys, kit):
    r = sv.ServerRoot(kit.free_port())
    assert capsys.readouterr().out == "0x%X Server Is Created\n" % id(r)
    assert r.branch == "main" and r.STOP is False and r.interface == "127.0.0.1"
    assert not hasattr(r, "__socket__") and not hasattr(r, "__context__")
    r.stop()
    assert r.STOP is True
    with pytest.raises(TypeError, match="interface"):
        sv.ServerRoot(kit.free_port(), interface=None)


@pytest.fixture
def served(running, kit, capsys):
    root = sv.ServerRoot(kit.free_port())
    root.load(kit.device("dev", volt=1), "")
    root.box = {}
    srv = running(root)
    capsys.readouterr()
    return srv


def test_set_forms(served, capsys):
    assert served.set({}) == "SUCCESS"
    assert served.set({"dev/volt": 2, "box/a": 1}) == "SUCCESS"   # keys go through offrep
    assert served.root.dev.sent == ["VOLT 1.000", "VOLT 2.000"] and served.root.box == {"a": 1}

    reply = served.set({"box-x": 1, "dev-fail": 0, "box-y": 2})
    assert reply == "SOME OPERATION FAILED" and served.root.box == {"a": 1, "x": 1, "y": 2}
    reply = served.set({"nope-q": 1})
    assert reply == "SOME OPERATION FAILED"
    assert capsys.readouterr().out.splitlines() == [
        '======SERVER ERROR at setting key "dev-fail"=====', "ZeroDivisionError: division by zero",
        '======SERVER ERROR at setting key "nope-q"=====',
        'Exception: there is no such a sub key as "nope" with key as "nope-q"']
    assert served.get("box-x") == 1                         # the next request is served normally


def test_get_forms(served):
    assert served.get("dev-volt") == "VOLT?=1"               # one key: the bare value
    assert served.get("dev-name", "box") == ["rec-name", {}]
    assert served.get() == []
    assert served.get("nope-x", "branch") == [None, "main"]
    served.set({"box-arr": np.arange(4.0)})
    assert np.array_equal(served.get("box-arr"), np.arange(4.0))


def test_pyzmq_clients_interoperate(served):
    served.sock.send_pyobj(cm.OP(cm.OP.SET, {"box-z": 1 + 2j}))
    assert served.sock.recv_pyobj() == "SUCCESS"
    served.sock.send_pyobj(cm.OP(cm.OP.GET, ["box-z"]))
    assert served.sock.recv_pyobj() == 1 + 2j


@pytest.mark.parametrize("request_,where", [
    (cm.OP(cm.OP.GET, ["dev-boom"]), 'at getting key "dev-boom"'),
    (cm.OP(cm.OP.GET, ["dev-volt", "dev-nokey"]), 'at getting key "dev-nokey"'),
    (cm.OP("DEL", ["x"]), "at reading request"),
    (cm.OP(cm.OP.SET, ["not", "a", "mapping"]), "at reading request"),
    (cm.OP(cm.OP.GET, 5), "at reading request"),
    ({"op": "GET", "d": []}, "at reading request"),
    (cm.ERROR("x"), "at reading request"),
])
def test_bad_requests_get_an_error_reply_and_the_server_goes_on(served, capsys, request_, where):
    reply = served.ask(request_)
    assert cm.isit(reply, cm.ERROR.__maj_type__) and reply.e.startswith(where + "\n")
    assert capsys.readouterr().out.startswith("======SERVER ERROR %s=====\n" % where)
    assert served.get("branch") == "main"


@pytest.mark.parametrize("request_,where,line", [
    (cm.OP(object(), []), "at reading request", "ValueError: unknown op code of type object"),
    (cm.OP("DEL", []), "at reading request", "ValueError: unknown op code 'DEL'"),
    (cm.OP(cm.OP.GET, [object()]), 'at getting key "<object object>"',
     "AttributeError: 'object' object has no attribute 'split'"),
    (cm.OP(cm.OP.GET, ["dev-boom"]), 'at getting key "dev-boom"', "KeyError: 'boom'"),
])
def test_error_replies_name_types_and_classes(served, capsys, request_, where, line):
    reply = served.ask(request_)
    assert reply.e == where + "\n" + line and "0x" not in reply.e
    out = capsys.readouterr().out.splitlines()
    assert out[1] == line                    # the console block shows the class too


def snapshot(dev):
    """What a device holds and reads from: its own fields (mappings and lists
    copied) and its class's tables."""
    fields = {k: v.copy() if isinstance(v, (dict, list)) else v for k, v in vars(dev).items()}
    return fields, dict(type(dev).W), dict(type(dev).Q)


@pytest.fixture
def tree(served, kit):
    """The served tree one level deeper: a child server holding a device, and a
    device holding a sub-device and a mapping of its own."""
    root = served.root
    root.sub = sv.Server("sub")
    root.sub.dmm = kit.Recorder("dmm")
    root.dev.inner = kit.Recorder("inner")
    root.dev.table = {}
    root.dev._secret = {"x": 1}
    return served


# Each key has one part that starts with "_" where a walk would take it as an
# attribute name: of the root, a child server, a device, a device's sub-device.
REFUSED = [
    ("__dict__", "__dict__"),
    ("__class__", "__class__"),
    ("_private", "_private"),
    ("sub-__dict__", "__dict__"),
    ("dev-__dict__-Q", "__dict__"),
    ("dev-__dict__-sent", "__dict__"),
    ("dev-__class__-Q", "__class__"),
    ("dev-_secret-x", "_secret"),
    ("sub-dmm-__dict__-Q", "__dict__"),
    ("dev-inner-__dict__-Q", "__dict__"),
    ("dev-inner-__class__-W-volt", "__class__"),
]


@pytest.mark.parametrize("key,part", REFUSED)
def test_key_parts_that_start_with_underscore_are_refused_at_every_depth(tree, capsys, key, part):
    before = {name: snapshot(d) for name, d in
              (("dev", tree.root.dev), ("inner", tree.root.dev.inner), ("dmm", tree.root.sub.dmm))}
    line = 'RefusedKeyError: refusing key part "%s"' % part

    get = tree.get(key)
    assert cm.isit(get, "ERROR") and get.e.startswith('at getting key "%s"\n%s' % (key, line))
    reply = tree.set({"box-a": 2, key: {"current": "*IDN?"}, "box-b": 3})
    assert cm.isit(reply, "ERROR") and reply.e.startswith('at setting key "%s"\n%s' % (key, line))
    assert capsys.readouterr().out.splitlines()[1].startswith(line)

    assert tree.root.box == {"a": 2, "b": 3}             # the other entries are written
    after = {name: snapshot(d) for name, d in
             (("dev", tree.root.dev), ("inner", tree.root.dev.inner), ("dmm", tree.root.sub.dmm))}
    assert after == before
    assert tree.get("dev-volt", "dev-inner-volt", "sub-dmm-volt") == ["VOLT?=1", "VOLT?=0", "VOLT?=0"]
    assert tree.root.sub.subs == {} and tree.root.sub.branch == "sub" and tree.root.branch == "main"


def test_underscore_names_in_a_devices_own_mappings_are_keys(tree):
    """Only attribute lookups are refused: a mapping's "_x" entry is its own business."""
    tree.root.dev.inner.table = {}
    assert tree.set({"box-_x": 1, "dev-table-_y": 2, "dev-inner-table-_z": 3}) == "SUCCESS"
    assert tree.get("box-_x", "dev-table-_y", "dev-inner-table-_z", "STOP") == [1, 2, 3, False]
    assert tree.root.dev.table == {"_y": 2}


class Watched(sv.ServerRoot):
    """A server whose item methods a script replaced: the loop goes through them."""

    def __getitem__(self, ks_):
        self.seen.append(("get", ks_))
        return super().__getitem__(ks_)

    def __setitem__(self, ks_, v):
        self.seen.append(("set", ks_))
        super().__setitem__(ks_, v)


def test_item_methods_of_a_subclass_or_a_script_are_used(running, kit, monkeypatch):
    root = Watched(kit.free_port())
    root.seen, root.box = [], {}
    srv = running(root)
    assert srv.set({"box-a": 1}) == "SUCCESS" and srv.get("box-a") == 1
    assert root.seen == [("set", "box-a"), ("get", "box-a")]
    get = srv.get("__dict__")                              # the base walk still refuses
    assert cm.isit(get, "ERROR") and "RefusedKeyError" in get.e

    monkeypatch.setattr(sv.Server, "__getitem__", lambda self, k: "patched " + k)
    plain = running(sv.ServerRoot(kit.free_port()))
    assert plain.get("box-a") == "patched box-a" and srv.get("box-a") == "patched box-a"
    monkeypatch.undo()
    assert plain.get("branch") == "main" and srv.get("box-a") == 1


def test_unpicklable_reply_becomes_an_error(served, kit):
    served.root.lockdev = kit.Unpicklable()
    reply = served.get("lockdev-lock")
    assert cm.isit(reply, "ERROR") and reply.e.startswith("at sending reply\n")
    assert served.get("branch") == "main"


class Hostile:
    def __init__(self, path):
        self.path = path

    def __reduce__(self):
        return (os.system, ("touch " + self.path,))


def test_disallowed_classes_are_refused_and_never_run(served, tmp_path):
    target = tmp_path / "pwned"
    reply = served.ask(cm.OP(cm.OP.SET, {"box-a": Hostile(str(target))}))
    assert cm.isit(reply, "ERROR") and "refusing to unpickle" in reply.e
    assert not target.exists() and served.root.box == {}


@pytest.mark.parametrize("module", ["\ud800", "os\x00x"])
def test_refused_names_are_quoted_whole(served, module):
    """A request naming a class whose module is no plain text is refused by name."""
    name = module.encode("utf-8", "surrogatepass")
    raw = b"\x80\x04\x8c" + bytes([len(name)]) + name + b"\x8c\x06system\x93."
    served.sock.send(raw)
    reply = pickle.loads(served.sock.recv())
    assert cm.isit(reply, "ERROR")
    assert "refusing to unpickle '%s.system'" % module in reply.e
    assert served.get("branch") == "main"


def with_deep(record, depth=100_000):
    """The pickle of `record` with "MARKER" replaced by lists nested `depth` deep."""
    raw = pickle.dumps(record, protocol=2)
    marker = b"X\x06\x00\x00\x00MARKER"
    assert raw.count(marker) == 1
    return raw.replace(marker, b"]" * depth + b"a" * (depth - 1))


def test_fuzz_of_hostile_and_malformed_messages(served, tmp_path, capsys):
    rng = np.random.default_rng(1234)
    target = tmp_path / "pwned"
    hostile = [
        pickle.dumps(Hostile(str(target))),
        pickle.dumps(cm.OP(cm.OP.SET, {"box-a": Hostile(str(target))})),
        pickle.dumps(cm.OP(cm.OP.GET, [Hostile(str(target))])),
        pickle.dumps(eval), pickle.dumps(subprocess.Popen), pickle.dumps(Hostile),
        pickle.dumps(sv.Server), pickle.dumps(cm.OP), b"", b".", b"N.",
        pickle.dumps(cm.OP(None, None)), pickle.dumps(cm.OP(cm.OP.GET, None)),
        pickle.dumps(cm.OP(cm.OP.SET, 3)), pickle.dumps(cm.OP(cm.OP.GET, {1: 2})),
        pickle.dumps([cm.OP.GET, ["branch"]]), pickle.dumps(cm.MSET({})),
        b"\x80\x04\x95" + b"\xff" * 8, b"cos\nsystem\n(S'true'\ntR.",
        with_deep(cm.OP(cm.OP.GET, ["MARKER"])), with_deep(cm.OP("MARKER", [])),
        with_deep(cm.OP(cm.OP.SET, {"box-a": "MARKER"})),
    ]
    messages = []
    for i in range(1000):
        kind = i % 4
        if kind == 0:
            messages.append([rng.bytes(int(rng.integers(0, 200)))])
        elif kind == 1:
            messages.append([hostile[i // 4 % len(hostile)]])
        elif kind == 2:   # a valid pickle with its tail cut or bytes flipped
            raw = bytearray(pickle.dumps(cm.OP(cm.OP.GET, ["box", "branch"])))
            pos = int(rng.integers(0, len(raw)))
            if rng.integers(0, 2):
                raw = raw[:pos]
            else:
                raw[pos] = int(rng.integers(0, 256))
            messages.append([bytes(raw)])
        else:             # several frames in one request
            messages.append([pickle.dumps(cm.OP(cm.OP.GET, ["branch"])), rng.bytes(8)])
    for frames in messages:
        served.sock.send_multipart(frames)
        served.sock.recv()          # every one is answered within the client's time-out
    assert served.get("dev-volt", "branch") == ["VOLT?=1", "main"]
    assert served.set({"box-ok": 1}) == "SUCCESS" and served.root.box.get("ok") == 1
    assert served.thread.is_alive() and not target.exists()
    capsys.readouterr()


def test_stop_key_ends_the_loop_and_releases_the_port(running, kit):
    port = kit.free_port()
    first = running(sv.ServerRoot(port))
    assert first.set({"STOP": True}) == "SUCCESS"
    first.thread.join(5)
    assert not first.thread.is_alive() and first.error is None
    assert first.root.__socket__.closed and first.root.__context__.closed
    second = running(sv.ServerRoot(port))                   # the same port binds again
    assert second.get("branch") == "main"


def test_stop_while_waiting_answers_one_more_request(running, kit):
    srv = running(sv.ServerRoot(kit.free_port()))
    assert srv.get("STOP") is False
    srv.root.stop()
    time.sleep(0.3)
    assert srv.thread.is_alive()                            # still waiting for a request
    assert srv.get("STOP") is True
    srv.thread.join(5)
    assert not srv.thread.is_alive()


def test_main_with_stop_already_set_returns_at_once(kit):
    r = sv.ServerRoot(kit.free_port())
    r.stop()
    r.main()
    assert r.__socket__.closed and r.__context__.closed


def test_interrupt_ends_the_loop_and_closes(running, kit):
    class Interrupting:
        def __setitem__(self, k, v):
            raise KeyboardInterrupt

    root = sv.ServerRoot(kit.free_port())
    root.intr = Interrupting()
    srv = running(root)
    srv.sock.send(pickle.dumps(cm.OP(cm.OP.SET, {"intr-x": 1})))
    srv.thread.join(5)
    assert isinstance(srv.error, KeyboardInterrupt)
    assert root.__socket__.closed and root.__context__.closed
    again = running(sv.ServerRoot(root.port))
    assert again.get("branch") == "main"


def test_bind_failure_raises_zmq_error_and_closes(kit):
    ctx = zmq.Context()
    holder = ctx.socket(zmq.REP)
    port = holder.bind_to_random_port("tcp://127.0.0.1")
    try:
        r = sv.ServerRoot(port)
        with pytest.raises(zmq.ZMQError) as ei:
            r.main()
        assert ei.value.errno == zmq.EADDRINUSE
        assert r.__socket__.closed and r.__context__.closed
    finally:
        holder.close(0)
        ctx.term()


def listening_address(port):
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            local, state = line.split()[1], line.split()[3]
            host, p = local.split(":")
            if int(p, 16) == port and state == "0A":
                return ".".join(str(int(host[i:i + 2], 16)) for i in (6, 4, 2, 0))
    return None


@pytest.mark.parametrize("interface,expected", [(None, "127.0.0.1"), ("127.0.0.2", "127.0.0.2")])
def test_binds_loopback_unless_told_otherwise(running, kit, interface, expected):
    port = kit.free_port()
    root = sv.ServerRoot(port) if interface is None else sv.ServerRoot(port, interface=interface)
    srv = running(root)
    c = srv.ctx.socket(zmq.REQ)
    c.setsockopt(zmq.RCVTIMEO, 3000)
    c.setsockopt(zmq.LINGER, 0)
    c.connect("tcp://%s:%d" % (expected, port))
    c.send_pyobj(cm.OP(cm.OP.GET, ["port"]))
    assert c.recv_pyobj() == port
    c.close(0)
    assert listening_address(port) == expected


def test_keyboard_interrupt_reaches_a_waiting_loop(kit):
    port = kit.free_port()
    code = ("import Vexil.Base.servers as sv\n"
            f"r = sv.ServerRoot({port})\nprint('ready', flush=True)\n"
            "try:\n    r.main()\nexcept KeyboardInterrupt:\n"
            "    print('interrupted', r.__socket__.closed, r.__context__.closed, flush=True)\n")
    p = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert "ready" in p.stdout.readline() or "ready" in p.stdout.readline()
        time.sleep(0.3)
        p.send_signal(2)
        out, err = p.communicate(timeout=10)
    finally:
        p.kill()
    assert "interrupted True True" in out, err


def test_root_request_link_against_the_server(served):
    import Vexil.Base.sweepcore as sc
    root = sc.Root("127.0.0.1:%d" % served.root.port, TIMEOUT=3000)
    try:
        assert root.wmethod("box/k", 5) == "SUCCESS"
        assert root.qmethod("box-k") == 5
        with pytest.raises(AssertionError, match="Error setting values : at getting key"):
            root.qmethod("dev-boom")
    finally:
        root.__socket__.close(0)
        root.__context__.term()
