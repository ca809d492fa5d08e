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

#include "app/check/findings.h"
#include "btree/btree.h"
#include "btree/internal.h"
#include "platform/files/dosfile.h"
#include "tests/support/format.h"
#include "tests/support/scratch_dir.h"

// The checker's faults in the words of the check's table of findings.
inline std::string fault_text(const IndexFault& f) { return index_finding(f).text; }
inline std::vector<std::string> fault_texts(const std::vector<IndexFault>& faults) {
    std::vector<std::string> out;
    for (const IndexFault& f : faults) out.push_back(fault_text(f));
    return out;
}
inline std::ostream& operator<<(std::ostream& os, const IndexFault& f) { return os << fault_text(f); }

// Each test has a fresh library instance of its own, bound for the calls without one.
class TempDir : public ::testing::Test {
protected:
    testsupport::ScratchDir scratch{"bt"};
    std::string dir = scratch.path();
    isam::Isam db;
    isam::Use use{db};

    void SetUp() override { file_clear_faults(); }
    void TearDown() override {
        // The instance goes with the test; its descriptors are given back here.
        lioCloseAll(db);
        for (int16_t h = 0; h < kMaxFiles; ++h) lioRelease(db, h);
        file_clear_faults();
    }
    std::string path(const std::string& name) const { return dir + "/" + name; }

    // The bytes as a program sees them through the file layer: a file the library has open
    // is read through the same cache, so what it wrote shows before it reaches the disk.
    static std::vector<unsigned char> bytes(const std::string& p) {
        std::vector<unsigned char> out;
        const int fd = file_open_read(p.c_str());
        if (fd < 0) return out;
        const int64_t len = file_length(fd);
        out.resize(static_cast<size_t>(len > 0 ? len : 0));
        const int32_t got = out.empty() ? 0 : file_pread(fd, out.data(), static_cast<int32_t>(out.size()), 0);
        out.resize(static_cast<size_t>(got > 0 ? got : 0));
        file_close(fd);
        return out;
    }
    static void putBytes(const std::string& p, size_t off, const std::vector<unsigned char>& b) {
        const int fd = file_open(p.c_str());
        ASSERT_GE(fd, 0);
        EXPECT_EQ(file_pwrite(fd, b.data(), static_cast<int32_t>(b.size()), static_cast<int64_t>(off)),
                  static_cast<int32_t>(b.size()));
        EXPECT_EQ(file_close(fd), 0);
    }
    static void truncateTo(const std::string& p, off_t len) { ASSERT_EQ(file_truncate(p.c_str(), len), 0); }

    // Creates and opens an index; the handle, or -1.
    int16_t makeIndex(const std::string& name, int16_t len, int16_t type, int16_t dup) {
        if (lioCreat(path(name).c_str(), len, type, dup) != 0) return -1;
        return lioOpen(path(name).c_str());
    }
};

using testsupport::be24;
using testsupport::le16;
using testsupport::le32;
