// Every input that ever made a fuzz target fail (tests/fuzz/corpus/TARGET/), and the generated
// seeds, through the targets' entries: each oracle must hold.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/fuzz/entries.h"

namespace {

namespace fs = std::filesystem;
using Entry = std::string (*)(const uint8_t*, size_t);

// The name is also the corpus folder, the argument of fuzz_seeds and the test's parameter, so all
// of them must agree.
struct Target {
    const char* name;
    Entry entry;
};

const Target kTargets[] = {
    {"check", fuzz_check_one},
    {"repair", fuzz_repair_one},
    {"navigate", fuzz_navigate_one},
    {"salvage", fuzz_salvage_one},
};

// Gives no bytes for a file that cannot be opened.
std::vector<uint8_t> read_all(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

const Target& target_named(const std::string& name) {
    for (const Target& t : kTargets)
        if (name == t.name) return t;
    // An unknown name falls back to the first target; the ASSERT_EQ in the test then stops it.
    return kTargets[0];
}

class FuzzRegression : public ::testing::TestWithParam<std::string> {};

TEST_P(FuzzRegression, EveryInputThatEverFailedAndEverySeedPasses) {
    const Target& t = target_named(GetParam());
    ASSERT_EQ(GetParam(), t.name);
    const fs::path dir = fs::path(PARCELON_SOURCE_DIR) / "tests" / "fuzz" / "corpus" / t.name;
    int fed = 0;
    std::error_code ec;
    // With the error_code form a missing corpus folder gives no entries instead of throwing.
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        // Skips folders and names that start with a dot.
        if (!e.is_regular_file() || e.path().filename().string().front() == '.') continue;
        const std::vector<uint8_t> input = read_all(e.path());
        EXPECT_EQ(t.entry(input.data(), input.size()), "") << e.path();
        ++fed;
    }
    const auto seeds = fuzz_seeds(t.name);
    // fuzz_seeds leaves out a set it could not generate, so a broken generator would otherwise
    // pass with nothing fed.
    EXPECT_GE(seeds.size(), 4u);
    for (const auto& seed : seeds) {
        EXPECT_EQ(t.entry(seed.data(), seed.size()), "");
        ++fed;
    }
    std::printf("%s: %d inputs\n", t.name, fed);
}

// The lambda names each test after its target instead of by number.
INSTANTIATE_TEST_SUITE_P(Targets, FuzzRegression, ::testing::Values("check", "repair", "navigate", "salvage"),
                         [](const auto& param) { return param.param; });

}  // namespace
