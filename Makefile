# make run   — install what the demo needs, build the service, run the demo (local stand-ins, fresh keys)
# make test  — install what is missing, build, run every test
# make deb   — build the Debian package into $(BUILD)/
# make lighthouse — accessibility, best-practice and SEO scores of the pages
# make lockcheck — compile everything with Clang, which checks the lock rules
# make screenshots — the pages, light and dark, phone and desktop, into screenshots/
# SANITIZE=1 builds with AddressSanitizer and UndefinedBehaviorSanitizer.

BUILD ?= build
JOBS ?= $(shell nproc)
SANITIZE ?= 0
CMAKE_FLAGS = -DSUNUP_SANITIZE=$(if $(filter 1 ON on yes,$(SANITIZE)),ON,OFF) $(if $(WERROR),-DSUNUP_WERROR=$(WERROR)) \
  $(if $(POSTGRES),-DSUNUP_POSTGRES=$(POSTGRES))
# The project's own checks treat warnings as errors, and test both stores;
# a plain build does not insist on either.
test unit browser replicas: WERROR = ON
test unit browser replicas deb: POSTGRES = ON

.PHONY: deps deps-demo configure build service test unit browser replicas ops lockcheck deb lighthouse screenshots run demo bench clean

CONFIGURE = cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null

deps:
	scripts/install-deps.sh

# Only what the demo needs: no browser, no test packages.
deps-demo:
	scripts/install-deps.sh --demo

configure: deps
	$(CONFIGURE)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Only the executable: what the demo needs.
service: deps-demo
	$(CONFIGURE)
	cmake --build $(BUILD) -j $(JOBS) --target sunup

unit: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

browser: build
	SUNUP_BUILD=$(abspath $(BUILD)) node --test --test-timeout=60000 --test-concurrency=2 tests/browser/ tests/scripts/

# Three replicas of the service on one PostgreSQL server, through faults
# (a replica killed, stopped or cut off from the database; the database
# restarted). The partition test needs root for its network namespaces.
# Each file runs three replicas: two files at once only where cores allow.
REPLICA_FILES_AT_ONCE ?= $(if $(filter 1 2 3,$(JOBS)),1,2)
replicas: build
	SUNUP_BINARY=$(abspath $(BUILD))/sunup node --test --test-timeout=240000 --test-concurrency=$(REPLICA_FILES_AT_ONCE) tests/replicas/

# The package tools come with the full set.
deb: deps service
	cd $(BUILD) && cpack -G DEB

# The package, the unit and the reverse proxies of contrib/.
ops: deb
	SUNUP_BINARY=$(abspath $(BUILD))/sunup SUNUP_BUILD=$(abspath $(BUILD)) \
	  node --test --test-timeout=180000 --test-concurrency=2 tests/ops/

# Clang's thread-safety analysis over every target, warnings as errors, in a
# build folder of its own. Compile only: its tests would repeat the GCC
# build's, and SANITIZE changes nothing it checks.
CLANG_BUILD ?= build-clang
CLANG ?= clang++-19
lockcheck: deps
	cmake -S . -B $(CLANG_BUILD) -DCMAKE_CXX_COMPILER=$(CLANG) -DSUNUP_WERROR=ON -DSUNUP_POSTGRES=ON >/dev/null
	cmake --build $(CLANG_BUILD) -j $(JOBS) --target sunup sunup_tests sunup_fanout_bench sunup_removal_bench

test: unit browser replicas ops lockcheck

# Lighthouse scores of /, /london, /instructions and the not-found page, phone and desktop; about a minute, so not in test.
lighthouse: service
	node tests/lighthouse/audit.mjs

# The browser comes with the full set.
screenshots: deps service
	node scripts/screenshots.js

run demo: service
	SUNUP_BINARY=$(abspath $(BUILD))/sunup scripts/demo.sh

bench: build
	bench/run.sh

clean:
	rm -rf $(BUILD)
