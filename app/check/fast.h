#pragma once
// --fast: a set whose files were all closed cleanly and whose header counts agree with the
// files' lengths is taken as sound without the full check, as fsck skips a file system marked
// clean unless -f is given.
#include <string>

#include "app/check/check.h"

// When every file of base passes the quick test, fills report with the files' header counts, a
// note that the full check was skipped, and no findings, and returns true. Otherwise returns
// false and the full check is needed. The quick test reads the record file's header and record
// 1, and each defined index's header, under the shared lock:
//  - the record file: a record file (type 6), modified clear, whole records only, recsUsed equal
//    to the slots when the deleted chain is empty and fewer when it is not, freeHead within the
//    slots, and record 1 live with sound definitions;
//  - each defined index: present under one spelling, modified clear, key length, type and
//    duplicates as its definition gives, nodes in use as the length gives (fewer only with a
//    free chain), the root within them, and keyCount equal to the live records from 2 on.
bool fast_check(const std::string& base, BaseReport& report);
