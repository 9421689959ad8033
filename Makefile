# Two commands: `make run` and `make test`. Both install what is missing first.
JOBS ?= $(shell nproc)
RELEASE_DIR := build/release
TEST_DIR := build/test
FUZZ_DIR := build/fuzz
FUZZ_SECONDS ?= 60
GENERATOR := -G Ninja

.PHONY: run test deps build build-test bench fuzz fuzz-build clean

deps:
	@bash scripts/install-deps

build: deps
	cmake -S . -B $(RELEASE_DIR) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEZIDO_TESTS=OFF
	cmake --build $(RELEASE_DIR) -j $(JOBS)

# Opens the window; on a machine without a display, serves the page and prints its address.
run: build
	@if [ -n "$$DISPLAY$$WAYLAND_DISPLAY" ]; then \
	  exec $(RELEASE_DIR)/host/zezido; \
	else \
	  echo "No display: serving the page instead (open the address below in a browser)."; \
	  exec $(RELEASE_DIR)/host/zezido --serve; \
	fi

# The test build runs under AddressSanitizer and UndefinedBehaviorSanitizer.
build-test: deps
	cmake -S . -B $(TEST_DIR) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEZIDO_SANITIZE=ON -DZEZIDO_BENCH=OFF
	cmake --build $(TEST_DIR) -j $(JOBS)

test: build-test
	cd $(TEST_DIR) && ctest -j $(JOBS) --output-on-failure --timeout 900

bench: deps
	cmake -S . -B $(RELEASE_DIR) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEZIDO_TESTS=OFF -DZEZIDO_BENCH=ON
	cmake --build $(RELEASE_DIR) -j $(JOBS)
	bash bench/run-all

# The libFuzzer harnesses (fuzz/), built with clang in their own folder; `make fuzz` runs each for
# FUZZ_SECONDS (the test build replays their seeds and regression inputs instead).
fuzz-build: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DZEZIDO_FUZZ=ON -DZEZIDO_TESTS=OFF -DZEZIDO_BENCH=OFF -DZEZIDO_WINDOW=OFF
	cmake --build $(FUZZ_DIR) --target fuzz_all -j $(JOBS)

fuzz: fuzz-build
	FUZZ_DIR=$(FUZZ_DIR) FUZZ_SECONDS=$(FUZZ_SECONDS) bash fuzz/run-fuzz

clean:
	rm -rf build
