import pytest

import Vexil.Base.sweepcore as sc


@pytest.fixture
def r(offline_root):
    offline_root.base.update({"freq": 1.0, "dev": {"a": 1, "b": 2}})
    offline_root.sort()
    return offline_root


def compiled(ret):
    return [(k, v.rec_idx, str(v)) for k, v in ret.items()]


def test_worked_example(r):
    rec, ret = r.decide_run_keys({"a": "$freq*2", "*b": "$a+1", "c": "&dmm-volt"})
    assert rec == ["a", "c"]
    assert compiled(ret) == [("a", 0, 'gkstr(self.Temp ,"freq")*2'),
                             ("b", -1, 'self.Temp["CHANNEL-a" ] +1'),
                             ("c", 1, 'q_method("dmm-volt")')]
    assert r.ievs["freq"].hasRef is True
    _, ret3 = r.decide_run_keys({"a": "$freq*2", "*b": "$a+1", "c": "&dmm-volt"}, 3)
    assert [v.rec_idx for v in ret3.values()] == [3, -1, 4]


@pytest.mark.parametrize("expr, text", [
    ("$freq", 'gkstr(self.Temp ,"freq")'), ("$/freq", 'gkstr(self.Temp ,"freq")'),
    ("$../freq", 'gkstr(self.Temp ,"freq")'), ("${freq}", 'gkstr(self.Temp ,"freq")'),
    ("$./freq", "$./freq"), ("$dev", 'gkstr(self.Temp ,"dev")'),
    ("$freq*$freq", 'gkstr(self.Temp ,"freq")*gkstr(self.Temp ,"freq")'),
    ("&{dmm-volt}", 'q_method("dmm-volt")'), ("1 + 2", "1 + 2"),
])
def test_compiled_texts(r, expr, text):
    assert str(r.decide_run_keys({"c": expr})[1]["c"]) == text


def test_channel_references(r):
    _, ret = r.decide_run_keys({"p": "$tr*2"}, 0, {"tr": None})
    assert str(ret["p"]) == 'self.Temp["CHANNEL-tr" ] *2'
    with pytest.raises(Exception, match='cant find reference "\\$tr/2"'):
        r.decide_run_keys({"q": "$tr/2"}, 0, {"tr": None})
    _, ret = r.decide_run_keys({"x": "1", "y": "$x*$x"})
    assert str(ret["y"]) == 'self.Temp["CHANNEL-x" ] *self.Temp["CHANNEL-x" ] '


def test_whole_references_only(r):
    r.base["xy"] = 5
    r.sort()
    _, ret = r.decide_run_keys({"x": "1", "y": "$x + $xy"})
    assert str(ret["y"]) == 'self.Temp["CHANNEL-x" ]  + gkstr(self.Temp ,"xy")'


def test_failures(r):
    with pytest.raises(Exception) as e:
        r.decide_run_keys({"a": "$b", "b": "1"})
    assert str(e.value) == 'CHANNELS  at key "a" , cant find reference "$b"'
    with pytest.raises(IndexError):
        r.decide_run_keys({"": "1"})
    with pytest.raises(Exception, match='"x"'):
        r.decide_run_keys({"x": "1", "*x": "2"})
    assert r.decide_run_keys({}) == ([], {})


def test_mapped_machine_key_is_quoted(r):
    r.defs["dmm"] = 'evil") + __import__("os'
    text = str(r.decide_run_keys({"c": "&dmm-volt"})[1]["c"])
    assert text == 'q_method("evil\\") + __import__(\\"os-volt")'
    seen = []
    r.ctx(q_method=seen.append)
    r.Temp = {}
    r.eval_str(text)
    assert seen == ['evil") + __import__("os-volt']
