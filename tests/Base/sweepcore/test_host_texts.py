"""Keys, references and setting texts are the host's texts: a str holding a lone
surrogate (a JSON "\\ud800" escape, a file name decoded with surrogateescape) or a
NUL passes through every text function whole, and error messages quote it whole."""
import json

import pytest

import Vexil.Base.sweepcore as sc

HI, LO = "\ud800", "\udcff"   # lone surrogates: a high one, and one as os.fsdecode(b"\xff") gives it


def marked(tree):
    """The IEV tree of `tree` after marking."""
    ievs = sc.toiev(tree)
    sc.mark_ref_rec(ievs, ievs, "")
    return ievs


def mapped(entries, key):
    md = sc.MDICT()
    md.update(entries)
    return md._map_(key)


@pytest.mark.parametrize("call, expected", [
    (lambda: sc.spk("a/" + HI + "//b/"), ["a", HI, "b"]),
    (lambda: sc.spdash("-" + LO + "--b-"), [LO, "b"]),
    (lambda: sc.spdash1("--" + HI + "-b-c"), [HI, "b-c"]),
    (lambda: sc.clix(HI), "!" + HI),
    (lambda: sc.no_clix("!!" + HI), HI),
    (lambda: sc.noslash("//" + LO + "/"), LO),
    (lambda: sc.slash(HI), HI + "/"),
    (lambda: sc.nodot(HI + ".."), HI),
    (lambda: sc.shift_climax(LO + "-", "!k"), "!" + LO + "-k"),
    (lambda: sc.climax_check("!" + HI), None),
    # A surrogate is no path unit: it ends a reference and is skipped before one.
    (lambda: sc.get_refs(HI + "$a/b"), ["$a/b"]),
    (lambda: sc.get_refs("$a" + HI + "${b}" + LO), ["$a", "${b}"]),
    (lambda: sc.get_refs_mach("&{x}" + LO + "&y"), ["&y", "&{x}"]),
    (lambda: sc.do_nums(HI + "1k+" + LO + "2.5m"), HI + "((1) * 1000) +" + LO + "((2.5) / 1000) "),
    (lambda: mapped({"dev": "SR" + HI}, "!dev-X/#0"), "!SR" + HI + "-X/#0"),
    (lambda: mapped({"dev": {"f": "@x"}, "x": "SG" + LO}, "dev-f-" + HI), "SG" + LO + "-" + HI),
    (lambda: sc.to_global_ref_str({"x": 1}, sc.MDICT(), LO + "-", "$x+'" + HI + "'"),
     "${" + LO + "-x}+'" + HI + "'"),
    (lambda: marked({HI: {"f": 5, "g": "$f + '" + LO + "'"}}).v[HI].v["g"].v,
     "${" + HI + "/f} + '" + LO + "'"),
    (lambda: marked({HI: {"f": 5, "g": "$f"}}).v[HI].v["g"].iRefI, ["f"]),
])
def test_texts_with_lone_surrogates(call, expected):
    assert call() == expected


def test_functions_agree_with_the_host_on_any_text():
    """The C++ scans give what the module's own patterns give through the host's re."""
    import random
    import re
    rnd = random.Random(7)
    alphabet = ["$", "&", "{", "}", ".", "a", "/", "1", "k", "M", "-", "!", " ", "\x00", "é", HI, LO, "\U0001f600"]
    for _ in range(3000):
        s = "".join(rnd.choice(alphabet) for _ in range(rnd.randint(0, 12)))
        refs = [m.group(0) for m in sc.ref1.finditer(s)] + [m.group(0) for m in sc.ref2.finditer(s)]
        assert sc.get_refs(s) == refs
        rewritten = s
        for mt in re.findall(sc.nums, s):
            rewritten = rewritten.replace(mt, sc.nreps[mt[-1]].format(mt[:-1]), 1)
        assert sc.do_nums(s) == rewritten
        assert sc.spk(s) == [c for c in s.split("/") if c]
        assert sc.spdash(s) == [c for c in s.split("-") if c]


