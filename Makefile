# Two set-up targets for a fresh Debian 12 machine:
#   make run   install, configure, build the engine's command skarn (Release; the
#              bundled profile needs nothing else), run it on that profile
#   make test  install, configure, build the sanitized tree (build-asan: clang,
#              AddressSanitizer + UndefinedBehaviorSanitizer, -O0, unity
#              batches, the engine's libraries shared), run every test in it
#              with leak checking
# and the other targets:
#   make fuzz  build the libFuzzer programs (make test's tree), run each a few seconds
#   make test-build, make fuzz-build  the same trees built, not run
#   make app   install, configure, build and start the desktop app (corvane)
#   make deb   install, configure, build the Debian package of the app, its
#              providers and the engine (build/package/corvane_VERSION_ARCH.deb)
#   make deb-installed-test  (root) both providers from that package, unpacked,
#              with its postinst's file capabilities, as an ordinary user in
#              network namespaces (packaging/installed_providers_test.sh)
#   make test-release  every test in the Release tree (build)
#   make test-tsan  the tests of the threaded paths under ThreadSanitizer (build-tsan)
# and, by hand only (it takes long and loads every core; CI does not run it):
#   make test-stress  make test's suite three times in a row at twice the cores,
#                     one busy loop per core beside it; fails on any failure
#                     (STRESS_TESTS=regex narrows it; scripts/stress-test.sh)
# The sanitizer trees are the presets of CMakePresets.json (no benchmarks;
# asan with clang, which compiles the tree's units in two thirds of g++'s
# time, at -O0: optimising is most of a sanitized unit's time, and the
# suite's programs wait on sockets and peers far more than they compute;
# tsan with g++ at -O1; asan precompiles the headers most units include (one
# copy per kind of unit, about a tenth of its compile time) and links the
# engine's libraries as shared objects and
# compresses its debug sections: statically linked, each of its two hundred
# test programs was close to 1 GB and the tree outgrew a CI machine's disk).
BUILD_DIR ?= build
# `make test`'s tree. One build serves CI: the whole suite runs under the
# sanitizers, and only the programs a user runs (make run, app, deb) and the
# benchmarks build Release, in BUILD_DIR.
ASAN_BUILD_DIR ?= build-asan
BUILD_TYPE ?= Release
JOBS ?= $(shell nproc)
PROFILE ?= profiles/default.yaml
# Unity batches: a one-shot build (a fresh machine, CI) compiles each target
# as a few large units; UNITY=OFF for one unit per file.
UNITY ?= ON
# The benchmark programs are never run by ctest: `make test` does not build
# them (BENCHMARKS=ON, or -DSKARN_BUILD_BENCHMARKS=ON, adds them).
BENCHMARKS ?= OFF

.PHONY: run test test-build fuzz fuzz-build app deb deb-installed-test deps deps-test configure build clean test-asan test-release test-tsan test-stress

# The tests that run code on several threads: the blocking pool, cancellation
# tokens and channels, the control queue, tracking from other threads, the
# host's start/stop and packet-flow threads, the HTTP client on two threads,
# DNS races started from a thread pool, the host's connection loops reaching
# the outbounds that share one connection or device, the flow engine on its
# multi-threaded runtime with the host's worker threads calling in, the
# control calls from host threads, the providers' relay and packet threads
# and the channel server's.
TSAN_TESTS = skarn_runtime_test skarn_control_test skarn_tracking_test skarn_engine_test \
  skarn_ffi_test skarn_packet_flow_test skarn_http_test skarn_run_command_test skarn_dns_selection_test \
  skarn_inbound_listener_test skarn_hysteria2_test skarn_tuic_test skarn_shadowquic_test skarn_proxy_ssh_test \
  skarn_proxy_wireguard_test skarn_flow_ffi_test skarn_packet_control_test transparent_proxy_unit_test \
  packet_tunnel_provider_test packet_tunnel_unit_test kit_channel_test skarn_proxy_tun_test skarn_netstack_test
