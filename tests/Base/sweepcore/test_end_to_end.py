import json
import multiprocessing as mp
import os
import socket

import h5py
import pytest

import Vexil.Base.sweepcore as sc

HERE = os.path.dirname(os.path.abspath(__file__))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def serve(port, devices):
    import sys
    sys.path.insert(0, HERE)
    from Vexil.Base.servers import ServerRoot
    server = ServerRoot(port)
    server.load_dir(devices)
    server.main()


@pytest.fixture
def live(tmp_path):
    devices = tmp_path / "devices"
    devices.mkdir()
    (devices / "src.json").write_text(json.dumps(
        {"NAME": "src", "MODULE": "sim_devices", "CLASS": "Source", "CREATE_INIT": [], "ACTUAL_INIT": {}}))
    (devices / "dmm.json").write_text(json.dumps(
        {"NAME": "dmm", "MODULE": "sim_devices", "CLASS": "Meter", "CREATE_INIT": [], "ACTUAL_INIT": {}}))
    port = free_port()
    proc = mp.get_context("spawn").Process(target=serve, args=(port, str(devices)))
    proc.start()
    root = sc.Root("127.0.0.1:%d" % port, TIMEOUT=20000)
    root.SAVE_PATH_MAJ = str(tmp_path / "data")
    root.base.update({"gain": sc.vol([1, 2, 3]), "v": sc.vol([0.0, 0.5, 1.0, 1.5]), "!src-level": "$v * $gain"})
    root.POINT = {"volt": "&dmm-volt"}
    yield root
    root.wmethod("STOP", True)
    proc.join(20)
    if proc.is_alive():
        proc.terminate()
    root.__socket__.close(0)


@pytest.mark.parametrize("mode", ["N", "A"])
def test_sweep_against_a_server(live, mode):
    live.AHEAD = [["!src-level", "!unused"]]
    live.CHUNK_SIZE = 5
    live.run("N", mode=mode)
    expected = [2.0 * v * g + 1.0 for g in (1, 2, 3) for v in (0.0, 0.5, 1.0, 1.5)]
    with h5py.File(live.DATA_FILE, "r") as f:
        volt = list(f["LOG_0"]["DATA"]["volt"][...])
        assert [n.decode() for n in f["CHANNEL_NAMES"][...]] == ["volt", "v"]
        assert list(f["LOG_0"]["VOLS"]["gain"][...]) == [1, 2, 3]
    if mode == "N":
        assert volt == expected
    else:
        # ahead mode sends a chunk's levels before measuring it: each point
        # reads the level of the last point of its chunk
        assert len(volt) == 12 and volt[4] == expected[4] and volt[0] == expected[4]
    assert live.qmethod("src-count") == 12
