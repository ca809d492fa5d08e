#pragma once
// Generator of mail file sets: a record file BASE.DT with its index definitions in record 1,
// live and deleted records, sound index files, and then, on request, the damage a crash leaves.
#include <cstdint>
#include <string>
#include <vector>

struct IndexDef {
    int16_t start;
    int16_t keylen;
    int16_t type;
};

// The index count of record 1 is the number of definitions unless set otherwise.
constexpr int32_t kCountOfDefinitions = -100000;

struct MailSetShape {
    std::string base = "MAIL";          // base name, with a folder or in the current one
    int32_t slots = 1000;               // record slots, record 1 (the definitions) included
    int16_t reclen = 100;
    std::vector<IndexDef> indexes = {{0, 10, 0}, {10, 4, 1}};
    int32_t index_count = kCountOfDefinitions;  // count stored in record 1
    double deleted_share = 0.1;         // share of records 2..slots that are deleted
    std::vector<int32_t> deleted;       // explicit deleted records (used instead of the share)
    uint32_t seed = 1;
    bool build_indexes = true;          // write sound index files

    // Damage, applied after the sound set is written.
    bool set_modified = false;          // the modified flag of BASE.DT left on
    int32_t wrong_recs_used = -1;       // >= 0: this value stored as recsUsed
    int32_t wrong_free_head = -1;       // >= 0: this value stored as freeHead
    bool scramble_links = false;        // random links in the deleted records
    bool stale_upper_indexes = false;   // index files renamed to upper-case DOS names (BASE.NXk)
    bool stale_index_content = false;   // index files left from an older state (fewer keys)
    std::vector<int> missing_indexes;   // index files removed
    int partial_bytes = 0;              // a partial record of this many bytes at the end
};

// Adds what a crash in the middle of work leaves: the modified flag on, wrong counts of records
// in use and of the chain's head, scrambled links, and index files from an older state.
void add_crash_damage(MailSetShape& shape);

// Writes the set; returns an empty string, or a description of what failed.
std::string make_mail_set(const MailSetShape& shape);

// The record contents the generator writes for record n (2 and up) of a set with this seed;
// the tests compute expected index keys from it.
std::vector<unsigned char> generated_record(const MailSetShape& shape, int32_t n);

// Writes a 4000-byte start-up picture of our own design.
bool write_splash_picture(const std::string& path);
