# Build, test and benchmark Vexil against the distribution's Python.
#   make test   install what is missing, build, run the test suite
#   make build  install what is missing and build the package into .venv
#   make bench  build and run the benchmarks in bench/
#   make demo   build and run the example measurement (examples/demo.py)

PY      := /usr/bin/python3
VENV    := .venv
VPY     := $(VENV)/bin/python
# The distribution's cmake, ninja and compilers come first.
export PATH := /usr/bin:$(PATH)
# Cached objects are shared between clones of the tree (paths taken relative).
export CCACHE_BASEDIR := $(CURDIR)
SUDO    := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

APT_PACKAGES := python3 python3-dev python3-venv python3-pip g++ make cmake ninja-build \
  pybind11-dev libhdf5-dev libzmq3-dev cppzmq-dev qtbase5-dev libqcustomplot-dev \
  python3-numpy python3-zmq python3-h5py python3-pyqt5 python3-matplotlib python3-tqdm \
  python3-pyvisa python3-pyvisa-py python3-pytest ccache

.PHONY: deps build test bench demo clean

deps:
	@missing=$$(for p in $(APT_PACKAGES); do \
	  dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q "install ok installed" || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "installing distribution packages:" $$missing; \
	  $(SUDO) apt-get update -q && \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -q $$missing; \
	fi

$(VENV)/.ready: | deps
	$(PY) -m venv --system-site-packages $(VENV)
	$(VPY) -m pip install -q "scikit-build-core>=0.8"
	touch $@

build: deps $(VENV)/.ready
	$(VPY) -m pip install -q --no-build-isolation --no-deps .

test: build
	$(VPY) -m pytest tests

# Peers the viewer benchmarks measure against, and an X server with software
# OpenGL for vispy; installed for `make bench` only.
BENCH_PACKAGES := python3-pyqtgraph python3-vispy xvfb xauth libgl1-mesa-dri

bench: build
	@missing=$$(for p in $(BENCH_PACKAGES); do \
	  dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q "install ok installed" || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  $(SUDO) apt-get update -q && DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -q $$missing; \
	fi
	@for b in bench/bench_*.py; do echo "== $$b"; $(VPY) $$b || exit 1; done

# Without a display the windows are drawn off screen (their pictures are saved all the same).
demo: build
	@if [ -z "$$DISPLAY" ] && [ -z "$$WAYLAND_DISPLAY" ] && [ -z "$$QT_QPA_PLATFORM" ]; then \
	  export QT_QPA_PLATFORM=offscreen; fi; \
	$(VPY) examples/demo.py demo-output

clean:
	rm -rf build $(VENV) demo-output
