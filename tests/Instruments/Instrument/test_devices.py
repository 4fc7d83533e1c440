import gc
import socket
import time

import pytest

import Vexil.Base.servers as sv
import Vexil.Instruments.Instrument as inst


class Meter(inst.TCPINSTR):
    W = {**inst.TCPINSTR.W, "volt": "VOLT {}"}
    Q = {"id": "ID?", "curve": lambda self, k: self.qb("CURV?")}


# ---- TCPINSTR over the VISA library -----------------------------------------

def test_tcpinstr_tables():
    assert list(inst.TCPINSTR.W) == ["set_instrument"] and inst.TCPINSTR.Q == {}
    assert inst.TCPINSTR.W["set_instrument"] is inst.TCPINSTR.__dict__["setd"]
    assert issubclass(inst.TCPINSTR, inst.INSTR)


def test_tcpinstr_talks_to_the_instrument(visa_sim, capsys):
    m = Meter()
    m["set_instrument"] = visa_sim.visa_name
    assert m.d.resource_name.startswith("TCPIP0::127.0.0.1::%d" % visa_sim.port)
    m["volt"] = 1.5
    assert m["id"] == "REPLY ID?"
    assert m["curve"] == [1.0, 2.5, -3.0]
    assert m.qp("ID?") is None
    assert capsys.readouterr().out == "REPLY ID?\n"
    assert m.w("RAW") is None
    assert visa_sim.wait_for(lambda s: s.lines == ["VOLT 1.5", "ID?", "CURV?", "ID?", "RAW"])


def test_tcpinstr_switches_resources_and_closes_the_previous(visa_sim, make_sim):
    other = make_sim(False)
    m = Meter()
    m["set_instrument"] = [visa_sim.visa_name]       # a one-element list holds the name
    first = m.d
    m["set_instrument"] = (other.visa_name,)
    assert m.d is not first and m["id"] == "REPLY ID?"
    assert visa_sim.wait_for(lambda s: s.closed == 1)  # the old connection was closed
    assert other.lines == ["ID?"] and visa_sim.lines == []
    del m
    gc.collect()
    assert other.wait_for(lambda s: s.closed == 1)     # destruction closes the current one


def test_tcpinstr_without_resource():
    m = inst.TCPINSTR()
    for call in (m.w, m.q, m.qb, m.qp):
        with pytest.raises(AttributeError):
            call("X")
    with pytest.raises(KeyError):
        m["anything"]
    with pytest.raises(AttributeError):
        Meter()["id"]
    m.__del__()                              # nothing to close: does nothing


def test_tcpinstr_open_failure_keeps_the_device_as_it_was(visa_sim):
    m = Meter()
    m.setd(visa_sim.visa_name)
    first = m.d
    with pytest.raises(Exception):
        m.setd("not a resource name")
    assert m.d is first and m["id"] == "REPLY ID?"


def test_tcpinstr_assertion_on_a_missing_resource(monkeypatch):
    class NoResource:
        def open_resource(self, name):
            return None

    monkeypatch.setattr(inst.visa, "ResourceManager", NoResource)
    m = inst.TCPINSTR()
    with pytest.raises(AssertionError) as ei:
        m.setd("X")
    assert ei.value.args == () and m.d is None


def test_tcpinstr_takes_any_text_of_the_host(monkeypatch, capsys):
    """A resource name or a reply holding a lone surrogate is handled, not refused."""
    class Resource:
        read_termination = None

    class Manager:
        def open_resource(self, name):
            return Resource()

    monkeypatch.setattr(inst.visa, "ResourceManager", Manager)
    m = inst.TCPINSTR()
    m.setd("TCPIP0::h\udcff::5025::SOCKET")
    assert m.d.read_termination == "\n"
    m.q = lambda w: "reply \udcff"
    m.qp("X")
    assert capsys.readouterr().out == "reply \\udcff\n"   # the capture refuses surrogates: escaped


# ---- SOCKINSTR over a raw TCP socket ----------------------------------------

