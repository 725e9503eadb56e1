# The commands the README gives. `make demo` and `make test` set up everything they need.
PY      ?= python3
VENV    := .venv
VPY     := $(VENV)/bin/python
BUILD   ?= build
JOBS    ?= $(shell nproc)
FUZZ_SECONDS ?= 20

.PHONY: setup build demo test test-cpp test-py fuzz examples bench clean

$(VENV)/.stamp: pyproject.toml scripts/install-deps
	scripts/install-deps
	test -x $(VPY) || $(PY) -m venv $(VENV)
	$(VPY) -m pip install -q --upgrade pip
	$(VPY) -m pip install -q "nanobind>=2.2" "scikit-build-core>=0.10" numpy tqdm pytest
	touch $@

setup: $(VENV)/.stamp

# Incremental native build; a .pth file lets the venv import the module and package in place.
build: setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	      -DPython_EXECUTABLE=$(abspath $(VPY)) > $(BUILD).configure.log 2>&1 || (cat $(BUILD).configure.log; false)
	cmake --build $(BUILD) -j $(JOBS)
	printf '%s\n%s\n' "$(abspath $(BUILD))" "$(abspath python)" \
	      > "$$($(VPY) -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')/morvel-dev.pth"

demo: build
	$(VPY) examples/quickstart.py

test-cpp: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# pytest exits 5 when it collects nothing; that is not a failure here.
test-py: build
	$(VPY) -m pytest -q tests/python; rc=$$?; if [ $$rc -eq 5 ]; then rc=0; fi; exit $$rc

fuzz: setup
	@if command -v clang++ >/dev/null; then \
	  cmake -S . -B $(BUILD)-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DMORVEL_BUILD_FUZZ=ON \
	        -DMORVEL_BUILD_TESTS=OFF -DPython_EXECUTABLE=$(abspath $(VPY)) > /dev/null && \
	  cmake --build $(BUILD)-fuzz -j $(JOBS) && scripts/run-fuzz $(BUILD)-fuzz $(FUZZ_SECONDS); \
	else echo "clang++ not found; fuzz targets skipped"; fi

# Every example script, each on the machine's own text (manual pages) or data it builds.
examples: build
	@set -e; for e in examples/*.py; do case $$e in */_*) continue;; esac; \
	  echo "== $$e"; $(VPY) $$e > $(BUILD)/example.log 2>&1 || { cat $(BUILD)/example.log; exit 1; }; \
	  tail -n 3 $(BUILD)/example.log; done

test: test-cpp test-py fuzz examples

bench: build
	cmake -S . -B $(BUILD)-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DMORVEL_BUILD_BENCH=ON \
	      -DMORVEL_BUILD_TESTS=OFF -DPython_EXECUTABLE=$(abspath $(VPY)) > /dev/null
	cmake --build $(BUILD)-bench -j $(JOBS)
	$(BUILD)-bench/bench_spectral exact && $(BUILD)-bench/bench_spectral projected
	$(BUILD)-bench/bench_dtm_steps
	$(VPY) -m pip install -q scikit-learn scipy gensim tomotopy bitermplus hdbscan leidenalg igraph networkx python-louvain \
		umap-learn openTSNE corextopic six
	for b in bench/bench_*.py; do MORVEL_BENCH_CTM=$(BUILD)-bench/bench_ctm_kernels $(VPY) $$b || exit 1; done

clean:
	rm -rf $(BUILD) $(BUILD)-fuzz $(BUILD)-bench $(BUILD).configure.log
