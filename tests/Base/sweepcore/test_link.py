import pickle
import signal
import subprocess
import sys
import threading
import time

import pytest
import zmq

import Vexil.Base.sweepcore as sc
import Vexil.Utils.common as cm


def test_request_forms(root, server):
    server.values.update({"a-b": 1.5, "c": [1, 2]})
    assert root.qmethod("a-b") == 1.5
    assert root.qbash(["a-b"]) == 1.5
    assert root.qbash([]) == []
    assert root.qbash(["a-b", "c"]) == [1.5, [1, 2]]
    assert root.wmethod("x-y", 3) == "SUCCESS"
    assert root.wbash({"p": 1, "q": 2}) == "SUCCESS"
    assert root.wbash({}) == "SUCCESS"
    assert server.values["x-y"] == 3 and server.values["p"] == 1
    kinds = [(r.op, r.d) for r in server.requests]
    assert kinds[0] == (cm.OP.GET, ["a-b"]) and kinds[4] == (cm.OP.SET, {"x-y": 3})
    assert root.sdrc(w=cm.OP(cm.OP.GET, ["c"])) == [1, 2]


def test_a_read_sends_what_the_host_pickles_each_time(root, server):
    # Repeated reads of a key, and keys of other kinds, go out as the host's
    # pickle writes OP(GET, [key]).
    server.values.update({"a-b": 1.5, "c": 2})
    keys = ["a-b", "c", "a-b", "a-b", ("c",), 3]
    for k in keys:
        root.qmethod(k)
    assert server.payloads == [pickle.dumps(cm.OP(cm.OP.GET, [k]), pickle.DEFAULT_PROTOCOL) for k in keys]


def _rebind_get(monkeypatch):
    monkeypatch.setattr(cm.OP, "GET", "FETCH")


def _python_init(monkeypatch):
    made = cm.OP.__init__

    def init(self, op, d):
        made(self, op, d)
        self.by = "python"
    monkeypatch.setattr(cm.OP, "__init__", init)


def _init_reading_a_value(monkeypatch):
    # a construction that gives another request whenever the value it reads changes
    made, value = cm.OP.__init__, [0]

    def init(self, op, d):
        made(self, op, d)
        self.value = value[0]
    monkeypatch.setattr(cm.OP, "__init__", init)
    return lambda: value.__setitem__(0, value[0] + 1)


def _own_reduction(monkeypatch):
    monkeypatch.setattr(cm.OP, "__reduce__", lambda self: (cm.OP, (self.op, self.d + ["more"])))


def _reducer_in_copyreg(monkeypatch):
    import copyreg
    monkeypatch.setitem(copyreg.dispatch_table, cm.OP, lambda o: (cm.OP, (o.op, o.d + ["more"])))


REQUEST_CHANGES = {"GET rebound": _rebind_get, "__init__ replaced": _python_init,
                   "__init__ reading a value": _init_reading_a_value, "__reduce__ of its own": _own_reduction,
                   "a reducer in copyreg": _reducer_in_copyreg}


@pytest.mark.parametrize("change", REQUEST_CHANGES.values(), ids=REQUEST_CHANGES.keys())
def test_a_read_after_the_request_record_changed_sends_what_the_host_pickles_then(root, server, monkeypatch,
                                                                                    change):
    server.values.update({"a-b": 1.5, "more": 2})
    root.qmethod("a-b")  # the request as the record was
    step = change(monkeypatch) or (lambda: None)
    sent = []
    for _ in range(2):
        step()
        root.qmethod("a-b")
        sent.append(pickle.dumps(cm.OP(cm.OP.GET, ["a-b"]), pickle.DEFAULT_PROTOCOL))
    assert server.payloads[1:] == sent
    monkeypatch.undo()
    root.qmethod("a-b")  # and as it is again
    assert server.payloads[-1] == pickle.dumps(cm.OP(cm.OP.GET, ["a-b"]), pickle.DEFAULT_PROTOCOL)


def test_a_key_equal_to_a_text_of_the_request_is_pickled_as_the_host_does(root, server):
    # The same text as the record's attribute name, once as another object and once as that very
    # object: the host's pickle refers back to the attribute name for the second.
    keys = ["".join(["o", "p"]), "op", "".join(["G", "E", "T"]), cm.OP.GET]
    for k in keys:
        root.qmethod(k)
    assert server.payloads == [pickle.dumps(cm.OP(cm.OP.GET, [k]), pickle.DEFAULT_PROTOCOL) for k in keys]


