"""The README's reference tables name exactly what the code reads: the RUN
keys with their defaults, the settings-document sections and the SI
suffixes, each asked of the built modules, not copied into the test."""
import ast
import contextlib
import io
import json
import os
import re
import string

import pytest

import Vexil.Base.sweepcore as sc

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
README = os.path.join(ROOT, "README.md")


def readme_text():
    with open(README, encoding="utf-8") as f:
        return f.read()


def table(first_header):
    """The rows of the README table whose header begins with `first_header`,
    each a list of cells."""
    lines = readme_text().splitlines()
    starts = [i for i, line in enumerate(lines) if re.match(r"\|\s*%s\s*\|" % re.escape(first_header), line)]
    assert len(starts) == 1, "one table headed %r expected, found %d" % (first_header, len(starts))
    rows = []
    for line in lines[starts[0] + 2:]:
        if not line.startswith("|"):
            break
        rows.append([cell.strip() for cell in line.strip().strip("|").split("|")])
    assert rows, "the table headed %r is empty" % first_header
    return rows


def quoted(cell):
    """The first `code` span of a cell."""
    m = re.search(r"`([^`]*)`", cell)
    assert m, "no `name` in %r" % cell
    return m.group(1)


def named_rows(first_header):
    rows = {}
    for cells in table(first_header):
        name = quoted(cells[0])
        assert name not in rows, "%s named twice in the table %r" % (name, first_header)
        rows[name] = cells
    return rows


def test_run_key_table_names_every_run_attribute_with_its_default():
    attributes = dict(sc.Root("127.0.0.1:9", 100).__run_attr__)
    rows = named_rows("RUN key")
    assert set(rows) == set(attributes)
    for name, cells in rows.items():
        written = ast.literal_eval(quoted(cells[1]))
        default = attributes[name]
        assert (type(written), written) == (type(default), default), name


def loader_warns(root, section):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        try:
            root.load({section: None})
        except Exception:
            pass  # the warning comes before the section is applied
    return "no loader reads the section" in out.getvalue()


def test_section_table_names_exactly_the_sections_a_loader_reads():
    root = sc.Root("127.0.0.1:9", 100)
    # Candidates: the upper-case names the loader's source mentions and the
    # README's own; the loader itself says which of them it reads.
    with open(os.path.join(ROOT, "src/Vexil/Base/sweepcore/root_load.cpp"), encoding="utf-8") as f:
        candidates = set(re.findall(r'"([A-Z][A-Z_]+)"', f.read()))
    documented = set(named_rows("section"))
    candidates |= documented
    read = {name for name in candidates if not loader_warns(root, name)}
    assert loader_warns(root, "STAGNG")  # the probe tells a name that is not read
    assert documented == read


def test_suffix_table_names_exactly_the_suffixes_with_their_factors():
    candidates = set(string.ascii_letters) | set(sc.nreps) | {"\u00b5", "\u03bc"}
    read = {c for c in candidates if sc.do_nums("3" + c) != "3" + c}
    rows = named_rows("suffix")
    assert set(rows) == read
    for letter, cells in rows.items():
        factor = float(cells[1].split()[0])
        assert eval(sc.do_nums("3" + letter)) == pytest.approx(3 * factor), letter


def test_annotated_demo_document_is_the_demo_file():
    text = readme_text()
    start = text.index("**The demo's document**")
    block = re.search(r"\n((?:    .*\n|\n)+)", text[start:]).group(1)
    shown = json.loads("\n".join(re.sub(r"\s*//.*$", "", line) for line in block.splitlines()))
    with open(os.path.join(ROOT, "examples/settings/01-sweep.json"), encoding="utf-8") as f:
        assert shown == json.load(f)
