// libFuzzer: the salvage target (tests/fuzz/entries.h); an oracle that fails stops the run.
#include <cstdio>
#include <cstdlib>

#include "tests/fuzz/entries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string why = fuzz_salvage_one(data, size);
    if (!why.empty()) {
        std::fprintf(stderr, "oracle: %s\n", why.c_str());
        std::abort();
    }
    return 0;
}
