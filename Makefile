# The two commands: `make run` and `make test`. Both install what is missing first.
JOBS ?= $(shell nproc)

.PHONY: run test deps build-release build-debug bench fuzz clean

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

test: build-debug
	ctest --preset debug -j $(JOBS)
	./scripts/run-fuzz

bench: deps
	cmake --preset bench
	cmake --build --preset bench -j $(JOBS)
	cd frontend && npx vitest bench --run --config ../bench/page/vitest.config.mjs

clean:
	rm -rf build
