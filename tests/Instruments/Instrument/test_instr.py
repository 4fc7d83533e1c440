import time

import numpy as np
import pytest

import Vexil.Instruments.Instrument as inst
import Vexil.Utils.common as cm


class Dev(inst.INSTR):
    W = {
        "volt": "VOLT {:.2f}",
        "pair": "P {} {}",
        "plain": "RESET",
        "fn": lambda self, *args: self.calls.append(args),
        "num": 42,
        "none": None,
    }
    Q = {"volt": "VOLT?", "raw": "A{b}?", "fn": lambda self, k: "read " + k, "num": 7}

    def __init__(self):
        self.sent = []
        self.calls = []

    def w(self, s):
        self.sent.append(s)
        return "ignored"

    def q(self, b):
        return "<" + b + ">"


class Quiet(inst.INSTR):
    W = {"volt": "VOLT {}"}
    Q = {"volt": "VOLT?"}


@pytest.fixture
def dev():
    return Dev()


@pytest.mark.parametrize("key", ["volt", "x", ""])
def test_plain_instr_has_empty_tables(key):
    d = inst.INSTR()
    with pytest.raises(KeyError):
        d[key] = 1
    with pytest.raises(KeyError):
        d[key]
    assert d.w("x") is None and d.q("x") is None


def test_base_hooks_send_nothing():
    d = Quiet()
    d["volt"] = 3
    assert d["volt"] is None


@pytest.mark.parametrize("value,sent", [
    ([1, 2], "P 1 2"),
    ((3, "a"), "P 3 a"),
])
def test_template_spreads_exact_lists_and_tuples(dev, value, sent):
    dev["pair"] = value
    assert dev.sent == [sent]


@pytest.mark.parametrize("value", [np.array([1, 2]), type("L", (list,), {})([1, 2]), "ab", {"a": 1}])
def test_other_values_are_one_argument(dev, value):
    with pytest.raises(IndexError):
        dev["pair"] = value
    assert dev.sent == []           # nothing is sent when the template fails


def test_template_details(dev):
    dev["volt"] = [1.234, 99]       # surplus arguments are ignored
    dev["plain"] = {"any": "thing"}
    assert dev.sent == ["VOLT 1.23", "RESET"]
    with pytest.raises(ValueError):
        dev["volt"] = "text"        # a format that does not suit the value
    dev["num"] = 1
    dev["none"] = 1
    assert dev.sent == ["VOLT 1.23", "RESET"]


@pytest.mark.parametrize("value,args", [([], ()), ((), ()), ((1, 2, 3), (1, 2, 3)), (5, (5,)), ([[1]], ([1],))])
def test_function_entries(dev, value, args):
    dev["fn"] = value
    assert dev.calls == [args]


def test_readings(dev):
    assert dev["volt"] == "<VOLT?>"
    assert dev["raw"] == "<A{b}?>"   # query texts are never formatted
    assert dev["fn"] == "read fn"
    assert dev["num"] is None


def test_sub_objects(dev):
    dev.inner = Dev()
    dev.box = {}
    dev["inner-volt"] = 2
    dev["box-a-b"] = 1
    dev["box-"] = 2
    assert dev.inner.sent == ["VOLT 2.00"] and dev.sent == []
    assert dev.box == {"a-b": 1, "": 2}
    assert dev["inner-fn"] == "read fn" and dev["box-a-b"] == 1
    dev.inner.deeper = Dev()
    dev["inner-deeper-pair"] = (1, 2)
    assert dev.inner.deeper.sent == ["P 1 2"]
    with pytest.raises(AttributeError):
        dev["-x"] = 1
    with pytest.raises(AttributeError):
        dev["nothing-x"]
    dev.number = 5
    with pytest.raises(TypeError):
        dev["number-x"] = 1


class Private(Dev):
    W = dict(Dev.W, _raw="RAW {}")
    Q = dict(Dev.Q, _raw="RAW?")


def fields_of(dev):
    return {k: v.copy() if isinstance(v, (dict, list)) else v for k, v in vars(dev).items()}


