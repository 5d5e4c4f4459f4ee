# The two commands that matter: `make run` and `make test`. See README.md.
JOBS ?= $(shell nproc)
BUILD ?= build
SAN_BUILD ?= build-san
GEN := -G Ninja

.PHONY: all deps configure build build-san test test-unit test-san bench run clean

all: build

deps:
	@bash scripts/install-deps.sh

configure:
	cmake -S . -B $(BUILD) $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps configure
	cmake --build $(BUILD) -j $(JOBS)

# AddressSanitizer + UndefinedBehaviorSanitizer over the unit tests.
build-san: deps
	cmake -S . -B $(SAN_BUILD) $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVANI_SANITIZE=address -DKORVANI_BUILD_BENCH=OFF
	cmake --build $(SAN_BUILD) -j $(JOBS)

test: build build-san
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(SAN_BUILD) --output-on-failure -j $(JOBS) -L unit

# Fast loop while developing: the plain build's unit tests only.
test-unit: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) -L unit

bench: build
	@bash scripts/run-benchmarks.sh $(BUILD)

run: build
	@bash scripts/run.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(SAN_BUILD)
