#pragma once
// What a repair checks before it writes anything, beyond the room it needs: that the header is
// a record file's, that record 1's definitions can be used, and that the header's record length
// and record 1's starts agree with the set's own evidence (app/core/evidence.h). A repair that
// would make the set worse is refused with nothing written.
#include <cstdint>
#include <string>

#include "btree/isam.h"

struct WriteRefusal {
    std::string message;           // the menu's box, in the words of the other boxes
    std::string reason;            // what the command line adds: the evidence, and what to run
    bool unreasonableCount = false;  // record 1's index count is outside 1 to 10
};

// The record file open at handle in db, with slots record slots, of the set base (the record
// file's path without ".DT"). False with the refusal in no.
bool vet_before_writing(isam::Isam& db, int16_t handle, int32_t slots, const std::string& base, WriteRefusal& no);
