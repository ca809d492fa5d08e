// mkmail: writes a mail file set in the current directory, sound or with the damage a crash
// leaves, for the demo, the tests and the benchmarks.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/mailgen.h"

namespace {

void usage() {
    // The defaults named here repeat the initial values in MailSetShape, and the --crash line
    // repeats add_crash_damage. Change them together.
    std::puts(
        "usage: mkmail [options] BASE\n"
        "  --slots N           record slots, record 1 included (default 1000)\n"
        "  --reclen N          record length (default 100)\n"
        "  --index S,L,T       an index definition: start, key length, type (repeatable;\n"
        "                      default 0,10,0 and 10,4,1)\n"
        "  --count N           index count stored in record 1 (default: the definitions)\n"
        "  --deleted PCT       percent of records deleted (default 10)\n"
        "  --seed N            seed of the contents (default 1)\n"
        "  --no-indexes        write no index files\n"
        "damage:\n"
        "  --modified          leave the modified flag set\n"
        "  --recs-used N       store N as the count of records in use\n"
        "  --free-head N       store N as the head of the deleted chain\n"
        "  --scramble          random links in the deleted records\n"
        "  --upper             index files under upper-case DOS names (BASE.NX0 ...)\n"
        "  --stale             index files that hold only an older half of the keys\n"
        "  --missing K         remove index file K (repeatable)\n"
        "  --partial N         a partial record of N bytes at the end\n"
        "  --crash             all of: --modified --recs-used 7 --free-head 3 --scramble --stale\n"
        "extras:\n"
        "  --splash FILE       also write a start-up picture\n"
        "  --config BYTE       also write CONFIG.PCN with this display byte");
}

// All three numbers must be present, or d is left as it was. "10,4,1" gives start 10, key length 4
// and type 1. Whether the key fits the record is not checked here; build_index_file skips one that
// does not.
bool parse_def(const char* s, IndexDef& d) {
    int a, b, c;
    if (std::sscanf(s, "%d,%d,%d", &a, &b, &c) != 3) return false;
    d = {static_cast<int16_t>(a), static_cast<int16_t>(b), static_cast<int16_t>(c)};
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    MailSetShape shape;
    // Tells the first --index from later ones: the first replaces the two default definitions, the
    // others add to it.
    bool own_defs = false;
    std::string splash;
    // Negative means that no CONFIG.PCN was asked for, so --config 0 still writes one.
    int config = -1;
    std::string base;
    // Arguments act from left to right and a later one wins: --crash --recs-used 9 stores 9, while
    // the reverse order stores 7.
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Moves i on to the value, so the loop does not read it again as an option. The value is
        // taken even if it begins with a dash, which lets --count -5 through. With no value left
        // it ends the program, so callers need no test for null.
        auto next = [&]() -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "mkmail: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        // One option to a line.
        // clang-format off
        if (a == "--help") { usage(); return 0; }
        else if (a == "--slots") shape.slots = std::atoi(next());
        else if (a == "--reclen") shape.reclen = static_cast<int16_t>(std::atoi(next()));
        else if (a == "--index") {
            IndexDef d;
            // Parsed before the defaults are cleared.
            if (!parse_def(next(), d)) { std::fprintf(stderr, "mkmail: bad --index\n"); return 2; }
            if (!own_defs) shape.indexes.clear();
            own_defs = true;
            shape.indexes.push_back(d);
        }
        else if (a == "--count") shape.index_count = std::atoi(next());
        else if (a == "--deleted") shape.deleted_share = std::atof(next()) / 100.0;
        else if (a == "--seed") shape.seed = static_cast<uint32_t>(std::strtoul(next(), nullptr, 10));
        else if (a == "--no-indexes") shape.build_indexes = false;
        else if (a == "--modified") shape.set_modified = true;
        else if (a == "--recs-used") shape.wrong_recs_used = std::atoi(next());
        else if (a == "--free-head") shape.wrong_free_head = std::atoi(next());
        else if (a == "--scramble") shape.scramble_links = true;
        else if (a == "--upper") shape.stale_upper_indexes = true;
        else if (a == "--stale") shape.stale_index_content = true;
        else if (a == "--missing") shape.missing_indexes.push_back(std::atoi(next()));
        else if (a == "--partial") shape.partial_bytes = std::atoi(next());
        else if (a == "--crash") add_crash_damage(shape);
        else if (a == "--splash") splash = next();
        else if (a == "--config") config = std::atoi(next());
        else if (!a.empty() && a[0] != '-' && base.empty()) base = a;
        else { std::fprintf(stderr, "mkmail: unknown argument %s\n", a.c_str()); return 2; }
        // clang-format on
    }
    // Reached with an empty name when only options were given; a second name has already been
    // refused as an unknown argument. Status 2 stands for wrong use, 1 for work that failed.
    if (base.empty()) { usage(); return 2; }
    shape.base = base;
    // Until here the options have only filled the shape; this is the first step that touches
    // files.
    std::string err = make_mail_set(shape);
    if (!err.empty()) {
        std::fprintf(stderr, "mkmail: %s\n", err.c_str());
        return 1;
    }
    // The set is complete by now and stays in place if the picture fails.
    if (!splash.empty() && !write_splash_picture(splash)) {
        std::fprintf(stderr, "mkmail: cannot write %s\n", splash.c_str());
        return 1;
    }
    if (config >= 0) {
        // Goes into the current directory even when BASE names another folder.
        std::FILE* f = std::fopen("CONFIG.PCN", "wb");
        if (f == nullptr) { std::fprintf(stderr, "mkmail: cannot write CONFIG.PCN\n"); return 1; }
        // The mail system keeps more settings after the display byte; the utility never reads them.
        unsigned char cfg[16] = {static_cast<unsigned char>(config)};
        // Writes the chosen byte and fifteen zeros. The value is cut to one byte, so 256 is stored
        // as 0.
        std::fwrite(cfg, 1, sizeof cfg, f);
        std::fclose(f);
    }
    return 0;
}
