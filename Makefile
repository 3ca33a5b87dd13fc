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

# Benchmarks (bench/README.md): `make bench` builds Release and runs every bench script (about eight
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

# Reliability runs, in two build trees of their own.
#   make test-asan       every test under AddressSanitizer + UndefinedBehaviorSanitizer, built with
#                        Clang 19 and libc++ 19 (the standard library of the macOS toolchain) in
#                        the portable configuration (ORVANTEL_PORTABLE=ON: the paths a Mac takes);
#                        every file with the Linux-only names poisoned (the first Mac compile
#                        check)
#   make fuzz            the fuzz targets of that tree, each run for FUZZ_SECONDS
#   make compile-checks  the Mac compile checks over that tree (scripts/compile-checks/run)
#   make test-tsan       the concurrency tests under ThreadSanitizer (GCC), only their files built
ASAN_DIR     ?= $(BUILD_DIR)/asan
TSAN_DIR     ?= $(BUILD_DIR)/tsan
FUZZ_SECONDS ?= 60
CLANG        ?= clang-19
CLANGXX      ?= clang++-19
SANITIZER_SUPPRESSIONS := $(CURDIR)/tests/support
# The leak suppressions match function names, so reports must be symbolized: Clang 19's runtime
# does not find Debian's llvm-symbolizer by itself.
SYMBOLIZER   ?= $(shell command -v llvm-symbolizer-19 || command -v llvm-symbolizer)
# Any report fails the test that caused it; a leak at exit fails it too.
SANITIZER_ENV := \
	ASAN_SYMBOLIZER_PATH=$(SYMBOLIZER) \
	ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:strict_string_checks=1:check_initialization_order=1 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	LSAN_OPTIONS=suppressions=$(SANITIZER_SUPPRESSIONS)/reliability_lsan.supp:print_suppressions=0 \
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(SANITIZER_SUPPRESSIONS)/reliability_tsan.supp
# The tests that exercise threads: run registry and state, broadcast channel and run streams,
# the event streams, admission, the blocking pool, and the settings and token writers with
# the API that drives them. Only their files are compiled in that tree (ORVANTEL_TEST_FILES).
TSAN_TESTS   ?= ^(AppState|RunRegistry|Broadcast|RunStream|RunsEvents|RunsEventsThreaded|RunsStreamEvents|RunsApi|BlockingPool|LargeBuffers|GuardSender|PairingToken|SettingsFile|Store|TokenFiles|AtomicFile|GatewayTest|PairTest|CallbackTest|ExchangeTest)\.
TSAN_TEST_FILES ?= unit/state/app_state_test.cpp;unit/state/run_registry_test.cpp;unit/state/broadcast_test.cpp;unit/state/run_stream_test.cpp;unit/routes/runs_test.cpp;unit/routes/admission_test.cpp;unit/util/blocking_pool_test.cpp;unit/util/large_buffer_test.cpp;unit/util/atomic_file_test.cpp;unit/settings/store_test.cpp;unit/settings/config_test.cpp;unit/settings/auth_test.cpp;unit/cloud/pairing_test.cpp;integration/runs_events_test.cpp;integration/runs_api_test.cpp;integration/blocking_test.cpp;integration/guard_sender_test.cpp;integration/gateway_settings_test.cpp;integration/pairing_pair_test.cpp;integration/pairing_callback_test.cpp

.PHONY: test-asan asan-build asan-deps test-tsan fuzz compile-checks

# Clang 19, its sanitizer and fuzzer runtimes, libc++ 19 and GoogleTest's sources are needed only
# here, so `deps` does not install them.
asan-deps:
	@if [ "$$(uname -s)" = Linux ]; then \
	  missing=""; \
	  for p in clang-19 libclang-rt-19-dev libc++-19-dev libc++abi-19-dev googletest; do \
	    dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	  done; \
	  if [ -n "$$missing" ]; then \
	    echo "Installing:$$missing"; \
	    sudo=""; [ "$$(id -u)" -eq 0 ] || sudo="sudo"; \
	    $$sudo apt-get update -qq && \
	    DEBIAN_FRONTEND=noninteractive $$sudo apt-get install -y -qq --no-install-recommends $$missing; \
	  fi; \
	fi

# -O1 as the sanitizers advise: the tests run about twice as fast as at -O0. The fuzz targets are
# built in this tree too (fuzz/CMakeLists.txt), so the core library is compiled once for both.
asan-build: deps asan-deps
	cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
		-DCMAKE_C_COMPILER=$(CLANG) -DCMAKE_CXX_COMPILER=$(CLANGXX) \
		-DORVANTEL_LIBCXX=ON -DORVANTEL_PORTABLE=ON -DORVANTEL_POISON_LINUX_ONLY=ON -DORVANTEL_WERROR=ON \
		-DORVANTEL_SANITIZE=address,undefined -DORVANTEL_FUZZ=ON \
		-DCMAKE_C_FLAGS="-O1 -fno-sanitize-recover=all" \
		-DCMAKE_CXX_FLAGS="-O1 -fno-sanitize-recover=all -D_LIBCPP_REMOVE_TRANSITIVE_INCLUDES" \
		$(CMAKE_FLAGS)
	cmake --build $(ASAN_DIR) -j $(JOBS)

test-asan: asan-build
	cd $(ASAN_DIR) && $(SANITIZER_ENV) ctest --output-on-failure -j $(JOBS) --timeout 600

# The fuzz targets of the sanitizer tree, each run for FUZZ_SECONDS.
fuzz: asan-build
	ASAN_SYMBOLIZER_PATH=$(SYMBOLIZER) fuzz/run-all $(ASAN_DIR)/fuzz $(FUZZ_SECONDS)

compile-checks: asan-build
	scripts/compile-checks/run $(ASAN_DIR) $(JOBS)

test-tsan: deps
	cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVANTEL_SANITIZE=thread \
		-DCMAKE_C_FLAGS=-O1 -DCMAKE_CXX_FLAGS=-O1 -DORVANTEL_TEST_FILES="$(TSAN_TEST_FILES)" $(CMAKE_FLAGS)
	cmake --build $(TSAN_DIR) -j $(JOBS) --target selected_tests
	cd $(TSAN_DIR) && $(SANITIZER_ENV) ctest --output-on-failure -j $(JOBS) --timeout 600 \
		-R '$(TSAN_TESTS)'
