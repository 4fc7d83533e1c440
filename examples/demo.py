"""Demo: an I-V curve measured on simulated instruments.

Starts an instrument server on loopback in its own process (a source and a
meter described in devices/), loads the settings folder settings/ into an
experiment root, runs a 2-D sweep (meter gain x source bias) with a progress
bar, prints the data file's tree and saves a plot of the recorded current.

    .venv/bin/python examples/demo.py [output folder]
"""
import multiprocessing as mp
import os
import socket
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def serve(port):
    # Runs in the server process: the device classes come from instruments/.
    sys.path.insert(0, os.path.join(HERE, "instruments"))
    from Vexil.Base.servers import ServerRoot

    server = ServerRoot(port)  # loopback only
    server.load_dir(os.path.join(HERE, "devices"))
    server.main()


def main():
    out = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "demo-output")
    os.makedirs(out, exist_ok=True)

    port = free_port()
    server = mp.get_context("spawn").Process(target=serve, args=(port,))
    server.start()

    import Vexil.Base.sweepcore as sc
    import Vexil.Utils.hdfio as hdfio

    root = sc.Root("127.0.0.1:%d" % port, TIMEOUT=20000)
    try:
        root.load_dir(os.path.join(HERE, "settings"))
        root.SAVE_PATH_MAJ = out
        root.run("N")  # blocking, normal mode, with a progress bar
        root.wmethod("STOP", True)  # the server answers and leaves its loop
    finally:
        server.join(30)
        if server.is_alive():
            server.terminate()

    print()
    print("data file:", root.DATA_FILE)
    hdfio.print_tree(root.DATA_FILE)

    record = hdfio.load(root.DATA_FILE)
    log = record[root.LOG_KEY]
    bias = log["VOLS"]["bias"]
    gains = log["VOLS"]["gain"]
    current = log["DATA_dim"]["current"]  # on the sweep grid: gain x bias

    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(6, 4))
    for g, row in zip(gains, current):
        ax.plot(bias, row * 1e3, marker="o", ms=3, label="gain %g" % g)
    ax.set_xlabel("source bias (V)")
    ax.set_ylabel("meter reading (mA)")
    ax.set_title("Simulated I-V curve")
    ax.legend()
    fig.tight_layout()
    png = os.path.join(root.SAVE_PATH, "iv-curve.png")
    fig.savefig(png, dpi=100)
    print("plot:", png)


if __name__ == "__main__":
    main()
