import copy
import json

import pytest

import Vexil.Utils.treetext as tt


@pytest.fixture
def doc(tmp_path):
    def make(text, name="doc.json"):
        p = tmp_path / name
        p.write_text(text)
        return str(p)
    return make


def test_read_keeps_document_as_parsed(doc):
    d = tt.read(doc('{"a::b": {"b": 1}, "x": "$M", "d": 1, "e": 2, "d": 3,'
                    ' "n": [NaN, Infinity, -Infinity], "big": 123456789012345678901234567890}'))
    assert list(d) == ["a::b", "x", "d", "e", "n", "big"]
    assert d["a::b"] == {"b": 1} and d["x"] == "$M" and d["d"] == 3
    n = d["n"]
    assert n[0] != n[0] and n[1:] == [float("inf"), float("-inf")]
    assert d["big"] == 123456789012345678901234567890
    assert tt.read(doc("[1, 2]")) == [1, 2]


def test_read_failures_name_the_file(doc, tmp_path):
    bad = doc('{"a": 1,\n "b" 2}')
    with pytest.raises(Exception) as ei:
        tt.read(bad)
    try:
        json.loads('{"a": 1,\n "b" 2}')
    except json.JSONDecodeError as e:
        host = str(e)
    assert type(ei.value) is Exception
    assert str(ei.value) == 'during reading loading file : "{}"\n{}'.format(bad, host)
    assert isinstance(ei.value.__cause__, json.JSONDecodeError)

    missing = str(tmp_path / "nope.json")
    with pytest.raises(Exception) as ei:
        tt.read(missing)
    assert str(ei.value).startswith('during reading loading file : "{}"\n[Errno 2]'.format(missing))
    assert isinstance(ei.value.__cause__, FileNotFoundError)

    (tmp_path / "raw.json").write_bytes(b'{"a": "\xff"}')
    with pytest.raises(Exception) as ei:
        tt.read(str(tmp_path / "raw.json"))
    assert isinstance(ei.value.__cause__, UnicodeDecodeError)


def test_read_too_deep_document_is_recursion_error(doc):
    p = doc("[" * 100000 + "]" * 100000)
    with pytest.raises(RecursionError, match=r'^during reading loading file : ".*doc.json"\n'):
        tt.read(p)


WORKED = {"MACRO": {"RANGE": "fine"},
          "sweep::$RANGE": {"coarse": {"step": 0.1},
                            "fine": {"step": 0.01, "mode::slow": {"fast": 1, "slow": 5}}},
          "::$RANGE": {"coarse": {"N": 10}, "fine": {"N": 100}},
          "list": [{"a::x": {"x": 1, "y": 2}}, 3],
          "N": 7}


def test_worked_example_resolves_in_order_and_leaves_inputs_alone():
    src = copy.deepcopy(WORKED)
    macros = {"RANGE": "fine"}
    out = tt.mux_dict(src, macros)
    assert out == {"MACRO": {"RANGE": "fine"}, "sweep": {"step": 0.01, "mode": 5}, "N": 7, "list": [{"a": 1}, 3]}
    assert list(out) == ["MACRO", "sweep", "N", "list"]
    assert src == WORKED and macros == {"RANGE": "fine"}


def test_plain_document_is_rebuilt_with_same_leaves():
    leaf, sub_d, sub_l = "text", type("D", (dict,), {})(a={"x::y": 1}), type("L", (list,), {})([1])
    src = {"a": [leaf, {"b": 1.5}], "c": sub_d, "e": sub_l}
    out = tt.mux_dict(src)
    assert out == src and out is not src
    assert out["a"] is not src["a"] and out["a"][1] is not src["a"][1]
    assert out["a"][0] is leaf and out["c"] is sub_d and out["e"] is sub_l
    assert tt.mux_dict(leaf) is leaf and tt.mux_dict(5) == 5
    top = [{"a::x": {"x": 1}}, 2]
    assert tt.mux_dict(top) == [{"a": 1}, 2]


@pytest.mark.parametrize("src, expected", [
    ({"x": 1, "::s": {"s": {"x": 2, "y": 3}}}, {"x": 2, "y": 3}),
    ({"::s": {"s": {"x": 2}}, "x": 1}, {"x": 1}),
    ({"x::s": {"s": 5}, "x": 6}, {"x": 6}),
    ({"x": 6, "x::s": {"s": 5}}, {"x": 5}),
    ({"k::mode": {"": 1, "mode::b": {"a": 0, "b": 2}}}, {"k": 2}),
])
def test_collisions_and_order(src, expected):
    out = tt.mux_dict(src)
    assert out == expected and list(out) == list(expected)


def test_macro_values_are_names_taken_literally():
    assert tt.mux_dict({"k::$M": {"$x": 1, "x": 2}}, {"M": "$x"}) == {"k": 1}
    assert tt.mux_dict({"k::$M": {"a::b": {"b": 1}}}, {"M": "a"}) == {"k": 1}


