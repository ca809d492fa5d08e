// The scan for deleted-record markers that the header's judgement and the salvage rest on: every
// marker is found once, at its offset, across the boundaries of the scan's transfers, two markers
// that share their last and first byte both, none past the limit, and the same among bytes that
// begin the marker everywhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/core/evidence.h"
#include "btree/layout.h"
#include "fixture.h"

namespace {

using namespace layout;

class MarkerScanTest : public apptest::InScratchDir {};

// The file of the test: 2 transfers and a little more of filler, the markers at `at`.
void write_set_file(const std::vector<unsigned char>& filler, const std::vector<int64_t>& at, int64_t size) {
    std::vector<unsigned char> bytes(static_cast<size_t>(size));
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = filler[i % filler.size()];
    for (const int64_t o : at) std::memcpy(bytes.data() + o, kDeletedMarker, kMarkerSize);
    std::ofstream f("MAIL.DT", std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Every start of the marker past the header, the slow way.
std::vector<int64_t> every_marker(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<int64_t> found;
    for (size_t o = kHeaderSize; o + kMarkerSize <= bytes.size(); ++o)
        if (std::memcmp(bytes.data() + o, kDeletedMarker, kMarkerSize) == 0) found.push_back(static_cast<int64_t>(o));
    return found;
}

TEST_F(MarkerScanTest, FindsEachMarkerOnceWhereverItLies) {
    constexpr int64_t kTransfer = kEvidenceTransfer;  // the scan's transfers, marker overlap aside
    const int64_t size = kHeaderSize + 2 * kTransfer + 100;
    const std::vector<int64_t> at = {
        kHeaderSize,                           // the first slot
        kHeaderSize + 1000,                    // one a little further
        kHeaderSize + 1000 + kMarkerSize - 1,  // sharing its first byte with that one's last
        kHeaderSize + kTransfer,               // at the start of the second transfer
        kHeaderSize + 2 * kTransfer - 2,       // across the second transfer's end
        size - kMarkerSize,                    // the file's last bytes
    };
    write_set_file({'x'}, at, size);
    const RecordBytes file("MAIL.DT");
    ASSERT_TRUE(file.ok());
    EXPECT_EQ(scan_markers(file, -1).offsets, at);
    // Within a limit only the markers that lie wholly inside it.
    EXPECT_EQ(scan_markers(file, kTransfer).offsets, (std::vector<int64_t>(at.begin(), at.begin() + 3)));
    EXPECT_EQ(scan_markers(file, 999 + kMarkerSize).offsets, (std::vector<int64_t>{kHeaderSize}));
}

// Bytes that begin the marker everywhere, or its first four bytes over and over: each marker is
// still found once, as the slow search finds them, however crowded the places to look at are.
TEST_F(MarkerScanTest, FindsTheMarkersAmongBytesThatBeginItEverywhere) {
    constexpr int64_t kTransfer = kEvidenceTransfer;
    const int64_t size = kHeaderSize + 2 * kTransfer + 100;
    const std::vector<int64_t> at = {kHeaderSize + 7, kHeaderSize + kTransfer - 3, kHeaderSize + kTransfer + 4000,
                                     kHeaderSize + kTransfer + 4004, size - kMarkerSize};
    const unsigned char esc = kDeletedMarker[0];
    const std::vector<std::vector<unsigned char>> fillers = {
        {esc},                                                                // the first byte alone
        {esc, kDeletedMarker[1], kDeletedMarker[2], kDeletedMarker[3], 'x'},  // all but the last
        {esc, 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x'},
    };
    for (const auto& filler : fillers) {
        SCOPED_TRACE(filler.size());
        write_set_file(filler, at, size);
        const std::vector<int64_t> expected = every_marker("MAIL.DT");
        for (const int64_t o : at) EXPECT_NE(std::find(expected.begin(), expected.end(), o), expected.end()) << o;
        const RecordBytes file("MAIL.DT");
        ASSERT_TRUE(file.ok());
        EXPECT_EQ(scan_markers(file, -1).offsets, expected);
    }
}

}  // namespace