def test_error_reply_raises(root, server):
    server.replies.append(pickle.dumps(cm.ERROR("broken device")))
    with pytest.raises(AssertionError) as e:
        root.qmethod("k")
    assert str(e.value) == "Error setting values : broken device check server for error "
    server.replies.append(pickle.dumps("ERROR"))
    assert root.qmethod("k") == "ERROR"


def test_error_reply_raises_without_assertions(server):
    code = (
        "import pickle, Vexil.Base.sweepcore as sc, Vexil.Utils.common as cm\n"
        "r = sc.Root(%r, TIMEOUT=3000)\n"
        "try:\n    r.qmethod('k')\nexcept AssertionError as e:\n    print('raised', e)\n" % server.addr)
    server.replies.append(pickle.dumps(cm.ERROR("bad")))
    out = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True, timeout=60)
    assert out.stdout.startswith("raised Error setting values : bad"), out.stderr


def test_non_data_reply_is_refused(root, server):
    server.replies.append(pickle.dumps(print))
    with pytest.raises(pickle.UnpicklingError, match="builtins.print"):
        root.qmethod("k")
    import numpy as np
    server.replies.append(pickle.dumps({"a": np.arange(3), "z": 1 + 2j, "s": {1}}))
    got = root.qmethod("k")
    assert list(got["a"]) == [0, 1, 2] and got["z"] == 1 + 2j
    server.values["k"] = 7
    assert root.qmethod("k") == 7


def test_timeout_reopens_the_socket(root, server):
    root.TIMEOUT = 300
    root.connect()
    server.silent = True
    t0 = time.monotonic()
    with pytest.raises(zmq.Again):
        root.qmethod("k")
    assert 0.2 < time.monotonic() - t0 < 3
    server.values["k"] = 5
    assert root.qmethod("k") == 5  # the reopened socket works at once


def test_interrupt_between_send_and_receive_reopens_the_socket(root, server):
    server.silent = True
    main = threading.main_thread().ident
    timer = threading.Timer(0.3, signal.pthread_kill, (main, signal.SIGINT))
    timer.start()
    t0 = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        root.qmethod("k")  # waits for a reply that never comes (TIMEOUT 3 s)
    timer.join()
    assert time.monotonic() - t0 < 2
    server.values["k"] = 5
    assert root.qmethod("k") == 5


def test_interrupt_delivered_to_another_thread_ends_the_wait(root, server):
    # The signal reaches the process while the request goes out, and lands on
    # the server's thread, not on the waiting one: no receive is interrupted.
    release = threading.Event()

    def hook(req):
        if req.d == ["slow"]:
            signal.pthread_kill(threading.get_ident(), signal.SIGINT)
            release.wait(5)  # the reply is held back while the signal is handled
        return None
    server.hook = hook
    t0 = time.monotonic()
    try:
        with pytest.raises(KeyboardInterrupt):
            root.qmethod("slow")  # TIMEOUT 3 s
        waited = time.monotonic() - t0
    finally:
        release.set()
    assert waited < 0.5
    server.values["k"] = 5
    assert root.qmethod("k") == 5
    assert root.__socket__.getsockopt(zmq.RCVTIMEO) == 3000  # the socket keeps its TIMEOUT


def test_unreachable_server(offline_root):
    with pytest.raises(zmq.Again):
        offline_root.qmethod("k")
    with pytest.raises(zmq.Again):
        offline_root.qmethod("k")


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_replies_of_every_protocol(root, server, protocol):
    import numpy as np
    value = {"a": [1, 2.5, "x", None, True, (1, (2,))], "c": 3 + 4j, "arr": np.arange(6.0).reshape(2, 3),
             "i": np.int64(7), "s": {1, 2}, "f": frozenset([3]), "b": b"\x00\xff", "big": 2 ** 80,
             "rec": cm.SEL_ACT(True, [1]), "shared": None}
    value["shared"] = value["a"]
    server.replies.append(pickle.dumps(value, protocol=protocol))
    got = root.qmethod("k")
    assert got["a"] == value["a"] and got["c"] == 3 + 4j and got["arr"].tolist() == value["arr"].tolist()
    assert got["s"] == {1, 2} and got["big"] == 2 ** 80 and got["shared"] is got["a"]
    assert isinstance(got["rec"], cm.SEL_ACT) and got["rec"].v == [1]


def test_deeply_nested_replies_are_refused(root, server):
    # a tuple nested 5000 levels deep, as a hostile peer would write it
    server.replies.append(b"\x80\x04)" + b"\x85" * 5000 + b".")
    with pytest.raises(pickle.UnpicklingError, match="nest deeper"):
        root.qmethod("k")
    server.replies.append(pickle.dumps(1)[:-1])  # no STOP
    with pytest.raises(pickle.UnpicklingError, match="not a complete pickle"):
        root.qmethod("k")
    server.values["k"] = [[[1]]]
    assert root.qmethod("k") == [[[1]]]



