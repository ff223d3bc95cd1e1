# The two commands: `make run` and `make test`. Both install what is missing first.
JOBS ?= $(shell nproc)
# The loopback port of the demo's stand-in service (built into the demo tree's page).
DEMO_PORT ?= 38520

.PHONY: run test demo deps build-release build-debug bench fuzz clean

deps:
	./scripts/install-deps

build-release: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS)

build-debug: deps
	cmake --preset debug
	cmake --build --preset debug -j $(JOBS)

run: build-release
	./build/release/app/quimbrel

# The release window of build/demo against the fake back end with the demo world (README).
demo: deps
	JOBS=$(JOBS) DEMO_PORT=$(DEMO_PORT) ./scripts/demo

test: build-debug
	ctest --preset debug -j $(JOBS)
	./scripts/run-fuzz

bench: deps
	cmake --preset bench
	cmake --build --preset bench -j $(JOBS)
	cd frontend && npx vitest bench --run --config ../bench/page/vitest.config.mjs

clean:
	rm -rf build
