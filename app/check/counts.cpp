/*
 * Reads the header fields and the deleted-record links of a mail set's files, and turns them into
 * report lines and the plan of a repair. read_header_counts is the base: read_deleted_links takes
 * the record length and slot count from it, and plan_repair builds on both. Lists of deleted links
 * are kept in ascending record order, which the merge in rewritten_link_lines relies on. Nothing
 * here writes to a file.
 */
#include "app/check/counts.h"

#include <algorithm>
#include <cstdint>

#include "btree/layout.h"
#include "platform/files/dosfile.h"

using namespace layout;

namespace {

constexpr int32_t kReadChunk = 1 << 20;

std::string count_text(bool known, int64_t v) { return known ? std::to_string(v) : "missing"; }

}  // namespace

// With the 198-byte header, a length of 1250 and a recLen of 100 give 10 slots and, in partial(),
// 52 bytes left over. The two tests prevent a division by zero and a negative count for a file
// shorter than its header.
int64_t HeaderCounts::slots() const { return recLen > 0 && length >= kHeaderSize ? (length - kHeaderSize) / recLen : 0; }

int64_t HeaderCounts::partial() const {
    return recLen > 0 && length >= kHeaderSize ? (length - kHeaderSize) % recLen : 0;
}

HeaderCounts read_header_counts(const std::string& path) {
    HeaderCounts c;
    const int fd = file_open_read(path.c_str());
    if (fd < 0) return c;
    unsigned char h[kHeaderSize];
    const bool whole = file_pread(fd, h, kHeaderSize, 0) == kHeaderSize;
    c.length = file_length(fd);
    file_close(fd);
    // For a file that opens but is too short, length is still filled in while the other fields
    // keep their defaults, so callers must test read before they use them.
    if (!whole || c.length < kHeaderSize) return c;
    c.read = true;
    c.keyLen = get16(h + kKeyLen);
    c.type = get16(h + kType);
    c.recLen = get16(h + kRecLen);
    c.modified = get16(h + kModified);
    c.dupFlag = get16(h + kDupFlag);
    c.recsUsed = get32(h + kRecsUsed);
    c.keyCount = get32(h + kKeyCount);
    c.freeHead = get32(h + kFreeHead);
    c.root = get32(h + kRoot);
    return c;
}

std::vector<std::string> change_lines(const std::string& recordFile, const SetCounts& before, const SetCounts& after) {
    std::vector<std::string> out;
    auto pair = [](const char* name, bool knownBefore, int64_t b, bool knownAfter, int64_t a) {
        return std::string(name) + " " + count_text(knownBefore, b) + " -> " + count_text(knownAfter, a);
    };
    out.push_back(recordFile + ": before -> after: " +
                  pair("slots", before.checked, before.slots, after.checked, after.slots) + ", " +
                  pair("live", before.checked, before.live, after.checked, after.live) + ", " +
                  pair("deleted", before.checked, before.deleted, after.checked, after.deleted) + ", " +
                  pair("recsUsed", before.headerRead, before.recsUsed, after.headerRead, after.recsUsed));
    // Only the indexes in after get a line; one that stands in before alone is passed over.
    for (const SetCounts::Index& a : after.indexes) {
        const auto b = std::find_if(before.indexes.begin(), before.indexes.end(),
                                    [&](const SetCounts::Index& i) { return i.name == a.name; });
        // An index not found in before, or found but not read, shows as "missing". The flag also
        // keeps b from being dereferenced at end() below.
        const bool knownBefore = b != before.indexes.end() && b->read;
        out.push_back(a.name + ": before -> after: " +
                      pair("keyCount", knownBefore, knownBefore ? b->keyCount : 0, a.read, a.keyCount));
    }
    return out;
}

