#pragma once
// A scratch directory per test, and helpers that look at file bytes directly.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "btree/btree.h"
#include "btree/internal.h"
#include "platform/files/dosfile.h"

// Each test has a fresh library instance of its own, bound for the calls without one.
class TempDir : public ::testing::Test {
protected:
    std::string dir;
    isam::Isam db;
    isam::Use use{db};

    void SetUp() override {
        char tmpl[] = "/tmp/btXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        file_clear_faults();
    }
    void TearDown() override {
        // The instance goes with the test; its descriptors are given back here.
        lioCloseAll(db);
        for (int16_t h = 0; h < kMaxFiles; ++h) lioRelease(db, h);
        file_clear_faults();
        std::string cmd = "rm -rf " + dir;
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    std::string path(const std::string& name) const { return dir + "/" + name; }

    static std::vector<unsigned char> bytes(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
    }
    static void putBytes(const std::string& p, size_t off, const std::vector<unsigned char>& b) {
        std::fstream io(p, std::ios::binary | std::ios::in | std::ios::out);
        io.seekp(static_cast<std::streamoff>(off));
        io.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    }
    static void truncateTo(const std::string& p, off_t len) { ASSERT_EQ(::truncate(p.c_str(), len), 0); }

    // Creates and opens an index; the handle, or -1.
    int16_t makeIndex(const std::string& name, int16_t len, int16_t type, int16_t dup) {
        if (lioCreat(path(name).c_str(), len, type, dup) != 0) return -1;
        return lioOpen(path(name).c_str());
    }
};

inline int32_t le32(const std::vector<unsigned char>& b, size_t off) {
    return static_cast<int32_t>(b[off] | (b[off + 1] << 8) | (b[off + 2] << 16) | (static_cast<uint32_t>(b[off + 3]) << 24));
}
inline int16_t le16(const std::vector<unsigned char>& b, size_t off) {
    return static_cast<int16_t>(b[off] | (b[off + 1] << 8));
}
inline int32_t be24(const std::vector<unsigned char>& b, size_t off) { return (b[off] << 16) | (b[off + 1] << 8) | b[off + 2]; }
