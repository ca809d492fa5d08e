// Writes the generated seeds of every fuzz target into FOLDER/check, FOLDER/repair,
// FOLDER/navigate and FOLDER/salvage, for `make fuzz` to start from.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "tests/fuzz/entries.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_seeds FOLDER\n");
        return 2;
    }
    for (const char* target : {"check", "repair", "navigate", "salvage"}) {
        const std::filesystem::path dir = std::filesystem::path(argv[1]) / target;
        std::filesystem::create_directories(dir);
        int n = 0;
        for (const auto& seed : fuzz_seeds(target)) {
            std::ofstream f(dir / ("seed-" + std::to_string(++n)), std::ios::binary);
            f.write(reinterpret_cast<const char*>(seed.data()), static_cast<std::streamsize>(seed.size()));
        }
        std::printf("%s: %d seeds\n", target, n);
    }
    return 0;
}
