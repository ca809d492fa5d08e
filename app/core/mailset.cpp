/*
 * Decodes the index definitions stored in record 1 and maps a set's base name to its file names.
 * read_definitions judges the count, then walks the slots, giving each definition the first rule
 * it breaks and the matching message; a broken one stays in the list and the walk goes on.
 * put_definition writes the same three fields at the same offsets. The naming functions share
 * index_file_name, so the extension is spelled in one place.
 */
#include "app/core/mailset.h"


#include "app/core/strings.h"
#include "btree/btree.h"
#include "platform/files/dosfile.h"

using namespace layout;

namespace {

// The rebuild's rules, in the order it tests them. The creation clears bit 0x80 (duplicates),
// so a type that would then read as a record file is refused as well.
DefinitionRule rule_broken(int16_t start, int16_t keylen, int16_t type, int16_t reclen) {
    if (start < 0 || start > reclen) return DefinitionRule::Start;
    // A start equal to reclen passes the test above but fails here: with reclen 61, start 61 and
    // keylen 1 the sum is 62.
    if (keylen < 1 || start + keylen > reclen) return DefinitionRule::KeyLength;
    if (type == kRecordFileType || type < 0 || (type & ~0x80) == kRecordFileType) return DefinitionRule::Type;
    return DefinitionRule::Sound;
}

// The rebuild's message of the rule def breaks, empty for a sound one.
std::string rule_message(const IndexDefinition& def) {
    switch (def.broken) {
        case DefinitionRule::Sound: return "";
        case DefinitionRule::Start: return format("Bad start value (%d)", def.start);
        case DefinitionRule::KeyLength: return format("Key length bad (%d)", def.keylen);
        case DefinitionRule::Type: return format("Bad index type (%d)", def.type);
    }
    return "";
}

}  // namespace

DefinitionList read_definitions(const unsigned char* rec1, int16_t reclen) {
    DefinitionList list;
    list.count = get16(rec1 + kDefCount);
    // A record shorter than the marker cannot hold one, so it is not looked at.
    list.deleted = reclen >= kMarkerSize && isDeleted(rec1);
    if (list.count < 1 || list.count > kMaxIndexes)
        list.state = DefinitionsState::Unreasonable;
    else if (defsLength(list.count) > reclen)
        list.state = DefinitionsState::DoesNotFit;
    bool ended = false;
    // Runs whatever the state says: a count too large still yields the slots that fit, up to
    // kMaxIndexes, and a count below 1 yields none.
    for (int k = 0; k < list.count && k < kMaxIndexes && defsLength(k + 1) <= reclen; ++k) {
        const unsigned char* d = rec1 + defAt(k);
        IndexDefinition def{k,  get16(d + kDefStart), get16(d + kDefKeyLen), get16(d + kDefType),
                            "", DefinitionRule::Sound};
        if (def.start == kDefEndOfList) {
            list.entries.push_back(def);
            ended = true;
            break;
        }
        def.broken = rule_broken(def.start, def.keylen, def.type, reclen);
        def.fault = rule_message(def);
        list.entries.push_back(def);
    }
    // The end-of-list entry stays in entries but is not counted: two definitions and a terminator
    // give 3 entries and defined 2.
    list.defined = list.entries.size() - (ended ? 1 : 0);
    return list;
}

// Leaves the count alone and checks no bounds: rec1 must reach at least defsLength(k + 1) bytes.
void put_definition(unsigned char* rec1, int k, int16_t start, int16_t keylen, int16_t type) {
    unsigned char* d = rec1 + defAt(k);
    put16(d + kDefStart, start);
    put16(d + kDefKeyLen, keylen);
    put16(d + kDefType, type);
}

std::string unreasonable_count_message(int16_t count) { return format("Unreasonable index count:  (%d).", count); }

std::string index_file_name(const std::string& base, int k) { return base + ".nx" + std::to_string(k); }

std::string index_name_from_record_file(const std::string& name, int k) {
    const size_t dot = name.find_last_of('.');
    // Without a dot, or with only a leading one, there is no base to build on. "MAIL.DT" with k 3
    // gives "MAIL.nx3".
    if (dot == std::string::npos || dot == 0) return "";
    return index_file_name(name.substr(0, dot), k);
}

bool same_name_ignoring_case(const std::string& a, const std::string& b) {
    return a.size() == b.size() && file_names_equal(a.c_str(), b.c_str());
}

// Whole strings are compared, so name and base must both carry the same folder part or none.
int role_in_set(const std::string& name, const std::string& base) {
    if (same_name_ignoring_case(name, base + ".DT")) return kRecordFileRole;
    for (int k = 0; k < kMaxIndexes; ++k)
        if (same_name_ignoring_case(name, index_file_name(base, k))) return k;
    return kNotInSet;
}

std::string other_names_text(const std::string& name, long links) {
    return name + " has " + std::to_string(links) + " hard links (another name elsewhere reaches the same file)";
}
