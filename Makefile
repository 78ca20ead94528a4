# Front door: `make run` builds and runs vosket on the default drive, `make test` builds
# and passes every test (installing what is missing when run as root).
PREFIX ?= /usr/local
BUILD ?= build
ARGS ?= l readme

.PHONY: all build run test install bench clean

all: build

build:
	@scripts/deps.sh build
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVOSKET_TESTS=OFF
	cmake --build $(BUILD) --target vosket

run:
	scripts/run.sh $(ARGS)

test:
	scripts/test.sh

install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

bench:
	bench/run.sh

clean:
	rm -rf $(BUILD) build-test build-asan
