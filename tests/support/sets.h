// The sets the tests build, in one place: a sound set and the same set after a crash, of any
// size, drawn from a seed, with the deleted records given or a tenth of them drawn. Records of
// 100 bytes and the generator's two indexes, (0, 10, 0) and (10, 4, 1), unless a suite sets
// other fields after.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/mailgen.h"

namespace testsupport {

inline MailSetShape sound_set(int32_t slots, uint32_t seed = 1, const std::vector<int32_t>& deleted = {}) {
    MailSetShape s;
    s.slots = slots;
    s.seed = seed;
    s.deleted = deleted;
    return s;
}

// What a crash in the middle of work leaves (add_crash_damage): the modified flag on, wrong
// counts, scrambled links, index files from an older state.
inline MailSetShape crashed_set(int32_t slots, uint32_t seed = 1, const std::vector<int32_t>& deleted = {}) {
    MailSetShape s = sound_set(slots, seed, deleted);
    add_crash_damage(s);
    return s;
}

}  // namespace testsupport
