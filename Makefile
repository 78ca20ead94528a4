# make builds vosket, make test builds and passes every test (installing missing
# packages when run as root), make deps installs what building and testing need.
# make install PREFIX=... installs it, make uninstall removes that install again.
# make release makes the packages in dist/. Nothing but make deps, make test and make
# release installs packages.
PREFIX ?= /usr/local
BUILD ?= build
ARGS ?= l readme

.PHONY: all build run test deps install uninstall release bench clean

all: build

build:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVOSKET_TESTS=OFF
	cmake --build $(BUILD) --target vosket

run: build
	$(BUILD)/vosket $(ARGS)

deps:
	scripts/deps.sh test

test:
	scripts/test.sh

install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

# Removes what the last make install put in place, and the folders it made.
uninstall:
	cmake -DMANIFEST=$(BUILD)/install_manifest.txt -P cmake/uninstall.cmake

release:
	scripts/release.sh

bench:
	bench/run.sh

clean:
	rm -rf $(BUILD) build-test build-asan build-nogtest build-release-deb build-release-win \
	  build-pkgtest dist