# A head the walk would take as an attribute name and that starts with "_":
# the device's own machinery or private fields, at the first and second depth.
@pytest.mark.parametrize("key,part", [
    ("__dict__-Q", "__dict__"),
    ("__dict__-sent", "__dict__"),
    ("__class__-W", "__class__"),
    ("_hidden-x", "_hidden"),
    ("inner-__dict__-Q", "__dict__"),
    ("inner-_hidden-x", "_hidden"),
    ("_-x", "_"),
])
def test_underscore_heads_are_refused_on_writes_and_reads(key, part):
    dev = Private()
    dev.inner, dev._hidden = Private(), {"x": 1}
    dev.inner._hidden = {"x": 2}
    fields, inner_fields = fields_of(dev), fields_of(dev.inner)
    message = 'refusing key part "%s"' % part
    with pytest.raises(KeyError, match=message) as ei:
        dev[key] = {"current": "*IDN?"}
    assert type(ei.value).__name__ == "RefusedKeyError" and str(ei.value).startswith(message)
    with pytest.raises(KeyError, match=message):
        dev[key]
    assert fields_of(dev) == fields and fields_of(dev.inner) == inner_fields
    assert type(dev).Q == dict(Dev.Q, _raw="RAW?") and type(dev).W == dict(Dev.W, _raw="RAW {}")
    assert dev["volt"] == "<VOLT?>" and dev.sent == []


def test_underscore_names_in_tables_and_mappings_are_keys():
    """Only attribute names are refused: table entries and mapping keys stay keys."""
    dev = Private()
    dev.box = {}
    dev["_raw"] = 1
    dev["box-_x"] = 2
    dev["box-__dict__"] = 3
    assert dev.sent == ["RAW 1"] and dev.box == {"_x": 2, "__dict__": 3}
    assert dev["_raw"] == "<RAW?>" and dev["box-_x"] == 2


@pytest.mark.parametrize("key", [5, None, b"volt"])
def test_keys_must_be_text(dev, key):
    with pytest.raises((AttributeError, TypeError)):
        dev[key] = 1
    with pytest.raises((AttributeError, TypeError)):
        dev[key]


def test_tables_come_from_the_class_at_each_access(dev):
    class Child(Dev):
        pass

    class Own(Dev):
        W = {"x": "X{}"}

    assert Child.W is Dev.W and Child.Q is Dev.Q
    own = Own()
    own.sent = []
    own["x"] = 1
    with pytest.raises(KeyError):
        own["volt"] = 1                    # a declared table replaces the base's one
    dev.W = {"volt": "V={}"}                # the instance's own table applies
    dev["volt"] = 1
    assert own.sent == ["X1"] and dev.sent == ["V=1"]


@pytest.mark.parametrize("trgt,args,out", [
    ("{} {}", [1, 2], "1 2"), ("{} {}", (1, 2), "1 2"), ("{}", [1, 2], "1"), ("N", 5, "N"),
    ("{:.1e}", 1234.5, "1.2e+03"), ("{}", [[1]], "[1]"), ("{0}{0}", "ab", "abab"),
])
def test_repargs(trgt, args, out):
    assert inst.repargs(trgt, args) == out


def shared_levels(levels):
    """(None,), then a tuple holding the last one twice, `levels` times: small
    when pickled, its text doubles with every level."""
    t = (None,)
    for _ in range(levels):
        t = (t, t)
    return t


def self_holding():
    x = [1]
    x.append(x)
    return x


def one_object_cell(value):
    a = np.empty(1, dtype=object)
    a[0] = value
    return a


# Values a request may hand to a command template: numbers, texts, arrays and
# small containers format as the host formats them; a value whose text would
# be far larger than the value itself is refused before anything is sent.
COMMAND_VALUES = {
    "float": (2.5, False), "text": ("text", False), "long int": (10 ** 30, False),
    "array": (np.arange(3.0), False), "long array": (np.zeros(10 ** 6), False),
    "numpy scalar": (np.float32(1.5), False), "bytes": (b"\x00x", False), "list holding itself": (self_holding(), False),
    "mapping": ({"a": (1, {2})}, False), "object array": (one_object_cell("a"), False),
    "record": (cm.OP("GET", ["k"]), False), "8 shared levels": (shared_levels(8), False),
    "20 shared levels": (shared_levels(20), True), "in a list": ([shared_levels(20)], True),
    "in a mapping": ({"k": shared_levels(20)}, True), "in a record": (cm.OP("GET", shared_levels(20)), True),
    "in an object array": (one_object_cell(shared_levels(20)), True),
    "one array ten times": ([np.zeros(10 ** 5)] * 10, True), "long object array": (np.zeros(1 << 21, dtype=object), True),
}


@pytest.mark.parametrize("value,refused", list(COMMAND_VALUES.values()), ids=list(COMMAND_VALUES))
def test_command_values_are_sized_before_they_are_formatted(dev, value, refused):
    dev.W = {"cmd": "C {}"}
    start = time.monotonic()
    if refused:
        shown = r"a value of type \S*%s would make a command text" % type(value).__name__
        with pytest.raises(ValueError, match=shown):
            dev["cmd"] = (value,)
        assert dev.sent == []
    else:
        dev["cmd"] = (value,)
        assert dev.sent == ["C {}".format(value)]
    assert time.monotonic() - start < 1
