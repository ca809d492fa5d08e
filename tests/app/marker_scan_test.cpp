// The scan for deleted-record markers that the header's judgement and the salvage rest on: every
// marker is found once, at its offset, across the boundaries of the scan's transfers, two markers
// that share their last and first byte both, and none past the limit.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "app/core/evidence.h"
#include "btree/layout.h"
#include "fixture.h"

namespace {

using namespace layout;

class MarkerScanTest : public apptest::InScratchDir {};

TEST_F(MarkerScanTest, FindsEachMarkerOnceWhereverItLies) {
    constexpr int64_t kTransfer = kEvidenceTransfer;  // the scan's transfers, marker overlap aside
    std::vector<unsigned char> bytes(static_cast<size_t>(kHeaderSize + 2 * kTransfer + 100), 'x');
    const std::vector<int64_t> at = {
        kHeaderSize,                                       // the first slot
        kHeaderSize + 1000,                                // one a little further
        kHeaderSize + 1000 + kMarkerSize - 1,              // sharing its first byte with that one's last
        kHeaderSize + kTransfer,                           // at the start of the second transfer
        kHeaderSize + 2 * kTransfer - 2,                   // across the second transfer's end
        static_cast<int64_t>(bytes.size()) - kMarkerSize,  // the file's last bytes
    };
    for (const int64_t o : at) std::memcpy(bytes.data() + o, kDeletedMarker, kMarkerSize);
    {
        std::ofstream f("MAIL.DT", std::ios::binary);
        f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    const RecordBytes file("MAIL.DT");
    ASSERT_TRUE(file.ok());
    EXPECT_EQ(scan_markers(file, -1).offsets, at);
    // Within a limit only the markers that lie wholly inside it.
    EXPECT_EQ(scan_markers(file, kTransfer).offsets, (std::vector<int64_t>(at.begin(), at.begin() + 3)));
    EXPECT_EQ(scan_markers(file, 999 + kMarkerSize).offsets, (std::vector<int64_t>{kHeaderSize}));
}

}  // namespace
