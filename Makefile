# Everything goes through CMake; these targets are the short way in.
BUILD ?= build
CMAKE_FLAGS ?=
PREFIX ?= /usr/local
INSTALL_BUILD ?= build-install
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
FUZZ_SECONDS ?= 180
PROPERTY_FILES ?= 10000

.PHONY: all build demo test property valgrind lint bench fuzz install uninstall deb clean

all: build

build:
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

# The two tools alone, not the test suite.
demo:
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS) --target recdump recpack
	cd examples && KAPLO_SCHEMA=schema.txt $(abspath $(BUILD))/recdump example.guide

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The round-trip guard's property test on the full set of generated files,
# its shards side by side, and their figures added up.
property: build
	PROPERTY_FILES=$(PROPERTY_FILES) ctest --test-dir $(BUILD) -R RoundTripGuard.VerdictMatches -j $(JOBS) -V > $(BUILD)/property.log 2>&1 \
	  || { grep -E 'Failure|seed|property shard|tests passed|failed' $(BUILD)/property.log | head -100; exit 1; }
	awk '/property shard/ { tried += $$5; exact += $$8; off += $$(NF-1) } \
	  END { printf "property: %d files tried, %d exact round trips, %d disagreements\n", tried, exact, off }' $(BUILD)/property.log

# Every test again, with each run of the tools under valgrind's memory checker.
valgrind: build
	TOOL_WRAPPER="valgrind -q --error-exitcode=99" ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

lint: build
	clang-tidy -p $(BUILD) --quiet common/*.cpp recdump/*.cpp recpack/*.cpp

bench:
	cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DBUILD_BENCH=ON -DBUILD_TESTING=OFF
	cmake --build build-release -j $(JOBS)
	bench/run build-release

fuzz:
	FUZZ_SECONDS=$(FUZZ_SECONDS) fuzz/run

# An optimised build of its own, installed stripped; the tests' build keeps
# its debug information, and nothing but install writes this manifest.
install:
	cmake -S . -B $(INSTALL_BUILD) -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
	cmake --build $(INSTALL_BUILD) -j $(JOBS)
	cmake --install $(INSTALL_BUILD) --prefix $(PREFIX) --strip

# The manifest holds the paths without DESTDIR; give the same DESTDIR as to install.
uninstall:
	@test -f $(INSTALL_BUILD)/install_manifest.txt || { \
	  echo "make uninstall: no $(INSTALL_BUILD)/install_manifest.txt: nothing was installed from this tree (make install writes it)" >&2; \
	  exit 1; }
	sed 's|^|$(DESTDIR)|' $(INSTALL_BUILD)/install_manifest.txt | xargs -d '\n' rm -f --

deb:
	packaging/build-deb

clean:
	rm -rf build build-*