def _server_dies_after_first_point(root, server, tmp_path):
    """A run whose server stops answering after the first point's read."""
    root.TIMEOUT = 300
    root.connect()
    root.SAVE_PATH_MAJ, root.SAVE_PATH_MNR = str(tmp_path), "run"
    root.base.update({"v": sc.vol([1, 2, 3]), "!dev-x": "$v"})
    root.POINT = {"m": "&dev-x"}
    reads = []

    def hook(req):
        if req.op == cm.OP.GET:
            reads.append(req)
            if len(reads) > 1:
                server.silent = True
    server.hook = hook
    root.run("N", action=lambda r, st: r.run_action(st, False, sc.quiet_bar_replace))


def _no_server_at_all(root, server, tmp_path):
    root.addr = "127.0.0.1:9"
    root.TIMEOUT = 300
    root.connect()
    root.qmethod("k")


@pytest.mark.parametrize("failing_request", [_no_server_at_all, _server_dies_after_first_point])
def test_a_request_without_reply_names_the_server(failing_request, root, server, tmp_path):
    with pytest.raises(zmq.Again) as e:
        failing_request(root, server, tmp_path)
    notes = [n for exc in (e.value, e.value.__cause__, e.value.__context__) if exc is not None
             for n in getattr(exc, "__notes__", [])]
    assert len(notes) == 1
    assert notes[0].startswith("no instrument server answered at tcp://%s within 0." % root.addr)
    assert notes[0].endswith("(TIMEOUT 300 ms); is it running?")


def test_a_reply_that_swells_when_written_fails_its_point_naming_the_channel(root, server, tmp_path):
    """One long text among many short ones: about 50 KB on the wire, a text array of 10,001 x 30,000
    characters (1.2 GB) when the writer converts it. The point fails before that, naming the channel;
    the points before it are on file and the root goes on."""
    import h5py
    root.SAVE_PATH_MAJ = str(tmp_path)
    root.SAVE_PATH_MNR = "run"
    root.base.update({"X": sc.vol([0, 1, 2])})
    root.POINT = {"m": "&dev-volt"}
    gets = []
    swelling = ["a" * 30_000] + ["b"] * 10_000

    def reply(req):
        if req.op == cm.OP.GET and "dev-volt" in req.d:
            gets.append(req)
            return swelling if len(gets) == 3 else 1.5
        return None

    server.hook = reply
    with pytest.raises(ValueError, match="^channel m: its value would take more than 268435456 bytes when written"):
        root.run("N")
    with h5py.File(root.DATA_FILE, "r") as f:
        assert list(f["LOG_0"]["DATA"]["m"][...]) == [1.5, 1.5]
    server.hook = None
    server.values["dev-volt"] = 2.5
    assert root.qmethod("dev-volt") == 2.5


def object_array(items):
    import numpy as np
    a = np.empty(len(items), dtype=object)
    a[:] = items
    return a


@pytest.mark.parametrize("make, width", [(list, None), (object_array, None), (list, 4096)],
                         ids=["list", "object array", "list, texts stored 4096 bytes wide"])
def test_a_value_made_in_a_script_that_swells_when_written_fails_its_point(make, width, root, server, tmp_path,
                                                                           monkeypatch):
    """The writer stores each text at its width, 64 bytes unless the script sets another: a value of
    one-character texts made in the script, one more than fit in 256 MiB, fails its point before it is converted;
    the points before it, of a few such texts, are on file."""
    import h5py
    import Vexil.Utils.hdfio as hdfio
    if width:
        monkeypatch.setitem(hdfio.type_shoot, str, "S%d" % width)
    root.SAVE_PATH_MAJ = str(tmp_path)
    root.SAVE_PATH_MNR = "run"
    root.base.update({"X": sc.vol([0, 1, 2])})
    many = make(["a"] * ((256 << 20) // (width or 64) + 1))
    root.globals["pick"] = lambda x: many if x == 2 else make(["a", "bc"])
    root.POINT = {"m": "pick($X)"}
    with pytest.raises(ValueError, match="^channel m: its value would take more than 268435456 bytes when written"):
        root.run("N")
    with h5py.File(root.DATA_FILE, "r") as f:
        assert f["LOG_0"]["DATA"]["m"][...].tolist() == [[b"a", b"bc"]] * 2
