// The index file checker, as the tests and the tools call it: the walk itself is the one of
// check_content.cpp, here without collecting the entries.
#include "btree/check.h"

#include <cstring>
#include <utility>

#include "btree/check_content.h"
#include "btree/internal.h"

int ndxCheckFile(const char* path, CheckReport& report, int maxFaults) {
    IndexContent content;
    const int rc = ndxCheckContent(path, content, false, maxFaults);
    report = std::move(content.report);
    // A file too short for its header is one that cannot be checked at all.
    return rc == 1 && !content.headerRead ? -1 : rc;
}

int ndxCheck(Isam& db, int16_t h, CheckReport& report, int maxFaults) {
    const IRec* f = openSlot(db, h);
    if (f == nullptr) return -1;
    char name[kMaxFolderSize + ::kFileNameSize];
    if (!slotPath(*f, name, sizeof name)) return -1;
    if (lioFlush(db, h) != 0) return -1;
    return ndxCheckFile(name, report, maxFaults);
}

int ndxCheck(int16_t h, CheckReport& report, int maxFaults) { return ndxCheck(isam::current(), h, report, maxFaults); }
