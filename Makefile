# The two commands of the README:
#   make test   installs what is missing, builds and runs every test
#   make run    runs the sample plugin under the bundled host tool
PRESET ?= release
JOBS ?= $(shell nproc)

.PHONY: deps build test run asan tsan bench fuzz soak install package clean

deps:
	@scripts/install-deps

build: deps
	@cmake --preset $(PRESET) >/dev/null
	@cmake --build --preset $(PRESET) -j $(JOBS)

test: build
	@scripts/run-tests $(PRESET)

run: build
	@build/$(PRESET)/bin/plugin-host demo build/$(PRESET)/bin/quillet-datasource

asan:
	@$(MAKE) --no-print-directory test PRESET=asan-ubsan

tsan:
	@$(MAKE) --no-print-directory test PRESET=tsan

bench: build
	@for b in build/$(PRESET)/bin/bench_*; do echo "== $$b"; $$b; done

# The kit for plugin authors: libraries, headers, CMake package, pkg-config file and the tools.
# Builds only what it installs (target orvane_kit), not the tests, benchmarks and fuzz targets.
PREFIX ?= /usr/local
install: deps
	@cmake --preset $(PRESET) >/dev/null
	@cmake --build --preset $(PRESET) -j $(JOBS) --target orvane_kit
	@cmake --install build/$(PRESET) --prefix $(PREFIX) --component kit

# Two .deb files in build/<preset>/packages: the kit (orvane-plugin-kit-dev) and the sample plugin.
package: build
	@cd build/$(PRESET) && cpack -G DEB

# Every fuzz target for FUZZ_SECONDS (default 60) each under ASan+UBSan; fails on the first fault.
fuzz: deps
	@scripts/run-fuzz

# The sample plugin under 16 clients x 100,000 mixed calls; prints the resident-memory curve.
soak: build
	@scripts/run-soak $(PRESET)

clean:
	rm -rf build
