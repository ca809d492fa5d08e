#include "btree/system.h"

#include "platform/files/dosfile.h"

int16_t exist(const char* path) { return path != nullptr && file_exists(path) ? 1 : 0; }

void ltoc(int32_t v, unsigned char* p) {
    const auto u = static_cast<uint32_t>(v);
    p[0] = static_cast<unsigned char>(u >> 16);
    p[1] = static_cast<unsigned char>(u >> 8);
    p[2] = static_cast<unsigned char>(u);
}

int32_t ctol(const unsigned char* p) {
    return static_cast<int32_t>((static_cast<uint32_t>(p[0]) << 16) | (static_cast<uint32_t>(p[1]) << 8) | p[2]);
}
