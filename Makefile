# make run  - build the agent (Release) into build/ and start it, serving ./app
# make test - build the tests with AddressSanitizer and UBSan and run them all

JOBS ?= $(shell nproc)

.PHONY: all build run test deps clean bench

all: build

build:
	cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
	cmake --build build -j $(JOBS)

run: build
	./build/quarvel-agent

deps:
	./scripts/install-deps.sh

test: deps
	cmake -S . -B build-test -DCMAKE_BUILD_TYPE=Debug -DQUARVEL_TESTS=ON -DQUARVEL_SANITIZE=ON
	cmake --build build-test -j $(JOBS)
	cd build-test && ctest --output-on-failure -j $(JOBS)

bench: build
	./bench/engine.sh

clean:
	rm -rf build build-test
