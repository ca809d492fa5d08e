# Front door: `make` builds, `make test` builds and runs every test, `make demo` repairs a
# damaged demo mail file set, `make bench` prints the speed figures, `make package` builds the
# Debian package, `make pictures` draws the screens in doc/ anew. Each first installs the
# Debian packages the build needs when any is missing (tools/deps.sh).
BUILD      ?= build
SANBUILD   ?= build-san
TSANBUILD  ?= build-tsan
CLANGBUILD ?= build-clang
RELBUILD   ?= build-release
BENCHBUILD ?= build-bench
FUZZBUILD  ?= build-fuzz
# Seconds each fuzz target runs in `make fuzz` (and in CI).
FUZZ_SECONDS ?= 60
JOBS       ?= $(shell nproc)
# Warnings are errors in the developers' builds; a plain `cmake` build leaves them warnings.
WERROR     ?= ON
CMAKE_ARGS ?=
# `make install` puts the program (stripped) under PREFIX, staged below DESTDIR when that is set;
# `make uninstall` removes what it installed, as its list in $(BUILD)/install_manifest.txt says.
PREFIX     ?= /usr/local
DESTDIR    ?=

.PHONY: all deps test test-terminal test-sanitize test-tsan test-clang build-release fuzz fuzz-build demo bench install uninstall package pictures clean

all: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPARCELON_WERROR=$(WERROR) $(CMAKE_ARGS)
	cmake --build $(BUILD) -j $(JOBS)

deps:
	@./tools/deps.sh

test: all
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The tests that drive a real terminal through tmux, on their own.
test-terminal: all
	cd $(BUILD) && ctest --output-on-failure -L terminal

test-sanitize: deps
	cmake -S . -B $(SANBUILD) -DCMAKE_BUILD_TYPE=Debug -DPARCELON_SANITIZE=ON -DPARCELON_WERROR=$(WERROR) $(CMAKE_ARGS)
	cmake --build $(SANBUILD) -j $(JOBS)
	cd $(SANBUILD) && ctest --output-on-failure -j $(JOBS)

# The file library and the file layer under ThreadSanitizer, with the test of two library
# instances in two threads at once.
TSAN_SUITES = thread_tests|btree_tests|platform_tests
test-tsan: deps
	cmake -S . -B $(TSANBUILD) -DCMAKE_BUILD_TYPE=Debug -DPARCELON_TSAN=ON -DPARCELON_WERROR=$(WERROR) $(CMAKE_ARGS)
	cmake --build $(TSANBUILD) -j $(JOBS) --target thread_tests btree_tests platform_tests
	cd $(TSANBUILD) && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j $(JOBS) -L '$(TSAN_SUITES)'

test-clang: deps
	cmake -S . -B $(CLANGBUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
	    -DPARCELON_WERROR=$(WERROR) $(CMAKE_ARGS)
	cmake --build $(CLANGBUILD) -j $(JOBS)
	cd $(CLANGBUILD) && ctest --output-on-failure -j $(JOBS)

# Everything, tests included, in the Release build type with g++: its optimiser warns where the
# others do not, and the warnings are errors.
build-release: deps
	cmake -S . -B $(RELBUILD) -DCMAKE_BUILD_TYPE=Release -DPARCELON_WERROR=$(WERROR) $(CMAKE_ARGS)
	cmake --build $(RELBUILD) -j $(JOBS)

# The libFuzzer targets (check, repair, index calls, salvage) built with clang under ASan and UBSan,
# each run for FUZZ_SECONDS from the generated seeds and the regression corpus; an input that
# fails is saved into tests/fuzz/corpus/TARGET/, where the regression test (in `make test`)
# feeds it to the target from then on.
fuzz-build: deps
	cmake -S . -B $(FUZZBUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DPARCELON_FUZZ=ON \
	    -DPARCELON_WERROR=$(WERROR) $(CMAKE_ARGS)
	cmake --build $(FUZZBUILD) -j $(JOBS) --target fuzz_check fuzz_repair fuzz_navigate fuzz_salvage fuzz_seeds

fuzz: fuzz-build
	./tools/fuzz.sh $(FUZZBUILD) $(FUZZ_SECONDS)

demo: all
	./tools/make-demo.sh $(BUILD) demo
	./tools/run-demo.sh $(BUILD) demo

bench: deps
	cmake -S . -B $(BENCHBUILD) -DCMAKE_BUILD_TYPE=Release -DPARCELON_BENCH=ON -DPARCELON_TESTS=OFF \
	    -DPARCELON_WERROR=$(WERROR) $(CMAKE_ARGS)
	cmake --build $(BENCHBUILD) -j $(JOBS)
	@for b in $(BENCHBUILD)/bench/*; do [ -f "$$b" ] && [ -x "$$b" ] || continue; echo "== $$b"; $$b || exit 1; done

install: all
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)" --strip

# Each file the last install wrote (its list names them without DESTDIR, which is given again),
# then the folders of this program's own that are left empty; nothing else.
uninstall:
	@[ -f $(BUILD)/install_manifest.txt ] || { echo "uninstall: nothing installed from $(BUILD)"; exit 1; }
	@while IFS= read -r f || [ -n "$$f" ]; do \
	    f="$(DESTDIR)$$f"; \
	    if [ -e "$$f" ] || [ -L "$$f" ]; then rm -f -- "$$f" && echo "removed $$f"; fi; \
	done < $(BUILD)/install_manifest.txt
	@for d in "$(DESTDIR)$(PREFIX)/share/doc/parcelon-repair/doc" "$(DESTDIR)$(PREFIX)/share/doc/parcelon-repair"; do \
	    [ ! -d "$$d" ] || rmdir -- "$$d" 2>/dev/null || true; \
	done
	@rm -f $(BUILD)/install_manifest.txt

# parcelon-repair_<version>_<arch>.deb in $(BUILD)/, its dependencies found by dpkg-shlibdeps.
package: all
	cd $(BUILD) && cpack -G DEB
	@ls $(BUILD)/parcelon-repair_*.deb

# The pictures of the screens in doc/, drawn by the screen code itself (the README shows them).
pictures: all
	$(BUILD)/pictures doc

clean:
	rm -rf $(BUILD) $(SANBUILD) $(TSANBUILD) $(CLANGBUILD) $(RELBUILD) $(BENCHBUILD) $(FUZZBUILD)