def _failure(src, M=None):
    with pytest.raises(Exception) as ei:
        tt.mux_dict(src) if M is None else tt.mux_dict(src, M)
    return ei.value


@pytest.mark.parametrize("src, M, message", [
    ({"outer": {"amp::$AMP": {"a": 1}}}, {},
     'during handling key "outer"\nduring handling key "amp::$AMP"\nthe marcro mux key "$AMP" not found in Marcro'),
    ({"k::$AMP": {"a": 1}}, None,
     'during handling key "k::$AMP"\nthe marcro mux key "$AMP" not found in Marcro'),
    ({"a::b::c": {"b": 1}}, {}, 'during handling key "a::b::c"\nthere is no sub key "b::c" in mux '),
    ({"k::$M": {"a": 1}}, {"M": 5}, 'during handling key "k::$M"\nthere is no sub key "5" in mux '),
    ({"::s": {"s": 5}}, {},
     'during handling key "::s"\nthe sub mux without host mux be a dict at key "::s"'),
    ({"a": [1, {"k::z": {"a": 1}}]}, {},
     'during handling key "a"\nduring handling key "k::z"\nthere is no sub key "z" in mux '),
    ({"k::a": {"a": 1, "b": {"m::q": {"p": 1}}}}, {},
     'during handling key "k::a"\nduring handling key "b"\nduring handling key "m::q"\nthere is no sub key "q" in mux '),
    ({1: 2}, {}, 'during handling key "1"\n'),
    ({"a::": {"a": 1}}, {}, 'during handling key "a::"\nstring index out of range'),
    ({"::": {"a": 1}}, {}, 'during handling key "::"\nstring index out of range'),
    ({"k::s": [1]}, {}, 'during handling key "k::s"\nthe key of dict must be <class \'str\'> instead of <class \'int\'>'),
])
def test_resolution_errors(src, M, message):
    e = _failure(src, M)
    assert type(e) is Exception and str(e) == message
    assert e.__cause__ is not None


def test_error_chain_and_interrupts_pass():
    e = _failure({"outer": {"amp::$AMP": {"a": 1}}}, {})
    inner = e.__cause__
    assert type(inner) is Exception and str(inner).startswith('during handling key "amp::$AMP"\n')
    assert type(inner.__cause__) is AssertionError

    class Stop(dict):
        def __contains__(self, k):
            raise KeyboardInterrupt
    with pytest.raises(KeyboardInterrupt):
        tt.mux_dict({"a": {"k::$M": {"x": 1}}}, Stop())


def test_deep_or_self_containing_input_is_recursion_error():
    deep = []
    for _ in range(100000):
        deep = [deep]
    with pytest.raises(RecursionError):
        tt.mux_dict(deep)
    loop = {}
    loop["a"] = loop
    with pytest.raises(RecursionError):
        tt.mux_dict(loop)


@pytest.mark.parametrize("k, expected", [
    ("a::b", ["a", "b"]), ("::b", ["", "b"]), ("a::", ["a", ""]), ("a::b::c", ["a", "b::c"]), ("ab", None),
])
def test_mux_key(k, expected):
    assert tt.mux_key(k) == expected


def test_pre_mux_keys():
    t = tt.pre_mux_keys({"a": 1, "b::x": 2, "": 3, "::y": 4})
    assert t == {"a": "a", "b": "b::x"} and list(t) == ["a", "b"]
    with pytest.raises(AssertionError, match=r'^there are duplicated key "a" as "a::z"$'):
        tt.pre_mux_keys({"a": 1, "a::z": 2})
    with pytest.raises(AssertionError, match=r"^the key of dict must be <class 'str'> instead of <class 'int'>$"):
        tt.pre_mux_keys({1: 2})


def test_mux_act_directly():
    assert tt.mux_act("b", {"a": 1, "b": 2}) == 2
    assert tt.mux_act("$M", {"a": 1}, {"M": "a"}) == 1
    # A chosen key that is itself a mux key chooses again from its value.
    assert tt.mux_act("a", {"a::y": {"x": 1, "y": 2}}) == 2
    assert tt.mux_act("a", {"a::$N": {"x": 1, "y": 2}}, {"N": "x"}) == 1
    with pytest.raises(AssertionError, match=r'^dictionary could be subbed at "a::y" , but seeing <class \'int\'>$'):
        tt.mux_act("a", {"a::y": 3})
    with pytest.raises(Exception, match=r'^during handling mux key "y"\nthere is no sub key "y" in mux $') as ei:
        tt.mux_act("a", {"a::y": {"x": 1}})
    assert type(ei.value) is Exception
    with pytest.raises(AssertionError, match=r'^the marcro mux key "\$M" not found in Marcro$'):
        tt.mux_act("$M", {"a": 1})
    with pytest.raises(IndexError):
        tt.mux_act("", {"a": 1})
