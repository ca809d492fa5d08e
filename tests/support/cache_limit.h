// The page cache's bound set for a test and put back as it was when the object goes.
#pragma once

#include <cstdint>

#include "platform/files/dosfile.h"

namespace testsupport {

class CacheLimit {
public:
    explicit CacheLimit(int64_t bytes) : old_(file_cache_limit()) { file_cache_set_limit(bytes); }
    CacheLimit(const CacheLimit&) = delete;
    CacheLimit& operator=(const CacheLimit&) = delete;
    ~CacheLimit() { file_cache_set_limit(old_); }

private:
    int64_t old_;
};

}  // namespace testsupport
