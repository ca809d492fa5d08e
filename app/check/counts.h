#pragma once
// The counts a file's header holds, read straight from its 198 bytes without the file library:
// what --fast trusts for a file closed cleanly, and the "before" and "after" of a repair.
#include <cstdint>
#include <string>
#include <vector>

struct HeaderCounts {
    bool read = false;  // the file exists and holds a whole header
    int16_t keyLen = 0, type = 0, recLen = 0, modified = 0, dupFlag = 0;
    int32_t recsUsed = 0, keyCount = 0, freeHead = 0, root = 0;
    int64_t length = 0;  // of the whole file
    // Whole records after the header (0 when recLen is not positive), and the bytes left over.
    int64_t slots() const;
    int64_t partial() const;
};

HeaderCounts read_header_counts(const std::string& path);

// The counts of one mail set that a repair may change: the record file's slots, live and deleted
// records (from the check) and recsUsed (its header), and each defined index's keyCount.
struct SetCounts {
    struct Index {
        std::string name;  // "MAIL.nx0"
        bool read = false;
        int32_t keyCount = 0;
    };
    bool checked = false;  // slots, live and deleted come from a check of the record file
    int64_t slots = 0, live = 0, deleted = 0;
    bool headerRead = false;
    int32_t recsUsed = 0;
    std::vector<Index> indexes;
};

// The lines that tell a repair's counts before and after, one per file:
// "MAIL.DT: before -> after: slots 51 -> 51, live 49 -> 49, deleted 3 -> 2, recsUsed 50 -> 49",
// "MAIL.nx0: before -> after: keyCount 47 -> 48" ("missing" for a file that had none).
std::vector<std::string> change_lines(const std::string& recordFile, const SetCounts& before, const SetCounts& after);

// The deleted records of a record file and the link each holds, in record order; false when the
// file cannot be read whole.
struct DeletedLink {
    int32_t record, link;
};
bool read_deleted_links(const std::string& path, std::vector<DeletedLink>& out);

// "MAIL.DT: deleted-chain link of record 7 rewritten: 0 -> 30" for every deleted record whose
// link differs between before and after (records deleted only on one side are left out).
std::vector<std::string> rewritten_link_lines(const std::string& recordFile, const std::vector<DeletedLink>& before,
                                              const std::vector<DeletedLink>& after);

// What a repair would write, worked out from the counts of a check and the deleted records as
// they stand, without writing: the counts after it (recsUsed the live slots, each index rebuilt
// with a key for every live record after record 1), the chain as the rethreading leaves it (each
// deleted record linked to the deleted record before it, the first to 0, freeHead the last), and
// freeHead before and after. False when the record file cannot be read whole.
struct RepairPlan {
    SetCounts after;
    int32_t freeHeadBefore = 0, freeHeadAfter = 0;
    std::vector<DeletedLink> linksBefore, linksAfter;
};
bool plan_repair(const std::string& recordFile, const SetCounts& before, RepairPlan& plan);
