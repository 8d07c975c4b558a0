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
# The C++ test programs are built with the wheel, into this folder, and run by pytest.
NATIVE_TESTS := $(abspath build/native-tests)
# The wheel just built, with one of the package's extras: $(call wheel_with,test).
wheel_with = "$$(echo dist/dazeruzaz-*.whl)[$(1)]"

.PHONY: all setup system-packages wheel demo test test-np1 bench bench-quick sanitize fuzz-build fuzz clean

all: test

# Installs those of the Debian packages $(1) that are missing.
define install-missing
	@missing=$$(for p in $(1); do dpkg -s $$p >/dev/null 2>&1 || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "installing Debian packages:" $$missing; \
	  SUDO=$$( [ $$(id -u) -eq 0 ] || echo sudo ); \
	  $$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq $$missing >/dev/null; \
	fi
endef

system-packages:
	$(call install-missing,$(DEB_PACKAGES))

$(VENV)/.ready: pyproject.toml
	$(PYTHON) -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q "numpy>=2" "scikit-build-core>=0.10" cmake ninja
	touch $@

$(VENV_NP1)/.ready: pyproject.toml
	$(PYTHON) -m venv $(VENV_NP1)
	$(PY_NP1) -m pip install -q --upgrade pip
	$(PY_NP1) -m pip install -q "numpy==1.26.*"
	touch $@

# One wheel, built against the NumPy 2 headers, serves NumPy 1.23+ and 2.x alike.
wheel: system-packages $(VENV)/.ready
	rm -rf dist
	$(PY) -m pip wheel -q --no-build-isolation --no-deps -C cmake.define.DZ_NATIVE_TEST_DIR=$(NATIVE_TESTS) -w dist .
	$(PY) -m pip install -q --force-reinstall --no-deps dist/dazeruzaz-*.whl

setup: wheel

demo: setup
	$(PY) -m pip install -q $(call wheel_with,corpus)
	$(PY) -m dazeruzaz demo $(ARGS)

test: setup $(VENV_NP1)/.ready
	$(PY) -m pip install -q $(call wheel_with,test)
	$(PY_NP1) -m pip install -q --force-reinstall --no-deps dist/dazeruzaz-*.whl
	$(PY_NP1) -m pip install -q "numpy==1.26.*" $(call wheel_with,test)
	cd tests && DZ_NATIVE_TEST_DIR=$(NATIVE_TESTS) ../$(PY) -m pytest -q $(PYTEST_ARGS)
	cd tests && ../$(PY) -m mypy.stubtest dazeruzaz.rs --allowlist stubtest_allowlist.txt
	cd tests && ../$(PY) -m mypy --strict -m typed_example -m dazeruzaz.stream
	@echo "--- again with NumPy 1.26 ---"
	cd tests && DZ_NATIVE_TEST_DIR=$(NATIVE_TESTS) ../$(PY_NP1) -m pytest -q $(PYTEST_ARGS)

sanitize: setup
	$(PY) -m pip install -q $(call wheel_with,test)
	rm -rf build/sanitize
	$(VENV)/bin/cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDZ_SANITIZE=ON \
	  -DPython_EXECUTABLE=$(abspath $(PY)) -DDZ_NATIVE_TEST_DIR=$(abspath build/sanitize/native-tests)
	$(VENV)/bin/cmake --build build/sanitize
	rm -rf build/sanitize-pkg && mkdir -p build/sanitize-pkg && cp -r src/dazeruzaz build/sanitize-pkg/ \
	  && cp build/sanitize/rs*.so build/sanitize-pkg/dazeruzaz/
	cd tests && ASAN_OPTIONS=detect_leaks=0 LD_PRELOAD="$$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libubsan.so)" \
	  PYTHONPATH=$(abspath build/sanitize-pkg) DZ_NATIVE_TEST_DIR=$(abspath build/sanitize/native-tests) \
	  ../$(PY) -m pytest -q -p no:cacheprovider $(PYTEST_ARGS)

# Coverage-guided fuzzing of the core (fuzz/): libFuzzer harnesses built by clang 16 with
# libc++ 16, AddressSanitizer and UndefinedBehaviorSanitizer. Each harness starts from the
# generated seeds and its own growing corpus and runs FUZZ_SECONDS. A single allocation
# above 64 MB, 2 GB resident or 10 s on one input counts as a finding, as does a leak;
# findings are written to build/fuzz/findings/. The FFmpeg path, which the WAV and AIFF
# harnesses reach through the variants their readers leave to it, may allocate up to 512 MB
# at once: a few kilobytes of real content (a silent FLAC, Opus without sound) decode into
# tens of millions of samples, while FFmpeg's own buffers stay within the module's bound.
FUZZ_PACKAGES := clang-16 libc++-16-dev libc++abi-16-dev libfuzzer-16-dev libclang-rt-16-dev
FUZZ_HARNESSES ?= wav aiff sphere ffmpeg mode
FUZZ_SECONDS ?= 60
FUZZ_DIR := build/fuzz
FUZZ_FLAGS := -rss_limit_mb=2048 -timeout=10 -print_final_stats=1
# The core's own allocations report exhausted memory instead of aborting, as in the module.
FUZZ_ENV := ASAN_OPTIONS=allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1

fuzz-build: system-packages $(VENV)/.ready
	$(call install-missing,$(FUZZ_PACKAGES))
	$(VENV)/bin/cmake -S fuzz -B $(FUZZ_DIR) -G Ninja -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null
	$(VENV)/bin/cmake --build $(FUZZ_DIR)
	$(PY) fuzz/make_seeds.py $(FUZZ_DIR)/seeds

# The log of each run is kept in build/fuzz/logs/; its closing figures are shown.
fuzz: fuzz-build
	@mkdir -p $(FUZZ_DIR)/logs $(FUZZ_DIR)/findings
	@for h in $(FUZZ_HARNESSES); do \
	  mkdir -p $(FUZZ_DIR)/corpus/$$h; \
	  echo "--- fuzz_$$h, $(FUZZ_SECONDS) s"; \
	  malloc_limit=$$( case $$h in ffmpeg|wav|aiff) echo 512;; *) echo 64;; esac ); \
	  if $(FUZZ_ENV) $(FUZZ_DIR)/fuzz_$$h $(FUZZ_DIR)/corpus/$$h $(FUZZ_DIR)/seeds/$$h -max_total_time=$(FUZZ_SECONDS) \
	       -malloc_limit_mb=$$malloc_limit $(FUZZ_FLAGS) -artifact_prefix=$(FUZZ_DIR)/findings/$$h- >$(FUZZ_DIR)/logs/$$h.log 2>&1; then \
	    grep -E "INITED|DONE|stat::number_of_executed_units|stat::average_exec_per_sec" $(FUZZ_DIR)/logs/$$h.log; \
	  else \
	    tail -n 60 $(FUZZ_DIR)/logs/$$h.log; echo "fuzz_$$h found a fault (log: $(FUZZ_DIR)/logs/$$h.log)"; exit 1; \
	  fi; \
	done

# Some machines set OPENBLAS_CORETYPE/OPENBLAS_L2_SIZE to work around old OpenBLAS faults; they
# slow a current NumPy, so the timed run drops both. The quick run (a CI smoke test) keeps the
# environment as it is.
bench: setup
	$(PY) -m pip install -q $(call wheel_with,bench)
	env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE $(PY) -m bench $(ARGS)

bench-quick: setup
	$(PY) -m pip install -q $(call wheel_with,bench-quick)
	$(PY) -m bench --quick $(ARGS)

clean:
	rm -rf build dist $(VENV) $(VENV_NP1)
