# Karvo top-level build.  The real build is CMake with Ninja in two trees:
#   build/host  the simulator, host tools and host tests (native x86-64)
#   build/mips  the kernel, bare test images and user programs (mipsel, clang + ld.lld)
# `make run` boots the kernel on the simulated board; `make check` runs every test.

BUILD      ?= build
HOSTDIR    := $(BUILD)/host
MIPSDIR    := $(BUILD)/mips
CMAKE      ?= cmake
GEN        := -G Ninja
JOBS       ?= $(shell nproc)
# The board's own boot flags: the early console on ttyS0 from the first line,
# then the serial console.  APPEND=... replaces them.
APPEND     ?= earlycon=uart,mmio32,0x10406800 console=ttyS0,115200
SIM_ARGS   ?=
# Heavier suites (long random runs, real third-party programs) are opt-in.
HEAVY      ?= 0
# The test build plants this host tree into the initial root instead of the
# project's fixture (tests/fixture): `make run-test FIXTURE=DIR`.
FIXTURE    ?=

.PHONY: all setup configure build run run-test check bench clean kernel host

all: build

setup:
	@./scripts/setup-host

# Configure every time: cheap, and it picks up directories added since the last run.
.PHONY: $(HOSTDIR)/build.ninja $(MIPSDIR)/build.ninja
$(HOSTDIR)/build.ninja: | setup
	@$(CMAKE) $(GEN) -S . -B $(HOSTDIR) --log-level=WARNING -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DKARVO_MIPS_BUILD_DIR=$(abspath $(MIPSDIR)) -DKARVO_HEAVY=$(HEAVY)

$(MIPSDIR)/build.ninja: | setup
	@$(CMAKE) $(GEN) -S . -B $(MIPSDIR) --log-level=WARNING -DCMAKE_BUILD_TYPE=Release \
		-DCMAKE_TOOLCHAIN_FILE=$(abspath cmake/mipsel-toolchain.cmake) -DKARVO_CROSS=ON \
		-DKARVO_FIXTURE=$(if $(FIXTURE),$(abspath $(FIXTURE)),)

configure: $(HOSTDIR)/build.ninja $(MIPSDIR)/build.ninja

kernel: $(MIPSDIR)/build.ninja
	$(CMAKE) --build $(MIPSDIR) -j $(JOBS)

host: $(HOSTDIR)/build.ninja
	$(CMAKE) --build $(HOSTDIR) -j $(JOBS)

build: kernel host

run: build
	@$(HOSTDIR)/sim/karvo-sim -kernel $(MIPSDIR)/karvo.elf -append "$(APPEND)" $(SIM_ARGS)

# The test build with its planted tree; for example
#   make run-test APPEND="console=ttyS0 rdinit=/bin/sh"
run-test: build
	@$(HOSTDIR)/sim/karvo-sim -kernel $(MIPSDIR)/karvo-test.elf -append "$(APPEND)" $(SIM_ARGS)

check: build
	@cd $(HOSTDIR) && ctest -j $(JOBS) --timeout 900 --output-on-failure $(if $(filter 1,$(HEAVY)),,-LE heavy)

bench: build
	@$(CMAKE) --build $(HOSTDIR) --target bench

clean:
	rm -rf $(BUILD)
