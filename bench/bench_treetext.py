"""Settings documents: writing and reading a generated document of about 1 MB.

`treetext.dumps` is measured beside the host's `json.dumps(data, indent="\\t")`
and `treetext.read` beside the host's `json.load` of the same file, in the
same run; a ratio above 1 means the module is faster.
"""
import json
import os
import random
import statistics
import tempfile

import Vexil.Utils.treetext as tt
from targets import sized, target
from timing import best_pair, pair_ratios

rng = random.Random(3)


def instrument(i):
    return {
        "ADDR": f"TCPIP0::192.168.1.{i % 250}::inst0::INSTR",
        "!FREQ": rng.uniform(1e3, 1e9),
        "AMP": round(rng.uniform(-10, 10), 3),
        "ON": rng.random() < 0.5,
        "OFFSET": None if i % 7 == 0 else rng.randint(-1000, 1000),
        "SWEEP": [round(rng.uniform(0, 1), 6) for _ in range(rng.randint(5, 30))],
        "CHANNELS": [{"NAME": f"ch{j}", "GAIN": rng.choice([1, 2, 5, 10]), "UNIT": "V",
                      "EXPR": f"$freq * {j} + 1.5k"} for j in range(rng.randint(1, 4))],
        "mode::$MODE": {"fast": {"AVG": 1, "TC": 1e-4}, "slow": {"AVG": 64, "TC": 0.3}},
        "NOTE": "Grüße, temp 25 °C, quote \" and tab\t",
    }


data = {"RUN": {"DELAY": 0.5, "CHUNK_SIZE": 50, "SAVE_PATH": "/data/run"}, "MACRO": {"MODE": "fast"}}
i = 0
SIZE, PAIRS = sized(1_000_000, 50_000), sized(41, 3)
while len(json.dumps(data)) < SIZE:
    data[f"dev{i}"] = instrument(i)
    i += 1

text = tt.dumps(data)
assert json.loads(text) == data

folder = tempfile.mkdtemp()
path = os.path.join(folder, "doc.json")
tt.write(data, path)
assert tt.read(path) == data


def host_load():
    with open(path) as f:
        return json.load(f)


rows = [
    ("dumps", lambda: tt.dumps(data), 'json.dumps(indent="\\t")', lambda: json.dumps(data, indent="\t")),
    ("read", lambda: tt.read(path), "json.load", host_load),
]
print(f"document: {len(text) / 1e6:.2f} MB of text, {i} instrument sections")
ok = True
# Judged on the median of per-pair ratios, which holds still from run to run
# where the best of each side drifts (read is x1.0 by nature, see below).
for label, mine, host_label, host in rows:
    fs, gs, ratios = pair_ratios(mine, host, PAIRS)
    speed_up = 1 / statistics.median(ratios)
    ok &= speed_up >= 0.95
    a, b = statistics.median(fs), statistics.median(gs)
    print(f"{label:6s} ours {a * 1e3:7.2f} ms   {host_label:24s} {b * 1e3:7.2f} ms   "
          f"ratio x{speed_up:.2f} (median of {PAIRS} pairs)")
c = best_pair(lambda: json.dumps(data), lambda: None, sized(20, 3))[0]
print(f"(for scale: the host's compact json.dumps, no indent, takes {c * 1e3:.2f} ms)")
print("(read is the host's own open() and json.loads underneath, so x1.0 within noise is the expected figure)")
target("not slower than the host baselines", ok)
os.remove(path)
os.rmdir(folder)
