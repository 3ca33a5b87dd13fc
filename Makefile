# The two commands of the README: `make run` and `make test`. Both install missing packages first.
BUILD_DIR   ?= build
RELEASE_DIR ?= $(BUILD_DIR)/release
DEBUG_DIR   ?= $(BUILD_DIR)/debug
JOBS        ?= $(shell nproc 2>/dev/null || sysctl -n hw.ncpu 2>/dev/null || echo 2)
PREFIX      ?= /usr/local
CMAKE_FLAGS ?=

.PHONY: deps release debug run test install clean

deps:
	@scripts/install-deps

release: deps
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF $(CMAKE_FLAGS)
	cmake --build $(RELEASE_DIR) -j $(JOBS)

debug: deps
	cmake -S . -B $(DEBUG_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVANTEL_WERROR=ON $(CMAKE_FLAGS)
	cmake --build $(DEBUG_DIR) -j $(JOBS)

run: release
	$(RELEASE_DIR)/orvantel-helper

test: debug
	cd $(DEBUG_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 300

install: release
	cmake --install $(RELEASE_DIR) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD_DIR)
