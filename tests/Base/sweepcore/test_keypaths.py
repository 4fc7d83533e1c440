import pytest

import Vexil.Base.sweepcore as sc


@pytest.mark.parametrize("fn, arg, expected", [
    ("spk", "", []), ("spk", "/", []), ("spk", "//", []),
    ("spk", "/a//b/", ["a", "b"]),
    ("spk", "../x/#0", ["..", "x", "#0"]),
    ("spk", "a / b", ["a ", " b"]),
    ("spdash", "-a--b-", ["a", "b"]), ("spdash", "", []),
    ("spdash1", "a-b-c", ["a", "b-c"]), ("spdash1", "-a-b", ["a", "b"]),
    ("spdash1", "a--b", ["a", "-b"]), ("spdash1", "a-", ["a", ""]),
    ("spdash1", "a", ["a"]), ("spdash1", "--a", ["a"]),
    ("spdash1", "", [""]), ("spdash1", "-", [""]), ("spdash1", "--", [""]),
    ("jnk", [], ""), ("jnk", ["a"], "a"), ("jnk", ["a", "", "b"], "a//b"), ("jnk", ["", "a"], "/a"),
    ("slash", "", ""), ("slash", "a", "a/"), ("slash", "a/", "a/"),
    ("dot", "", ""), ("dot", "a", "a."), ("dot", "a.", "a."),
    ("noslash_front", "//a/", "a/"), ("noslash_back", "/a//", "/a"),
    ("noslash", "//a//", "a"), ("noslash", "///", ""), ("nodot", "a..", "a"),
    ("clix", "", ""), ("clix", "a", "!a"), ("clix", "!a", "!a"),
    ("no_clix", "!!a", "a"), ("no_clix", "!", ""),
    ("spk", "é/ü", ["é", "ü"]),
])
def test_text_functions(fn, arg, expected):
    assert getattr(sc, fn)(arg) == expected


@pytest.mark.parametrize("prx, key, expected", [
    ("p-", "!k", "!p-k"), ("p-", "k", "p-k"), ("p-", "k!", "p-k!"),
    ("", "!k", "!k"), ("!p-", "!k", "!!p-k"),
])
def test_shift_climax(prx, key, expected):
    assert sc.shift_climax(prx, key) == expected


def test_shift_climax_empty_key():
    with pytest.raises(IndexError):
        sc.shift_climax("p-", "")


@pytest.mark.parametrize("key", ["", "!", "!a", "a"])
def test_climax_check_passes(key):
    assert sc.climax_check(key) is None


@pytest.mark.parametrize("key, message", [
    ("a!", 'key "a!" climax should only be at start'),
    ("a!b", 'key "a!b" climax should only be at start'),
    ("!a!", 'key "!a!" could only have one climax'),
    ("!!", 'key "!!" could only have one climax'),
    ("a!!", 'key "a!!" could only have one climax'),
])
def test_climax_check_fails(key, message):
    with pytest.raises(AssertionError) as e:
        sc.climax_check(key)
    assert str(e.value) == message


def test_wrong_argument_kinds():
    with pytest.raises(TypeError):
        sc.spk(3)
    with pytest.raises(TypeError):
        sc.jnk(["a", 1])