bool read_deleted_links(const std::string& path, std::vector<DeletedLink>& out) {
    out.clear();
    const HeaderCounts h = read_header_counts(path);
    if (!h.read || h.recLen < kDeletedMin) return false;
    const int fd = file_open_read(path.c_str());
    if (fd < 0) return false;
    const int64_t slots = h.slots();
    // Record numbers are stored as int32_t, so this bound keeps the cast of first + i in range.
    if (slots > INT32_MAX / 2) {
        file_close(fd);
        return false;
    }
    // Each read covers whole records, so none is split between two chunks: a recLen of 300 gives
    // 1048576 / 300 = 3495 records, or 1048500 bytes.
    const int32_t per = std::max<int32_t>(1, kReadChunk / h.recLen);
    std::vector<unsigned char> chunk(static_cast<size_t>(per) * static_cast<size_t>(h.recLen));
    bool ok = true;
    for (int64_t first = 1; first <= slots && ok; first += per) {
        // The last chunk may be shorter: with 4000 slots and 3495 per read, the second pass starts
        // at record 3496 and takes 505.
        const int32_t n = static_cast<int32_t>(std::min<int64_t>(per, slots - first + 1));
        const int32_t bytes = n * h.recLen;
        // A short read counts as failure. Links from earlier chunks then remain in out, so its
        // content holds good only when the function returns true.
        if (file_pread(fd, chunk.data(), bytes, kHeaderSize + (first - 1) * h.recLen) != bytes) {
            ok = false;
            break;
        }
        for (int32_t i = 0; i < n; ++i) {
            const unsigned char* rec = chunk.data() + static_cast<size_t>(i) * static_cast<size_t>(h.recLen);
            if (isDeleted(rec)) out.push_back({static_cast<int32_t>(first + i), get32(rec + kDeletedLink)});
        }
    }
    file_close(fd);
    return ok;
}

std::vector<std::string> rewritten_link_lines(const std::string& recordFile, const std::vector<DeletedLink>& before,
                                              const std::vector<DeletedLink>& after) {
    std::vector<std::string> out;
    size_t i = 0;
    // Both lists ascend by record, so i only moves forward and one pass pairs them.
    for (const DeletedLink& a : after) {
        while (i < before.size() && before[i].record < a.record) ++i;
        if (i == before.size() || before[i].record != a.record || before[i].link == a.link) continue;
        out.push_back(recordFile + ": deleted-chain link of record " + std::to_string(a.record) + " rewritten: " +
                      std::to_string(before[i].link) + " -> " + std::to_string(a.link));
    }
    return out;
}

bool plan_repair(const std::string& recordFile, const SetCounts& before, RepairPlan& plan) {
    plan = RepairPlan{};
    if (!read_deleted_links(recordFile, plan.linksBefore)) return false;
    const HeaderCounts h = read_header_counts(recordFile);
    plan.freeHeadBefore = h.freeHead;
    // Holds the deleted record met before the current one. Deleted records 3, 7 and 9 get the
    // links 0, 3 and 7, and freeHeadAfter becomes 9.
    int32_t last = 0;
    int64_t deletedAfterFirst = 0;
    for (const DeletedLink& d : plan.linksBefore) {
        plan.linksAfter.push_back({d.record, last});
        last = d.record;
        if (d.record >= 2) ++deletedAfterFirst;
    }
    plan.freeHeadAfter = last;
    const int64_t slots = h.slots();
    const int64_t deleted = static_cast<int64_t>(plan.linksBefore.size());
    plan.after.checked = true;
    plan.after.slots = slots;
    plan.after.deleted = deleted;
    plan.after.live = slots - deleted;
    plan.after.headerRead = true;
    plan.after.recsUsed = static_cast<int32_t>(slots - deleted);
    // Record 1 never has a key, so it is taken off once whether live or deleted, which is why
    // deletedAfterFirst leaves it out. With 10 slots and records 1 and 5 deleted, 10 - 1 - 1 = 8
    // keys remain. The floor of 0 covers a file without slots.
    const int64_t keys = std::max<int64_t>(0, slots - 1 - deletedAfterFirst);
    for (const SetCounts::Index& i : before.indexes) plan.after.indexes.push_back({i.name, true, static_cast<int32_t>(keys)});
    return true;
}
