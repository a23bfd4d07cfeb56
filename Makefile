# Two set-up targets for a fresh Debian 12 machine:
#   make run   install, configure, build, run skarn on the bundled default profile
#   make test  install, configure, build, run every test
BUILD_DIR ?= build
BUILD_TYPE ?= Release
JOBS ?= $(shell nproc)
PROFILE ?= profiles/default.yaml

.PHONY: run test deps deps-test configure build clean

run: deps build
	@echo "checking the bundled default profile $(PROFILE) (the engine does not run connections yet)"
	$(BUILD_DIR)/skarn-cli/skarn check -f $(PROFILE)

test: deps-test build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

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
