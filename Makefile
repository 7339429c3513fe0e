# The two set-up commands: `make run` and `make test`.
JOBS ?= $(shell nproc)
HOST ?= 127.0.0.1
PORT ?= 8000
# make run starts the account-service stand-in beside the server and the
# development sign-in flow against it (scripts/run-with-account-service.sh);
# RUN_ENV adds settings, e.g. RUN_ENV="APP_ENV=test DEV_AUTH_SHOW_VERIFICATION_CODE=1".
RUN_ENV ?=
ACCOUNT_PORT ?= 9300

.PHONY: all deps build release test frontend run bench clean

all: build

deps:
	@bash scripts/install-deps.sh

build/release/build.ninja:
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DSETTLEMENT_BUILD_TESTS=OFF

release: deps build/release/build.ninja frontend
	cmake --build build/release -j $(JOBS) --target settlement-server $(if $(wildcard /usr/include/webkitgtk-4.1),settlement-desktop,)
	cmake --build build/release -j $(JOBS) --target account-service

frontend:
	@bash scripts/build-frontend.sh

run: release
	$(RUN_ENV) BIN_DIR=build/release HOST=$(HOST) PORT=$(PORT) ACCOUNT_PORT=$(ACCOUNT_PORT) bash scripts/run-with-account-service.sh

build/test/build.ninja:
	cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSETTLEMENT_SANITIZE=ON -DSETTLEMENT_BUILD_BENCH=OFF -DCMAKE_CXX_FLAGS="-O1"

build: deps build/test/build.ninja
	cmake --build build/test -j $(JOBS)

test: deps build/test/build.ninja frontend
	cmake --build build/test -j $(JOBS)
	cd build/test && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		ctest --output-on-failure -j $(JOBS) --timeout 600
	@bash scripts/test-frontend.sh

bench: deps
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DSETTLEMENT_BUILD_TESTS=ON
	cmake --build build/bench -j $(JOBS)

clean:
	rm -rf build
