# Build, test and benchmark Vexil against the distribution's Python.
#   make test   install what is missing, build, run the test suite and
#               every benchmark at a small size (no verdicts)
#   make build  install what is missing and build the package into .venv
#               (again only when a source changed)
#   make backend  after a build with CMake alone (no package index was
#               reachable): ask pip again for scikit-build-core
#   make bench  build and run the benchmarks in bench/, then list the
#               targets they missed
#   make demo   build and run the example measurement (examples/demo.py)

PY      := /usr/bin/python3
VENV    := .venv
VPY     := $(VENV)/bin/python
# The distribution's cmake, ninja and compilers come first.
export PATH := /usr/bin:$(PATH)
# Cached objects are shared between clones of the tree (paths taken relative).
export CCACHE_BASEDIR := $(CURDIR)
SUDO    := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

# Installs those of the distribution packages $(1) that are missing, after a
# line that names them as $(2): as root, or through sudo. A user with
# neither gets one message naming them, with the command to hand an
# administrator, and make stops there.
INSTALL_MISSING = missing=$$(for p in $(1); do \
	  dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q "install ok installed" || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" != 0 ] && ! command -v sudo >/dev/null 2>&1; then \
	    echo "missing $(2):" $$missing"; you are not root and sudo is not installed here: ask an administrator to run: apt-get install" $$missing >&2; \
	    exit 1; \
	  fi; \
	  echo "installing $(2):" $$missing; \
	  $(SUDO) apt-get update -q && DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -q $$missing; \
	fi

APT_PACKAGES := python3 python3-dev python3-venv python3-pip g++ make cmake ninja-build \
  pybind11-dev libhdf5-dev libzmq3-dev cppzmq-dev qtbase5-dev libqcustomplot-dev \
  python3-numpy python3-zmq python3-h5py python3-pyqt5 python3-matplotlib python3-tqdm \
  python3-pyvisa python3-pyvisa-py python3-pytest ccache hdf5-tools python3-scipy strace rsync acl

.PHONY: deps build backend test bench demo clean

deps:
	@$(call INSTALL_MISSING,$(APT_PACKAGES),distribution packages)

# The venv, and the build backend from pip. Without it (no package index
# reachable) the package is built with CMake alone; .backend says which.
$(VENV)/.ready: | deps
	$(PY) -m venv --system-site-packages $(VENV)
	@if $(VPY) -m pip install -q "scikit-build-core>=0.8"; then echo pip > $(VENV)/.backend; else \
	  echo "pip could not install scikit-build-core: building with CMake alone into $(CMAKE_BUILD)," \
	    "installing the modules into $(VENV)"; \
	  echo cmake > $(VENV)/.backend; fi
	touch $@

# What the package is built from. A file added or removed changes its
# folder's time, so the folders count too.
SOURCES := CMakeLists.txt pyproject.toml $(shell find src -not -path '*/__pycache__*')
CMAKE_BUILD := build/cmake

# The project's compiler warnings are errors in CI (CI=true), so that none
# creeps in; elsewhere they stay warnings, so that a newer compiler's new
# warnings never stop a user's build. WERROR=ON or OFF chooses by hand.
WERROR ?= $(if $(filter true,$(CI)),ON,OFF)
BUILD_SETTINGS := VEXIL_WERROR=$(WERROR)

# The build settings of the last build: another setting builds again.
$(VENV)/.settings: FORCE | $(VENV)/.ready
	@echo '$(BUILD_SETTINGS)' | cmp -s - $@ || echo '$(BUILD_SETTINGS)' > $@

.PHONY: FORCE
FORCE:

# Built and installed again only when a source or a build setting changed,
# with the backend that .backend names; a build never asks a package index
# again (`make backend` does, on request).
$(VENV)/.installed: $(VENV)/.ready $(VENV)/.settings $(SOURCES)
	@if [ "$$(cat $(VENV)/.backend 2>/dev/null)" = cmake ]; then \
	  set -x; cmake -S . -B $(CMAKE_BUILD) -G Ninja -DPython_EXECUTABLE=$(CURDIR)/$(VPY) -DVEXIL_WERROR=$(WERROR) && \
	  cmake --build $(CMAKE_BUILD) && \
	  cmake --install $(CMAKE_BUILD) --prefix "$$($(VPY) -c 'import sysconfig; print(sysconfig.get_path("platlib"))')"; \
	else \
	  set -x; $(VPY) -m pip install -q --no-build-isolation --no-deps \
	    --config-settings=cmake.define.VEXIL_WERROR=$(WERROR) .; \
	fi
	@touch $@

build: deps $(VENV)/.installed

# After a build with CMake alone: ask pip again for the build backend, and
# build with it from then on once it can be had.
backend: | $(VENV)/.ready
	@if [ "$$(cat $(VENV)/.backend 2>/dev/null)" = pip ]; then echo "already building with scikit-build-core"; \
	elif $(VPY) -m pip install -q "scikit-build-core>=0.8"; then \
	  echo "pip installed scikit-build-core: building with it from now on"; echo pip > $(VENV)/.backend; \
	  rm -f $(VENV)/.installed; \
	else echo "pip still cannot install scikit-build-core: building with CMake alone"; exit 1; fi

# Every benchmark in bench/ in turn. A missed target, or a benchmark that
# ends with an error, is listed at the end and fails the make. At the small
# size (VEXIL_BENCH_SIZE=small, see bench/targets.py) no target is judged:
# only a benchmark that does not run through is listed.
RUN_BENCHES = missed=$$(mktemp); \
	for b in bench/bench_*.py; do echo "== $$b"; \
	  VEXIL_BENCH_MISSED=$$missed $(VPY) $$b || { status=$$?; echo "$${b\#bench/}: ended with status $$status" >> $$missed; }; \
	done; \
	what="missed targets"; [ "$$VEXIL_BENCH_SIZE" = small ] && what="benchmarks that did not run through"; \
	if [ -s $$missed ]; then \
	  echo "$$what: $$(paste -sd '|' $$missed | sed 's/|/; /g')"; rm -f $$missed; exit 1; fi; \
	rm -f $$missed; echo "$$what: none"

# The tests, then every benchmark at a small size, so that one that cannot
# start fails here.
test: build
	$(VPY) -m pytest -q tests
	@echo "benchmarks at a small size: their figures, no verdicts"
	@export VEXIL_BENCH_SIZE=small; $(RUN_BENCHES)

# Peers the viewer benchmarks measure against, and an X server with software
# OpenGL for vispy; installed for `make bench` only.
BENCH_PACKAGES := python3-pyqtgraph python3-vispy xvfb xauth libgl1-mesa-dri

bench: build
	@$(call INSTALL_MISSING,$(BENCH_PACKAGES),the benchmarks' baselines and an X server for them (Vexil itself needs none))
	@unset VEXIL_BENCH_SIZE; $(RUN_BENCHES)

# Without a display the windows are drawn off screen (their pictures are saved all the same).
demo: build
	@if [ -z "$$DISPLAY" ] && [ -z "$$WAYLAND_DISPLAY" ] && [ -z "$$QT_QPA_PLATFORM" ]; then \
	  export QT_QPA_PLATFORM=offscreen; fi; \
	$(VPY) examples/demo.py demo-output

clean:
	rm -rf build $(VENV) demo-output