SANITIZER_ENV = ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=0 \
  UBSAN_OPTIONS=print_stacktrace=1 LSAN_OPTIONS=suppressions=$(CURDIR)/fuzz/lsan.supp \
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
empty :=
space := $(empty) $(empty)

# Only the program it runs: the Release tree's other programs and its test
# programs are for make test-release, make app and make deb.
run: deps configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target skarn
	@mkdir -p $(BUILD_DIR)/runtime
	@echo "skarn on $(PROFILE): HTTP and SOCKS5 proxy on 127.0.0.1:7890 (Ctrl-C stops it)"
	$(BUILD_DIR)/skarn-cli/skarn run -f $(PROFILE) -d $(BUILD_DIR)/runtime

# The desktop app with its providers from the build tree.
app: deps configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target corvane corvane-packet-tunnel corvane-transparent-proxy
	@mkdir -p $(BUILD_DIR)/providers
	ln -sf ../packet-tunnel/corvane-packet-tunnel ../transparent-proxy/corvane-transparent-proxy $(BUILD_DIR)/providers/
	CORVANE_PROVIDER_DIR=$(CURDIR)/$(BUILD_DIR)/providers $(BUILD_DIR)/desktop/app/corvane/corvane

# One package (CPack DEB, Depends read from the programs' libraries); only
# what it installs is built.
deb: deps configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target skarn_install_payload
	rm -f $(BUILD_DIR)/package/*.deb
	cd $(BUILD_DIR) && cpack -G DEB
	sh packaging/deb_package_test.sh $(BUILD_DIR) \
	  "$$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' $(BUILD_DIR)/CMakeCache.txt)" $(BUILD_DIR)/package/corvane_*.deb

# The package's providers as a user's machine runs them (root; it unpacks
# the package, it does not install it).
deb-installed-test: deb
	cmake --build $(BUILD_DIR) -j $(JOBS) --target corvane-packet-tunnel-ctl
	sh packaging/installed_providers_test.sh $(BUILD_DIR)/package/corvane_*.deb \
	  $(BUILD_DIR)/packet-tunnel/corvane-packet-tunnel-ctl

# The whole suite under AddressSanitizer (leak checking on, the project's
# suppressions) and UndefinedBehaviorSanitizer: CI's check, and the README's.
test: test-build
	cd $(ASAN_BUILD_DIR) && $(SANITIZER_ENV) ctest --output-on-failure -j $(JOBS)

# make test's tree built, not run (CI times the build and the suite apart).
test-build: deps-test
	cmake --preset asan -B $(ASAN_BUILD_DIR)
	cmake --build $(ASAN_BUILD_DIR) -j $(JOBS)

# The former name of `make test`.
test-asan: test

test-release: deps-test build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

# The libFuzzer programs of make test's tree, each run a few seconds
# (FUZZ_OPT=-O1 builds and runs them in a fuzz tree of their own).
fuzz: deps
	JOBS=$(JOBS) ./scripts/fuzz-smoke.sh

# make fuzz's programs built, not run.
fuzz-build: deps
	JOBS=$(JOBS) FUZZ_BUILD_ONLY=1 ./scripts/fuzz-smoke.sh

deps:
	./scripts/install-deps.sh

deps-test:
	./scripts/install-deps.sh --with-test-peers

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DSKARN_UNITY=$(UNITY) \
	  -DSKARN_BUILD_BENCHMARKS=$(BENCHMARKS)

configure: $(BUILD_DIR)/build.ninja

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test-tsan: deps-test
	cmake --preset tsan
	cmake --build build-tsan -j $(JOBS) --target $(TSAN_TESTS)
	cd build-tsan && $(SANITIZER_ENV) ctest --output-on-failure -j $(JOBS) -R '^($(subst $(space),|,$(TSAN_TESTS)))$$'

# In `make test`'s tree, under its sanitizers: the suite CI runs.
test-stress: test-build
	$(SANITIZER_ENV) ./scripts/stress-test.sh $(ASAN_BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR) $(ASAN_BUILD_DIR) build-tsan $(BUILD_DIR)-fuzz
