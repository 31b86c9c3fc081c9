# Quick start: `make run` starts a studio at http://127.0.0.1:8723/, `make test` runs every test.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# The fuzz targets: clang's fuzzing engine with address and undefined-behaviour sanitizers, in a
# build folder of their own.
FUZZ_BUILD_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60

.PHONY: deps configure build test run bench clean fuzz-build fuzz fuzz-list

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS) > /dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600

run: build
	@scripts/run-studio $(BUILD_DIR)/studio/voruduv-studio

fuzz-build: deps
	@cmake -S . -B $(FUZZ_BUILD_DIR) -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 \
	  -DOSTRELLE_FUZZ=ON -DOSTRELLE_WERROR=OFF $(CMAKE_FLAGS) > /dev/null
	@cmake --build $(FUZZ_BUILD_DIR) -j $(JOBS) --target fuzz_targets

fuzz: fuzz-build
	@fuzz/run $(FUZZ_BUILD_DIR) $(FUZZ_SECONDS)

fuzz-list:
	@cat $(FUZZ_BUILD_DIR)/fuzz/targets.list 2>/dev/null || \
	  { echo "no fuzz targets built: run make fuzz-build" >&2; exit 1; }

clean:
	rm -rf $(BUILD_DIR) $(FUZZ_BUILD_DIR)
