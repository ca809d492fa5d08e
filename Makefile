# Front door: `make` builds, `make test` builds and runs every test, `make demo` repairs a
# damaged demo mail file set, `make bench` prints the speed figures.
BUILD      ?= build
SANBUILD   ?= build-san
BENCHBUILD ?= build-bench
JOBS       ?= $(shell nproc)

.PHONY: all test test-sanitize demo bench install clean

all: $(BUILD)/Makefile
	cmake --build $(BUILD) -j $(JOBS)

$(BUILD)/Makefile:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo

test: all
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-sanitize:
	cmake -S . -B $(SANBUILD) -DCMAKE_BUILD_TYPE=Debug -DPARCELON_SANITIZE=ON
	cmake --build $(SANBUILD) -j $(JOBS)
	cd $(SANBUILD) && ctest --output-on-failure -j $(JOBS)

demo: all
	./tools/make-demo.sh $(BUILD) demo
	cd demo && ../$(BUILD)/parcelon-repair

bench:
	cmake -S . -B $(BENCHBUILD) -DCMAKE_BUILD_TYPE=Release -DPARCELON_BENCH=ON -DPARCELON_TESTS=OFF
	cmake --build $(BENCHBUILD) -j $(JOBS)
	@for b in $(BENCHBUILD)/bench/*; do echo "== $$b"; $$b || exit 1; done

install: all
	cmake --install $(BUILD)

clean:
	rm -rf $(BUILD) $(SANBUILD) $(BENCHBUILD)
