# make run       - build the agent (Release) into build/ and start it, serving ./app
# make test      - build the tests with AddressSanitizer and UBSan and run them all
# make install   - install under PREFIX (default /usr/local); DESTDIR is honoured
# make uninstall - remove what the last `make install` put there
# make package   - build the Debian package quarvel-agent_<version>_<arch>.deb in build/
# make screenshot - take docs/console.png, the console after an exchange with the simulator
# make fuzz      - build the libFuzzer harnesses with clang and run each for FUZZ_SECONDS
# make soak      - long keep-alive and connection-per-request run, memory and descriptors
# Each installs the Debian packages it needs first (scripts/install-deps.sh, fuzz/run.sh).

JOBS ?= $(shell nproc)
PREFIX ?= /usr/local
FUZZ_SECONDS ?= 60

.PHONY: all build run test deps deps-build deps-package install uninstall package clean bench screenshot fuzz soak

all: build

build:
	cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=$(PREFIX)
	cmake --build build -j $(JOBS)

run: deps-build
	$(MAKE) build
	./build/quarvel-agent

deps:
	./scripts/install-deps.sh

deps-build:
	./scripts/install-deps.sh build

deps-package:
	./scripts/install-deps.sh package

test: deps
	cmake -S . -B build-test -DCMAKE_BUILD_TYPE=Debug -DQUARVEL_TESTS=ON -DQUARVEL_SANITIZE=ON
	cmake --build build-test -j $(JOBS)
	cd build-test && ctest --output-on-failure -j $(JOBS)

install: build
	DESTDIR="$(DESTDIR)" cmake --install build

uninstall:
	DESTDIR="$(DESTDIR)" ./packaging/uninstall.sh build/install_manifest.txt

package: deps-package
	$(MAKE) build
	cd build && cpack -G DEB

# The agent binds 8886, so it and the browser run in a private network namespace.
screenshot: build deps
	unshare -n sh -c 'ip link set lo up && QUARVEL_BINARY_DIR=$(CURDIR)/build exec node scripts/screenshot.js docs/console.png'

bench: build
	./bench/engine.sh

fuzz:
	FUZZ_SECONDS=$(FUZZ_SECONDS) JOBS=$(JOBS) ./fuzz/run.sh

soak: build
	./bench/soak.py

clean:
	rm -rf build build-test build-fuzz
