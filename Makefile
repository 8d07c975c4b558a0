# The README's commands. Every target installs what it is missing first, so each works
# from a fresh clone on a Debian machine.
SHELL := /bin/bash
PYTHON ?= python3
VENV := .venv
VENV_NP1 := .venv-np1
PY := $(VENV)/bin/python
PY_NP1 := $(VENV_NP1)/bin/python
DEB_PACKAGES := pkg-config libfftw3-dev libsoxr-dev libavformat-dev libavcodec-dev libavutil-dev libswresample-dev ffmpeg sox espeak-ng
PYTEST_ARGS ?=

.PHONY: all setup system-packages wheel corpus-extra demo test test-np1 bench bench-quick sanitize clean

all: test

system-packages:
	@missing=$$(for p in $(DEB_PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "installing Debian packages:" $$missing; \
	  SUDO=$$( [ $$(id -u) -eq 0 ] || echo sudo ); \
	  $$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq $$missing >/dev/null; \
	fi

$(VENV)/.ready: pyproject.toml
	$(PYTHON) -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q "numpy>=2" pytest "scikit-build-core>=0.10" cmake ninja
	touch $@

$(VENV_NP1)/.ready: pyproject.toml
	$(PYTHON) -m venv $(VENV_NP1)
	$(PY_NP1) -m pip install -q --upgrade pip
	$(PY_NP1) -m pip install -q "numpy==1.26.*" pytest
	touch $@

# One wheel, built against the NumPy 2 headers, serves NumPy 1.23+ and 2.x alike.
wheel: system-packages $(VENV)/.ready
	rm -rf dist
	$(PY) -m pip wheel -q --no-build-isolation --no-deps -w dist .
	$(PY) -m pip install -q --force-reinstall --no-deps dist/dazeruzaz-*.whl

setup: wheel

# The corpus extra (Dask, Zarr, tqdm) as pyproject.toml lists it.
corpus-extra: wheel
	$(PY) -m pip install -q "$$(ls dist/dazeruzaz-*.whl)[corpus]"

demo: setup corpus-extra
	$(PY) -m dazeruzaz demo $(ARGS)

test: setup corpus-extra $(VENV_NP1)/.ready
	$(PY_NP1) -m pip install -q --force-reinstall --no-deps dist/dazeruzaz-*.whl
	$(PY_NP1) -m pip install -q "numpy==1.26.*" "$$(ls dist/dazeruzaz-*.whl)[corpus]"
	cd tests && ../$(PY) -m pytest -q $(PYTEST_ARGS)
	@echo "--- again with NumPy 1.26 ---"
	cd tests && ../$(PY_NP1) -m pytest -q $(PYTEST_ARGS)

sanitize: system-packages $(VENV)/.ready
	rm -rf build/sanitize
	$(VENV)/bin/cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDZ_SANITIZE=ON \
	  -DPython_EXECUTABLE=$(abspath $(PY))
	$(VENV)/bin/cmake --build build/sanitize
	rm -rf build/sanitize-pkg && mkdir -p build/sanitize-pkg && cp -r src/dazeruzaz build/sanitize-pkg/ \
	  && cp build/sanitize/rs*.so build/sanitize-pkg/dazeruzaz/
	cd tests && ASAN_OPTIONS=detect_leaks=0 LD_PRELOAD="$$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libubsan.so)" \
	  PYTHONPATH=$(abspath build/sanitize-pkg) ../$(PY) -m pytest -q -p no:cacheprovider $(PYTEST_ARGS)

# librosa is a peer of the full run only (its first import compiles for tens of seconds).
BENCH_PEERS := scipy soundfile soxr av threadpoolctl

# Some machines set OPENBLAS_CORETYPE/OPENBLAS_L2_SIZE to work around old OpenBLAS faults; they
# slow a current NumPy, so the timed run drops both. The quick run (a CI smoke test) keeps the
# environment as it is.
bench: setup corpus-extra
	$(PY) -m pip install -q $(BENCH_PEERS) librosa
	env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE $(PY) -m bench $(ARGS)

bench-quick: setup corpus-extra
	$(PY) -m pip install -q $(BENCH_PEERS)
	$(PY) -m bench --quick $(ARGS)

clean:
	rm -rf build dist $(VENV) $(VENV_NP1)