def test_a_document_with_surrogate_escapes_loads_sorts_and_runs(offline_root, tmp_path):
    doc = {"MAP": {"q": "SRV" + LO}, "STAGING": {"w": 2, "k" + HI: "$w * 1k", "L" + LO: ["$w", {"n": "${w}"}]}}
    (tmp_path / "01-dev.json").write_text(json.dumps(doc))   # json.dumps writes "\ud800" escapes
    offline_root.load_dir(str(tmp_path))
    assert offline_root.base == {"w": 2, "k" + HI: "${w} * 1k", "L" + LO: ["${w}", {"n": "${w}"}]}
    assert offline_root.map("q-1") == "SRV" + LO + "-1"
    offline_root.sort()
    first = next(iter(offline_root.gen()))
    assert first["k" + HI] == 2000 and first["L" + LO] == [2, {"n": 2}]


def test_a_mapped_instrument_key_reaches_the_server_whole(offline_root):
    offline_root.base.update({"freq": 1.0})
    offline_root.defs.update({"m": "dev" + LO + '\x00"'})
    offline_root.sort()
    _, ret = offline_root.decide_run_keys({"c" + HI: "&m-x"})
    asked = []
    eval(str(ret["c" + HI]), {"q_method": asked.append})
    assert asked == ["dev" + LO + '\x00"-x']


@pytest.mark.parametrize("call, kind, message", [
    (lambda: sc.climax_check("a!\x00b"), AssertionError, 'key "a!\x00b" climax should only be at start'),
    (lambda: sc.climax_check("!" + HI + "!"), AssertionError, 'key "!' + HI + '!" could only have one climax'),
    (lambda: marked({"a\x00z": "$nowhere"}), Exception, 'can not find the reference "$nowhere" at key "a\x00z"'),
    (lambda: marked({LO: "$" + "x"}), Exception, 'can not find the reference "$x" at key "' + LO + '"'),
    (lambda: marked({"s\x00": {"t": "${s}"}}), Exception, 'can not find the reference "${s}" at key "s\x00/t"'),
    (lambda: marked({"k\x00": "$a/!b"}), Exception,
     'mark_ref_rec climax error at at key "k\x00"\nkey "a/!b" climax should only be at start'),
    (lambda: sc.get_key_str({"a": [1]}, "a/b\x00" + HI), sc.InConsistentException,
     'type inconsitent of dictionary-key "b\x00' + HI + '" and type "<class \'list\'>"'),
])
def test_messages_hold_the_whole_text(call, kind, message):
    with pytest.raises(kind) as e:
        call()
    assert str(e.value) == message


@pytest.mark.parametrize("key, message", [
    ("missing\x00x", 'Root-getting key : "missing\x00x"\n\'missing\\x00x\''),
    ("m" + LO, 'Root-getting key : "m' + LO + '"\n\'m\\udcff\''),
])
def test_root_messages_hold_the_whole_key(offline_root, key, message):
    with pytest.raises(Exception) as e:
        offline_root[key]
    assert str(e.value) == message


def test_an_expression_is_never_cut_at_a_nul(offline_root):
    # Compiled up to the NUL, "1\x00+1" used to evaluate to 1.
    with pytest.raises(Exception) as e:
        offline_root.eval_str("1\x00+1")
    assert str(e.value).startswith('eval_str - "1\x00+1"\n')


def test_a_failing_document_with_a_surrogate_key_is_named(offline_root, tmp_path):
    (tmp_path / "d.json").write_text(json.dumps({"STAGING": {"a!" + HI: 1}}))
    with pytest.raises(Exception) as e:
        offline_root.load_dir(str(tmp_path))
    assert str(e.value) == " -root- reading file 'd.json'\nkey \"a!" + HI + "\" climax should only be at start"


@pytest.mark.parametrize("call, kind, message", [
    (lambda r: sc.empl(None), TypeError, "empl() argument 'l' must be int, not NoneType"),
    (lambda r: sc.empl("2"), TypeError, "empl() argument 'l' must be int, not str"),
    (lambda r: r.gen_rec([], 2 ** 70, 0), OverflowError, None),
    (lambda r: sc.get_key_str({}, "a/" + HI + "/b\x00"), KeyError, None),
])
def test_wrong_values_name_what_was_wrong(offline_root, call, kind, message):
    """No generic "Unable to cast" from the conversion layer: the host's own error
    kinds, and a TypeError naming the parameter and the type expected."""
    with pytest.raises(kind) as e:
        call(offline_root)
    assert "Unable to cast" not in str(e.value)
    if message is not None:
        assert str(e.value) == message
