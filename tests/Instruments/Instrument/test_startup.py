import subprocess
import sys


def test_module_needs_the_visa_library():
    code = ("import sys\nsys.modules['pyvisa'] = None\n"
            "try:\n    import Vexil.Instruments.Instrument\nexcept ImportError:\n    print('refused')\n")
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "refused"
