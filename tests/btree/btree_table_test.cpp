// The open-file table: strict and lenient opens, the modified flag on disk, open counts,
// the table's size, path limits, and the durability of a clean header.
#include <sys/stat.h>

#include <cstring>

#include "btree/check.h"
#include "btree/system.h"
#include "fixture.h"

namespace {

// Adds nothing to TempDir: the name groups the tests, and each one gets its own folder and its own
// library instance, so its table starts empty and the first open gives handle 0.
class Table : public TempDir {};

TEST_F(Table, ModifiedFlagReachesDiskWithTheFirstWriteAndClearsAtClose) {
    const std::string p = path("F.DT");
    ASSERT_EQ(lioCreat(p.c_str(), 20, 6, 0), 0);
    int16_t h = lioOpen(p.c_str());
    ASSERT_GE(h, 0);
    EXPECT_EQ(lioIRec(h)->openCount, 1);
    std::vector<unsigned char> rec(20, 'z');
    // Reset after the open, so that only the writes below are counted. The counter is not reset
    // between the two writes: 2 after the first, then 3, means the second cost a single call.
    file_reset_counts();
    ASSERT_EQ(lioWrite(h, lioAvl(h), rec.data()), 20);
    EXPECT_EQ(file_counts()[FileOp::Write], 2) << "the record and the header marked modified";
    ASSERT_EQ(lioWrite(h, lioAvl(h), rec.data()), 20);
    EXPECT_EQ(file_counts()[FileOp::Write], 3) << "later writes leave the header alone";
    EXPECT_EQ(le16(bytes(p), testsupport::kOffModified), 1);
    // Two records are in the file by now, but the header went out with the first one and still
    // says 1. The true count of 2 is looked for after the close.
    EXPECT_EQ(le32(bytes(p), testsupport::kOffRecsUsed), 1) << "the header on disk is the one of the first write";

    // A file left modified: the strict open refuses it, the lenient one shows the flag.
    const int16_t again = lioOpen(p.c_str());
    EXPECT_EQ(again, -1);
    const int16_t bad = lioBadOpen(p.c_str());
    ASSERT_GE(bad, 0);
    EXPECT_EQ(lioIRec(bad)->modified, 1);
    // Given back with lioRelease, not lioClose, so this second slot leaves the header alone. The
    // open count checked after the close of h depends on it.
    ASSERT_EQ(lioRelease(bad), 0);

    ASSERT_EQ(lioClose(h), 0);
    EXPECT_EQ(lioIRec(h), nullptr);
    const auto b = bytes(p);
    EXPECT_EQ(le16(b, testsupport::kOffModified), 0);
    EXPECT_EQ(le32(b, testsupport::kOffRecsUsed), 2);
    EXPECT_EQ(le16(b, testsupport::kOffOpenCount), 1) << "the released slot wrote nothing back";
    EXPECT_EQ(b.size(), testsupport::kHdr + 40u);
    const int16_t next = lioOpen(p.c_str());
    ASSERT_GE(next, 0);
    ASSERT_EQ(lioClose(next), 0);
    // The count is kept in the file and goes up by one for each open that ends in a close: 1 after
    // h, 2 after this one.
    EXPECT_EQ(le16(bytes(p), testsupport::kOffOpenCount), 2);
}

TEST_F(Table, FlushSyncsOnlyWhatWasWritten) {
    const std::string p = path("S.DT");
    ASSERT_EQ(lioCreat(p.c_str(), 20, 6, 0), 0);
    const int16_t h = lioOpen(p.c_str());
    std::vector<unsigned char> rec(20, 'q');
    ASSERT_EQ(lioWrite(h, 1, rec.data()), 20);
    file_reset_counts();
    ASSERT_EQ(lioFlush(h), 0);
    EXPECT_EQ(file_counts()[FileOp::Flush], 2) << "records before the clean header, the header after";
    file_reset_counts();
    ASSERT_EQ(lioFlush(h), 0);
    EXPECT_EQ(file_counts()[FileOp::Flush], 0) << "nothing written since the last flush";
    // A failing sync keeps the clean header off the disk.
    ASSERT_EQ(lioWrite(h, 2, rec.data()), 20);
    // The first sync from here on fails, and that is the one for the records. The header must then
    // still say modified, or a later strict open would accept a file whose records may not have
    // reached the disk.
    file_inject_fault(FileOp::Flush, 1, EIO);
    EXPECT_EQ(lioFlush(h), -1);
    EXPECT_EQ(le16(bytes(p), testsupport::kOffModified), 1);
}

TEST_F(Table, FlushThatCannotReopenLeavesTheSlotFree) {
    const std::string p = path("G.DT");
    ASSERT_EQ(lioCreat(p.c_str(), 20, 6, 0), 0);
    const int16_t h = lioOpen(p.c_str());
    ASSERT_GE(h, 0);
    // The open descriptor outlives the removed name, so nothing fails until the flush opens the
    // file again by its path.
    ASSERT_EQ(std::remove(p.c_str()), 0);
    EXPECT_EQ(lioFlush(h), -1);
    // A failed reopen gives the slot up: the handle has no record any more, and closing it is an
    // error instead of a second release.
    EXPECT_EQ(lioIRec(h), nullptr);
    EXPECT_EQ(lioClose(h), -1);
}

TEST_F(Table, TenSlotsThenRefusal) {
    const std::string p = path("T.DT");
    ASSERT_EQ(lioCreat(p.c_str(), 10, 6, 0), 0);
    std::vector<int16_t> hs;
    for (int i = 0; i < kMaxFiles; ++i) {
        // The same unmodified file may be open many times at once, each open with a slot of its
        // own. Slots are handed out from 0 upwards, so the handle equals the loop counter.
        hs.push_back(lioOpen(p.c_str()));
        EXPECT_EQ(hs.back(), i);
    }
    EXPECT_EQ(lioOpen(p.c_str()), -1);
    // A slot in the middle is freed, so the next handle shows whether the table is searched from
    // the start. The table is full again afterwards.
    ASSERT_EQ(lioClose(hs[4]), 0);
    EXPECT_EQ(lioOpen(p.c_str()), 4) << "the lowest free slot";
    EXPECT_EQ(lioCloseAll(), 0);
    for (int16_t h = 0; h < kMaxFiles; ++h) EXPECT_EQ(lioIRec(h), nullptr);
}

TEST_F(Table, AccessorsAndNamesInAnyCase) {
    ASSERT_EQ(lioCreat(path("MAIL.NX0").c_str(), 17, 0x81, 0), 0);
    ASSERT_EQ(lioCreat(path("MAIL.DT").c_str(), 100, 6, 0), 0);
    EXPECT_EQ(exist(path("mail.nx0").c_str()), 1);
    const int16_t x = lioOpen(path("Mail.nx0").c_str());
    const int16_t d = lioOpen(path("mail.DT").c_str());
    ASSERT_GE(x, 0);
    ASSERT_GE(d, 0);
    EXPECT_EQ(lioPSize(x), 17);
    EXPECT_EQ(lioDup(x), 1);
    EXPECT_EQ(lioSize(x), 0);
    EXPECT_EQ(lioPSize(d), 100);
    // The slot keeps the name as the caller spelled it, not as it stands on disk, where the file
    // is MAIL.DT.
    EXPECT_STREQ(lioIRec(d)->fileName, path("mail.DT").c_str());
    EXPECT_GE(handle_fd(lioIRec(d)), 0);
    EXPECT_EQ(file_length(handle_fd(lioIRec(d))), static_cast<int64_t>(testsupport::kHdr));
    EXPECT_EQ(lioIRec(-1), nullptr);
    EXPECT_EQ(lioIRec(kMaxFiles), nullptr);
    // Handle 7 is within the table but not open, which gives -1. The empty index above gives 0, so
    // the two cases can be told apart.
    EXPECT_EQ(lioSize(7), -1);
}

TEST_F(Table, PathsLongerThanSixtyFourAreRefused) {
    std::string name = path("");
    // Pads the whole path, folder included, to exactly 64 characters: a folder part of 20 gets 44
    // letters. The scratch folder's path must not be longer than 64, as the subtraction is
    // unsigned.
    name += std::string(64 - name.size(), 'n');
    ASSERT_EQ(name.size(), 64u);
    ASSERT_EQ(lioCreat(name.c_str(), 10, 6, 0), 0);
    EXPECT_GE(lioOpen(name.c_str()), 0);
    const std::string longer = name + "x";
    // The longer file is made outside the library, so it does exist, and the refusals below come
    // from the length of its path.
    ASSERT_EQ(std::system(("cp " + name + " " + longer).c_str()), 0);
    EXPECT_EQ(lioOpen(longer.c_str()), -1);
    EXPECT_EQ(lioBadOpen(longer.c_str()), -1);
}

// A file inside a folder: reached through the folder, however long, while the header holds the
// name alone, as for a run inside that folder; the flush and the checker reopen it there.
TEST_F(Table, FilesInAFolderStoreTheirNameAlone) {
    // The last part alone has 80 characters, so the folder could not pass under the limit of 64
    // that holds for names.
    const std::string folder = path(std::string(80, 'f'));
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(lioCreatIn(folder.c_str(), "MAIL.DT", 20, 6, 0), 0);
    ASSERT_EQ(lioCreatIn((folder + "/").c_str(), "MAIL.nx0", 4, 0, 1), 0);
    EXPECT_EQ(exist((folder + "/MAIL.DT").c_str()), 1);
    EXPECT_EQ(exist("MAIL.DT"), 0);
    // Opened in another case than it was created in. The header read at the end holds this
    // spelling, so the name stored is the one given at the open.
    const int16_t d = lioBadOpenIn(folder.c_str(), "mail.dt");
    const int16_t x = lioOpenIn(folder.c_str(), "MAIL.nx0");
    ASSERT_GE(d, 0);
    ASSERT_GE(x, 0);
    EXPECT_STREQ(lioIRec(d)->fileName, "mail.dt");
    EXPECT_STREQ(lioIRec(d)->folder, folder.c_str());
    unsigned char rec[20] = {'a'};
    EXPECT_EQ(lioWrite(d, lioAvl(d), rec), 20);
    EXPECT_EQ(lioFlush(d), 0);  // reopens through the folder
    EXPECT_EQ(lioWrite(d, lioAvl(d), rec), 20);
    const unsigned char key[7] = {'a', 'b', 'c', 'd'};  // the key and room for the suffix
    EXPECT_EQ(lioInsert(x, key, 1), 1);
    CheckReport report;
    EXPECT_EQ(ndxCheck(x, report), 0);
    EXPECT_EQ(report.keys, 1);
    EXPECT_EQ(lioClose(d), 0);
    EXPECT_EQ(lioClose(x), 0);
    const std::vector<unsigned char> dt = bytes(folder + "/MAIL.DT");
    ASSERT_EQ(dt.size(), testsupport::kHdr + 2 * 20);
    EXPECT_STREQ(reinterpret_cast<const char*>(dt.data()) + layout::kFileName, "mail.dt");
    const std::vector<unsigned char> nx = bytes(folder + "/MAIL.nx0");
    EXPECT_STREQ(reinterpret_cast<const char*>(nx.data()) + layout::kFileName, "MAIL.nx0");
    // The name keeps the limit of 64 characters; a folder that does not fit is refused.
    EXPECT_EQ(lioCreatIn(folder.c_str(), std::string(65, 'n').c_str(), 20, 6, 0), -1);
    EXPECT_EQ(lioOpenIn(std::string(kMaxFolderSize, 'f').c_str(), "MAIL.DT"), -1);
}

TEST_F(Table, RecordNumbersBelowOneAreRefused) {
    // A record as long as the header: if record 0 were let through, its place would be the header
    // itself.
    ASSERT_EQ(lioCreat(path("R.DT").c_str(), 198, 6, 0), 0);
    const int16_t h = lioOpen(path("R.DT").c_str());
    std::vector<unsigned char> rec(198, 0xEE);
    for (int32_t n : {0, -1, INT32_MIN}) {
        EXPECT_EQ(lioWrite(h, n, rec.data()), 0) << n;
        EXPECT_EQ(lioRead(h, n, rec.data()), 0) << n;
        EXPECT_EQ(lioFree(h, n), -1) << n;
    }
    EXPECT_EQ(lioRead(h, 1, rec.data()), 0) << "past the end";
    // 2147483647 times 198 is about 425 thousand million, so the offset has to be worked out in 64
    // bits before it can be found to lie past the end.
    EXPECT_EQ(lioRead(h, INT32_MAX, rec.data()), 0) << "offset beyond 32 bits";
    EXPECT_EQ(lioIRec(h)->modified, 0);
    const auto b = bytes(path("R.DT"));
    // The file is still the bare header, and its first byte is not the 0xEE of the buffer, so no
    // refused write reached it.
    EXPECT_EQ(b.size(), 198u);
    EXPECT_EQ(b[0], 198);
}

}  // namespace
