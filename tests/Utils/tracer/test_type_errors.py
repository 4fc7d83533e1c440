"""A value of the wrong type names what was wrong and the type expected."""
import pytest

import Vexil.Utils.tracer as tr

BAD_TEXT = "\udcff"  # a str UTF-8 cannot encode


class Key:
    def __init__(self, text):
        self._text = text

    def text(self):
        return self._text


@pytest.mark.parametrize("call, expected", [
    (lambda wt: wt.plt([BAD_TEXT, 0, [[1, 2], [3, 4]]]), "a trace group's name must be text that UTF-8 can encode"),
    (lambda wt: wt.on_key_press(Key(BAD_TEXT)), "on_key_press: the event's text must be text that UTF-8"),
    (lambda wt: tr.Text(text=BAD_TEXT), "Text: text must be text that UTF-8 can encode"),
    (lambda wt: tr.Line(color=BAD_TEXT), "a colour name must be text that UTF-8 can encode"),
    (lambda wt: tr.Line(color=object()), "a colour is a name or 3 or 4 numbers"),
])
def test_wrong_types_are_named(call, expected):
    wt = tr.WaveTrace()
    with pytest.raises(TypeError) as e:
        call(wt)
    assert expected in str(e.value) and "Unable to cast" not in str(e.value)
    assert wt.pool == {}  # a refused group leaves nothing behind
