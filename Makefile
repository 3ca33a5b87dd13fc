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

# Benchmarks (bench/README.md): `make bench` builds Release and runs every bench script (about six
# minutes on 2 cores); `make bench-deps` installs their tools, wrk and nginx-light, when missing.
.PHONY: bench bench-deps

bench-deps:
	@missing=""; \
	command -v wrk >/dev/null || missing="$$missing wrk"; \
	command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || missing="$$missing nginx-light"; \
	if [ -n "$$missing" ] && [ "$$(uname -s)" != Linux ]; then \
	  echo "The bench reads /proc and runs on Linux only (missing:$$missing)" >&2; exit 1; \
	elif [ -n "$$missing" ]; then \
	  echo "Installing:$$missing"; \
	  sudo=""; [ "$$(id -u)" -eq 0 ] || sudo="sudo"; \
	  $$sudo apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive $$sudo apt-get install -y -qq --no-install-recommends $$missing; \
	fi

bench: release bench-deps
	bench/run-all.sh