class Supply(inst.SOCKINSTR):
    W = {**inst.SOCKINSTR.W, "volt": "VOLT {}\n"}
    Q = {"id": "ID?\n"}


@pytest.fixture
def supply(sock_sim):
    s = Supply("127.0.0.1", sock_sim.port)
    s["connect"] = []
    yield s
    s.d.close()


def test_sockinstr_construction():
    s = inst.SOCKINSTR("127.0.0.1", 1)
    assert (s.host, s.port) == ("127.0.0.1", 1)
    assert s.d.family == socket.AF_INET and s.d.type == socket.SOCK_STREAM
    assert list(inst.SOCKINSTR.W) == ["connect"] and inst.SOCKINSTR.Q == {}
    assert inst.SOCKINSTR.timeout == 10
    with pytest.raises(OSError):
        s.w("ID?\n")                          # not connected
    s.d.close()


@pytest.mark.parametrize("value", [5, [1], "x"])
def test_connect_takes_no_value(sock_sim, value):
    s = inst.SOCKINSTR("127.0.0.1", sock_sim.port)
    with pytest.raises(TypeError):
        s["connect"] = value
    with pytest.raises(OSError):
        s.d.getpeername()                     # still unconnected
    s.d.close()


def test_sockinstr_exchanges(supply, sock_sim):
    supply["volt"] = 2                        # waits for the reply and drops it
    assert supply["id"] == b"REPLY ID?\n"
    assert supply.q("ID?\n") == supply.qb("ID?\n") == supply.w("ID?\n") == b"REPLY ID?\n"
    assert sock_sim.lines == ["VOLT 2", "ID?", "ID?", "ID?", "ID?"]
    with pytest.raises(KeyError):
        supply["volt"]


def test_non_ascii_is_refused_before_sending(supply, sock_sim):
    with pytest.raises(UnicodeEncodeError):
        supply.w("VOLT µ\n")
    assert supply.w("ID?\n") == b"REPLY ID?\n" and sock_sim.lines == ["ID?"]


def test_one_receive_of_at_most_16384_bytes(supply):
    reply = supply.w("BIG?\n")
    assert 0 < len(reply) <= 16384


def test_silent_instrument_times_out(supply):
    supply.timeout = 0.3
    t0 = time.monotonic()
    with pytest.raises(TimeoutError):
        supply.w("SILENT?\n")
    assert time.monotonic() - t0 < 3


def test_closed_peer_gives_empty_reply(supply, sock_sim):
    assert supply.w("BYE\n") == b""


def test_sockinstr_destruction_closes(sock_sim):
    s = inst.SOCKINSTR("127.0.0.1", sock_sim.port)
    s.connect()
    assert sock_sim.wait_for(lambda sim: sim.connections == 1)
    del s
    gc.collect()
    assert sock_sim.wait_for(lambda sim: sim.closed == 1)


def test_subclass_without_base_init(sock_sim):
    class Lazy(inst.SOCKINSTR):
        def __init__(self):
            pass

    lazy = Lazy()
    lazy.__del__()                            # no socket: nothing to close
    with pytest.raises(AttributeError):
        lazy.w("ID?\n")


# ---- devices held by a server -----------------------------------------------

def test_server_builds_and_drives_a_socket_device(sock_sim, monkeypatch, capsys):
    import sys
    import types
    mod = types.ModuleType("simdevs")
    mod.Supply = Supply
    monkeypatch.setitem(sys.modules, "simdevs", mod)
    s = sv.Server("branch")
    s.load({"NAME": "psu", "MODULE": "simdevs", "CLASS": "Supply", "CREATE_INIT": ["127.0.0.1", sock_sim.port],
            "ACTUAL_INIT": {"connect": [], "volt": 1}}, "")
    s["psu-volt"] = 3
    assert s["psu-id"] == b"REPLY ID?\n"
    assert sock_sim.lines == ["VOLT 1", "VOLT 3", "ID?"]
    s.psu.d.close()
