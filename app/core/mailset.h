#pragma once
// One mail set as its files define it: the record file BASE.DT, the index definitions in its
// record 1 (format in btree/layout.h) and the index files BASE.nx0 to BASE.nx9. The repair,
// the check, the dump, the backup and the generator all read and name a set through here.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "btree/layout.h"

using layout::kMaxIndexes;

// An index with duplicate keys holds at most 17 bytes of key (20 less the 3-byte suffix).
constexpr int kMaxUserKey = layout::kMaxKeyLen - layout::kDupSuffix;

// The rebuild's rules for a definition, in the order it tests them.
enum class DefinitionRule {
    Sound,      // breaks none
    Start,      // the key starts outside the record
    KeyLength,  // the key is empty or ends past the record
    Type,       // the type is a record file's, or negative
};

// One definition of record 1, with the first of the rebuild's rules it breaks.
struct IndexDefinition {
    int k;              // its position, which names its file (BASE.nxk)
    int16_t start;      // offset of the key in a record
    int16_t keylen;     // length of the key
    int16_t type;       // key type
    std::string fault;  // "Bad start value (%d)", "Key length bad (%d)", "Bad index type (%d)", or empty
    DefinitionRule broken = DefinitionRule::Sound;  // the rule fault tells of
    // The file library creates an index with duplicates only for keys up to kMaxUserKey bytes.
    bool creatable() const { return keylen <= kMaxUserKey; }
};

enum class DefinitionsState {
    Sound,         // the count is 1 to 10 and its definitions fit in the record
    Unreasonable,  // the count is outside 1 to 10
    DoesNotFit,    // the record is shorter than the count's definitions
};

struct DefinitionList {
    int16_t count = 0;  // as stored at offset 0
    // Record 1 begins with the deleted-record marker: its count is the marker's bytes, and the
    // set's definitions are gone.
    bool deleted = false;
    DefinitionsState state = DefinitionsState::Sound;
    // Every definition that can be read (at most 10 and within the record), the end mark included.
    std::vector<IndexDefinition> entries;
    // Entries before the end mark (start -1): the indexes the set defines.
    size_t defined = 0;
};

// Reads the definitions of record 1 (reclen bytes at rec1, reclen >= 2) and applies the rules
// the rebuild applies, tested in order against the record length.
DefinitionList read_definitions(const unsigned char* rec1, int16_t reclen);

// Writes definition k (start, key length, type) into record 1.
void put_definition(unsigned char* rec1, int k, int16_t start, int16_t keylen, int16_t type);

// The rebuild's message of an index count outside 1 to 10: "Unreasonable index count:  (%d).".
std::string unreasonable_count_message(int16_t count);

// The name of index k of the set whose record file is base + ".DT": base + ".nxk".
std::string index_file_name(const std::string& base, int k);
// Index k's name from the record file's name: everything from its last "." (at a position other
// than the first) replaced by ".nxk", letter case kept. Empty when the name has no such ".".
std::string index_name_from_record_file(const std::string& name, int k);

// File names that are equal ignoring ASCII letter case, as DOS compares them.
bool same_name_ignoring_case(const std::string& a, const std::string& b);

// What a file name is in the set whose record file is base + ".DT", in any letter case:
// kRecordFileRole for the record file, k for index file k, kNotInSet for any other name.
constexpr int kRecordFileRole = -1, kNotInSet = -2;
int role_in_set(const std::string& name, const std::string& base);
// "MAIL.DT has 3 hard links (another name elsewhere reaches the same file)": why a record file
// with other names is neither copied into a backup nor written by a repair.
std::string other_names_text(const std::string& name, long links);
