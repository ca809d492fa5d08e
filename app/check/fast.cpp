/*
 * Decides whether a mail set can be reported from its headers alone. fast_check holds a shared
 * lock on the record file while it tests that file's header and record 1, then sets each defined
 * index's header against its definition and the record file's counts. The first test that fails
 * ends the attempt with false. The caller's report is assigned only after every test has passed,
 * so a failed attempt leaves it as it was.
 */
#include "app/check/fast.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "app/check/check.h"
#include "app/check/counts.h"
#include "app/core/mailset.h"
#include "btree/btree.h"
#include "btree/layout.h"
#include "platform/files/dosfile.h"
#include "platform/files/lock.h"

using namespace layout;

namespace {

// The definitions of record 1 when every one passes the rebuild's rules and can be created.
bool sound_definitions(const std::vector<unsigned char>& rec, int16_t reclen, std::vector<IndexDefinition>& defs) {
    const DefinitionList list = read_definitions(rec.data(), reclen);
    if (list.state != DefinitionsState::Sound) return false;
    for (size_t d = 0; d < list.defined; ++d) {
        const IndexDefinition& def = list.entries[d];
        // One bad definition rejects the whole set; defs may by then hold earlier ones, so it is
        // usable only after true.
        if (!def.fault.empty() || !def.creatable()) return false;
        defs.push_back(def);
    }
    return true;
}

// How many entries of the folder spell name (letter case aside).
int spellings(const std::vector<std::string>& names, const std::string& leaf) {
    return static_cast<int>(std::count_if(names.begin(), names.end(),
                                          [&](const std::string& n) { return same_name_ignoring_case(n, leaf); }));
}

// Nodes or records in use against the file's length and its free chain.
bool counts_agree(const HeaderCounts& h) {
    if (h.recLen <= 0 || h.partial() != 0 || h.recsUsed < 0) return false;
    // Serves record files and indexes alike, a slot being a record or a node. With 51 slots, an
    // empty chain needs recsUsed 51, while freeHead 30 with recsUsed 49 passes. The chain itself
    // is not walked.
    const int64_t slots = h.slots();
    if (h.freeHead == 0) return h.recsUsed == slots;
    return h.freeHead >= 1 && h.freeHead <= slots && h.recsUsed < slots;
}

std::string note() {
    return "note: the set was closed cleanly and its counts agree with the lengths: the full check was skipped (--fast)";
}

}  // namespace

bool fast_check(const std::string& base, BaseReport& report) {
    namespace fs = std::filesystem;
    const std::string dtPath = base + ".DT";
    const int fd = file_open_read(dtPath.c_str());
    if (fd < 0) return false;
    // A repair in progress holds the exclusive lock; the full check then says so.
    if (file_lock(fd, LockMode::Shared) != LockResult::Taken) {
        file_close(fd);
        return false;
    }
    const HeaderCounts dt = read_header_counts(dtPath);
    // At least one slot is required because the definitions are read from record 1, and recLen
    // must pass here before it sizes the buffer below.
    bool ok = dt.read && dt.type == kRecordFileType && dt.modified == 0 && dt.recLen >= kDeletedMin &&
              counts_agree(dt) && dt.slots() >= 1 && dt.slots() <= INT32_MAX / 2;
    std::vector<IndexDefinition> defs;
    if (ok) {
        std::vector<unsigned char> rec1(static_cast<size_t>(dt.recLen));
        ok = file_pread(fd, rec1.data(), dt.recLen, kHeaderSize) == dt.recLen && !isDeleted(rec1.data()) &&
             sound_definitions(rec1, dt.recLen, defs);
    }
    if (!ok) {
        file_close(fd);
        return false;
    }
    std::optional<Finding> unlisted;
    const std::vector<std::string> names = names_in_directory(base, unlisted);
    if (unlisted) {
        file_close(fd);
        return false;
    }

    BaseReport r;
    r.base = base;
    const int64_t slots = dt.slots();
    r.files.push_back({dtPath, {}, {note()}, false,
                       {{"slots", slots}, {"live", dt.recsUsed}, {"deleted", slots - dt.recsUsed}}});
    for (const IndexDefinition& d : defs) {
        const std::string path = index_file_name(base, d.k);
        const HeaderCounts ix = read_header_counts(path);
        // An index stores its keys kDupSuffix bytes longer than the definition's keylen, and the
        // expected node length follows from that stored length.
        const int16_t stored = static_cast<int16_t>(d.keylen + kDupSuffix);
        // Record 1 is live but has no key, hence recsUsed - 1: 51 slots with 2 deleted give
        // recsUsed 49, and each index must count 48 keys. A root of 0 is accepted only together
        // with a keyCount of 0, and the 0x80 bit of the definition's type is masked out before the
        // comparison.
        ok = spellings(names, fs::path(path).filename().string()) == 1 && ix.read && ix.modified == 0 &&
             ix.keyLen == stored && ix.recLen == nodeLength(stored) && ix.type == (d.type & ~0x80) &&
             ix.dupFlag != 0 && counts_agree(ix) && ix.root >= 0 && ix.root <= ix.slots() &&
             (ix.root == 0) == (ix.keyCount == 0) && ix.keyCount == dt.recsUsed - 1;
        if (!ok) break;
        r.files.push_back({path, {}, {}, false, {{"keys", ix.keyCount}, {"nodes", ix.recsUsed}}});
    }
    file_close(fd);
    if (!ok) return false;
    report = std::move(r);
    return true;
}
