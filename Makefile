# Two set-up targets for a fresh Debian 12 machine:
#   make run   install, configure, build, run skarn on the bundled default profile
#   make test  install, configure, build, run every test
#   make fuzz  build the libFuzzer programs with clang, run each a few seconds
BUILD_DIR ?= build
BUILD_TYPE ?= Release
JOBS ?= $(shell nproc)
PROFILE ?= profiles/default.yaml

.PHONY: run test fuzz deps deps-test configure build clean

run: deps build
	@mkdir -p $(BUILD_DIR)/runtime
	@echo "skarn on $(PROFILE): HTTP and SOCKS5 proxy on 127.0.0.1:7890 (Ctrl-C stops it)"
	$(BUILD_DIR)/skarn-cli/skarn run -f $(PROFILE) -d $(BUILD_DIR)/runtime

test: deps-test build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

fuzz: deps
	JOBS=$(JOBS) ./scripts/fuzz-smoke.sh $(BUILD_DIR)-fuzz

deps:
	./scripts/install-deps.sh

deps-test:
	./scripts/install-deps.sh --with-test-peers

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)

configure: $(BUILD_DIR)/build.ninja

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

clean:
	rm -rf $(BUILD_DIR)
