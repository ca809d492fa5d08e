// Every way a repair can fail: the boxes the operator sees, in order, and what the files hold
// afterwards.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "app/core/repair.h"
#include "app/menu/screen_output.h"
#include "app/menu/menu.h"
#include "btree/btree.h"
#include "btree/isam.h"
#include "fixture.h"
#include "platform/files/critical.h"
#include "platform/files/dosfile.h"
#include "platform/files/lock.h"
#include "screen/error.h"
#include "screen/popup.h"
#include "tests/support/sets.h"
#include "tools/mailgen.h"

namespace {

using apptest::file_bytes;
using apptest::kEscape;
using apptest::kReturn;
using apptest::le16;
using apptest::le32;
using apptest::message_area;
using apptest::typed;
using testsupport::kHdr;
using testsupport::kOffDeletedLink;
using testsupport::kOffModified;
using testsupport::record_at;

// A small sound set: 51 slots of 100 bytes, records 7 and 30 deleted, indexes (0,10,0), (10,4,1).
MailSetShape small_set() { return testsupport::sound_set(51, 3, {7, 30}); }

// Writes a record file by hand: a header with the given record length and `records` slots of
// `fill`, record 1 holding `record1`.
void write_raw_dt(const char* name, int16_t reclen, int records, const std::vector<unsigned char>& record1,
                  unsigned char fill = 'a') {
    std::vector<unsigned char> hdr(kHdr, 0);
    hdr[0] = static_cast<unsigned char>(reclen);
    hdr[1] = static_cast<unsigned char>(static_cast<uint16_t>(reclen) >> 8);
    hdr[2] = 6;
    hdr[4] = 7;
    hdr[6] = hdr[0];
    hdr[7] = hdr[1];
    std::ofstream f(name, std::ios::binary);
    f.write(reinterpret_cast<const char*>(hdr.data()), static_cast<std::streamsize>(kHdr));
    size_t len = reclen > 0 ? static_cast<size_t>(reclen) : 0;
    for (int n = 1; n <= records; ++n) {
        std::vector<unsigned char> rec(len, fill);
        if (n == 1) std::copy(record1.begin(), record1.begin() + std::min(record1.size(), len), rec.begin());
        f.write(reinterpret_cast<const char*>(rec.data()), static_cast<std::streamsize>(rec.size()));
    }
}

std::vector<unsigned char> definitions(std::initializer_list<std::array<int16_t, 3>> defs, int16_t count = -1) {
    std::vector<unsigned char> r;
    auto put = [&](int16_t v) {
        r.push_back(static_cast<unsigned char>(v));
        r.push_back(static_cast<unsigned char>(static_cast<uint16_t>(v) >> 8));
    };
    put(count >= 0 ? count : static_cast<int16_t>(defs.size()));
    for (auto& d : defs) { put(d[0]); put(d[1]); put(d[2]); }
    return r;
}

using Trace = apptest::ScreenTrace;

class Failures : public apptest::InScratchDir {
protected:
    void SetUp() override {
        apptest::InScratchDir::SetUp();
        set_critical_handler(nullptr);
    }
    void TearDown() override {
        file_clear_faults();
        set_critical_handler(nullptr);
        apptest::InScratchDir::TearDown();
    }
    // R, the name, Return, then `answers` (one Return for each box that waits).
    std::vector<std::string> repair(const std::string& name, int answers, Trace& trace) {
        std::vector<int> keys = {'R'};
        for (int k : typed(name)) keys.push_back(k);
        keys.push_back(kReturn);
        keys.insert(keys.end(), static_cast<size_t>(answers), kReturn);
        console_use_keys(keys);
        EXPECT_EQ(popup(2, main_menu, 3, 2, gen_att, 0), 0);
        EXPECT_EQ(console_keys_left(), 0u);
        return trace.shown;
    }
};

const std::string kStart = "Rebuilding file: MAIL.DT|File contains 51 records.";
const std::vector<std::string> kRethread = {"Rethreading delete list.", "Processing: 25", "Processing: 50",
                                            "Done.  2 deleted records in file."};

std::vector<std::string> concat(std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST_F(Failures, NameFieldEscapeAndEmptyName) {
    Trace trace;
    console_use_keys({'R', kEscape});
    EXPECT_EQ(popup(2, main_menu, 3, 2, gen_att, 0), 0);
    EXPECT_TRUE(trace.shown.empty());
    console_use_keys({'R', kReturn, kReturn, kEscape});
    EXPECT_EQ(popup(2, main_menu, 3, 2, gen_att, 0), 0);
    EXPECT_EQ(trace.shown, std::vector<std::string>{"You must specify a file name|Ok"});
    EXPECT_EQ(console_keys_left(), 0u);
}

TEST_F(Failures, MissingFileAndFailedOpen) {
    Trace trace;
    EXPECT_EQ(repair("nope", 1, trace), std::vector<std::string>{"File doesn't exist:  NOPE.DT|Ok"});
    trace.shown.clear();
    std::ofstream("MAIL.DT") << "too short for a header";
    EXPECT_EQ(repair("MAIL", 1, trace),
              std::vector<std::string>{"lioBadOpen() failed badly...can't continue.|Ok"});
}

// A failed seek is no count: the repair stops before anything is written, and an index build
// whose count fails leaves the record file marked as not closed cleanly.
TEST_F(Failures, EndOfFileNotFoundStopsTheRepair) {
    ASSERT_EQ(make_mail_set(small_set()), "");
    const std::vector<unsigned char> before = file_bytes("MAIL.DT");
    Trace trace;
    file_inject_fault(FileOp::Seek, 1, EIO);
    EXPECT_EQ(repair("MAIL", 1, trace), std::vector<std::string>{"Record count failed.|Ok"});
    EXPECT_EQ(file_bytes("MAIL.DT"), before);

    trace.shown.clear();
    file_inject_fault(FileOp::Seek, 2, EIO);  // the count of the first index build
    const std::vector<std::string> shown = repair("MAIL", 3, trace);
    ASSERT_FALSE(shown.empty());
    EXPECT_NE(std::find(shown.begin(), shown.end(), "Record count failed.|Ok"), shown.end());
    EXPECT_EQ(shown.back(), "Index rebuild failed!|Ok");
    EXPECT_EQ(le16(file_bytes("MAIL.DT"), kOffModified), 1) << "not marked closed cleanly";
    for (int h = 0; h < kMaxFiles; ++h) EXPECT_EQ(lioIRec(static_cast<int16_t>(h)), nullptr);
}

// Too little room for the indexes: the menu shows the box of a failed index creation, and the
// set is left as it was.
TEST_F(Failures, TooLittleRoomIsRefusedBeforeAnythingIsWritten) {
    ASSERT_EQ(make_mail_set(small_set()), "");
    const std::vector<unsigned char> before = file_bytes("MAIL.DT");
    const std::vector<unsigned char> index = file_bytes("MAIL.nx0");
    file_inject_free_space(0);
    Trace trace;
    const std::vector<std::string> shown = repair("MAIL", 1, trace);
    file_inject_free_space(-1);
    EXPECT_EQ(shown, std::vector<std::string>{"Index creation failed!|Ok"});
    EXPECT_EQ(file_bytes("MAIL.DT"), before);
    EXPECT_EQ(file_bytes("MAIL.nx0"), index);
    for (int h = 0; h < kMaxFiles; ++h) EXPECT_EQ(lioIRec(static_cast<int16_t>(h)), nullptr);
}

// More slots than a count can hold (a sparse file of some 40 GB): the count is refused, not
// wrapped into a small one that the repair would then rebuild and report complete.
TEST_F(Failures, ASlotCountBeyondWhatACountHoldsStopsTheRepair) {
    write_raw_dt("MAIL.DT", 10, 3, definitions({{0, 4, 0}}));
    if (truncate("MAIL.DT", static_cast<off_t>(record_at(1, 10) + 10 * ((size_t{1} << 32) + 40))) != 0)
        GTEST_SKIP() << "no sparse file of 40 GB here";
    std::vector<unsigned char> before, after;
    ASSERT_TRUE(read_file_prefix("MAIL.DT", record_at(4, 10), before));
    Trace trace;
    EXPECT_EQ(repair("MAIL", 1, trace), std::vector<std::string>{"Record count failed.|Ok"});
    ASSERT_TRUE(read_file_prefix("MAIL.DT", record_at(4, 10), after));
    EXPECT_EQ(after, before) << "nothing written";
    EXPECT_FALSE(std::filesystem::exists("MAIL.nx0"));
}

// A FIFO under the record file's name fails the open at once instead of hanging in it; one
// under an index file's name stops the repair before it writes.
TEST_F(Failures, AFifoInTheSetFailsWithoutHangingOrWriting) {
    ASSERT_EQ(mkfifo("MAIL.DT", 0666), 0);
    Trace trace;
    EXPECT_EQ(repair("MAIL", 1, trace), std::vector<std::string>{"lioBadOpen() failed badly...can't continue.|Ok"});

    std::remove("MAIL.DT");
    ASSERT_EQ(make_mail_set(small_set()), "");
    std::remove("MAIL.nx1");
    ASSERT_EQ(mkfifo("MAIL.nx1", 0666), 0);
    const std::vector<unsigned char> before = file_bytes("MAIL.DT");
    trace.shown.clear();
    EXPECT_EQ(repair("MAIL", 1, trace), std::vector<std::string>{"Index creation failed!|Ok"});
    EXPECT_EQ(file_bytes("MAIL.DT"), before);
}

TEST_F(Failures, RecordLengthThatCannotBeRight) {
    // Zero: the slots cannot be counted, and the header is not written back.
    write_raw_dt("MAIL.DT", 0, 0, {});
    std::vector<unsigned char> before = file_bytes("MAIL.DT");
    Trace trace;
    EXPECT_EQ(repair("MAIL", 1, trace), std::vector<std::string>{"Bad record length (0)|Ok"});
    EXPECT_EQ(file_bytes("MAIL.DT"), before);

    // Below 9: a deleted record could not hold its marker and link, so rethreading fails.
    trace.shown.clear();
    write_raw_dt("MAIL.DT", 8, 30, definitions({{0, 4, 0}}));
    before = file_bytes("MAIL.DT");
    EXPECT_EQ(repair("MAIL", 1, trace),
              (std::vector<std::string>{"Rebuilding file: MAIL.DT|File contains 30 records.",
                                        "Rethreading delete list.",
                                        "Delete list rebuild failed.|File damaged beyond recovery.|Ok"}));
    EXPECT_EQ(file_bytes("MAIL.DT"), before);
    // That box stands a row higher than the others, as the DOS version drew it.
    ASSERT_FALSE(trace.waits.empty());
    EXPECT_EQ(apptest::row_of(trace.waits.back(), "Delete list rebuild failed."), 16) << trace.waits.back();
}

TEST_F(Failures, RethreadingReadFailureLeavesTheFlagOnDisk) {
    ASSERT_EQ(make_mail_set(small_set()), "");
    Trace trace;
    // The record read after "Processing: 25" fails, once record 7 has been rewritten.
    trace.when("Processing: 25", [] { file_inject_fault(FileOp::Read, 1, EIO); });
    EXPECT_EQ(repair("MAIL", 1, trace),
              (std::vector<std::string>{kStart, "Rethreading delete list.", "Processing: 25",
                                        "Delete list rebuild failed.|File damaged beyond recovery.|Ok"}));
    std::vector<unsigned char> dt = file_bytes("MAIL.DT");
    EXPECT_EQ(le16(dt, kOffModified), 1);
    EXPECT_EQ(le32(dt, record_at(7, 100) + kOffDeletedLink), 0);  // record 7 got its new link
}

TEST_F(Failures, IndexRebuildFailures) {
    static const struct {
        const char* name;
        std::vector<IndexDef> defs;
        FileOp op;            // fault injected when `at` is shown (Count: none)
        long nth;
        const char* at;
        std::vector<std::string> after;  // the boxes after the rethreading
        // Record 1's definition cannot be used: the repair refuses with its box before it
        // writes anything, and the set is left byte for byte as it was.
        bool refused = false;
    } cases[] = {
        {"bad start", {{0, 10, 0}, {200, 4, 0}}, FileOp::Count, 0, "", {"Bad start value (200)|Ok"}, true},
        {"start at the record end", {{100, 1, 0}}, FileOp::Count, 0, "", {"Key length bad (1)|Ok"}, true},
        {"key past the record", {{95, 10, 0}}, FileOp::Count, 0, "", {"Key length bad (10)|Ok"}, true},
        {"record file type", {{0, 10, 6}}, FileOp::Count, 0, "", {"Bad index type (6)|Ok"}, true},
        {"negative type", {{0, 10, -1}}, FileOp::Count, 0, "", {"Bad index type (-1)|Ok"}, true},
        {"type that becomes a record file", {{0, 10, 0x86}}, FileOp::Count, 0, "", {"Bad index type (134)|Ok"}, true},
        {"key too long for duplicates", {{0, 18, 0}}, FileOp::Count, 0, "", {"Index creation failed!|Ok"}, true},
        {"record read", {{0, 10, 0}}, FileOp::Read, 1, "Building index MAIL.nx0: 48",
         {"ISAM Index build: 1 indices defined.", "Building index MAIL.nx0: 24",
          "Building index MAIL.nx0: 48", "Read failed on record #50|Ok",
          "Index build failed on index 0|Ok", "Index rebuild failed!|Ok"}},
        {"index close", {{0, 10, 0}}, FileOp::Flush, 1, "Building index MAIL.nx0: 48",
         {"ISAM Index build: 1 indices defined.", "Building index MAIL.nx0: 24",
          "Building index MAIL.nx0: 48", "Index close failed!|Ok",
          "Index build failed on index 0|Ok", "Index rebuild failed!|Ok"}},
        // The third open after the step: creating the file, its reopen to write the header, then
        // the open of the new index.
        {"index open", {{0, 10, 0}}, FileOp::Open, 3, "ISAM Index build",
         {"ISAM Index build: 1 indices defined.", "Index file open failed!|Ok",
          "Index build failed on index 0|Ok", "Index rebuild failed!|Ok"}},
    };
    for (const auto& c : cases) {
        lioCloseAll();
        for (int h = 0; h < kMaxFiles; ++h) lioRelease(static_cast<int16_t>(h));
        file_clear_faults();
        MailSetShape s = small_set();
        s.indexes = c.defs;
        s.build_indexes = false;
        ASSERT_EQ(make_mail_set(s), "") << c.name;
        Trace trace;
        if (c.op != FileOp::Count) {
            FileOp op = c.op;
            long nth = c.nth;
            trace.when(c.at, [op, nth] { file_inject_fault(op, nth, EIO); });
        }
        int boxes = 0;
        for (const auto& a : c.after) boxes += a.find("|Ok") != std::string::npos;
        if (c.refused) {
            const std::vector<unsigned char> dt = file_bytes("MAIL.DT");
            EXPECT_EQ(repair("MAIL", boxes, trace), c.after) << c.name;
            EXPECT_EQ(file_bytes("MAIL.DT"), dt) << c.name;
            EXPECT_FALSE(std::filesystem::exists("MAIL.nx0")) << c.name;
            continue;
        }
        EXPECT_EQ(repair("MAIL", boxes, trace), concat({{kStart}, kRethread, c.after})) << c.name;
        // The record file was given back without its header: the flag set by the first
        // rewritten link stays on disk. No slot stays taken, the index's neither.
        EXPECT_EQ(le16(file_bytes("MAIL.DT"), kOffModified), 1) << c.name;
        for (int h = 0; h < kMaxFiles; ++h)
            EXPECT_EQ(lioIRec(static_cast<int16_t>(h)), nullptr) << c.name << " slot " << h;
    }
}

// The records are read in runs: a run that ends part way (the file cut short while the build
// runs) gives the records before the cut, and the build fails on the first one missing, as a
// read of that record alone fails. Cut at a record inside a run, and at a run's first record.
TEST_F(Failures, RecordRunCutShortNamesTheFirstRecordMissing) {
    for (const int32_t kept : {37, 24}) {
        lioCloseAll();
        for (int h = 0; h < kMaxFiles; ++h) lioRelease(static_cast<int16_t>(h));
        MailSetShape s = small_set();
        s.indexes = {{0, 10, 0}};
        s.build_indexes = false;
        ASSERT_EQ(make_mail_set(s), "");
        Trace trace;
        trace.when("Building index MAIL.nx0: 24",
                   [kept] { ASSERT_EQ(file_truncate("MAIL.DT", static_cast<int64_t>(record_at(kept + 1, 100))), 0); });
        const std::string failed = "Read failed on record #" + std::to_string(kept + 1) + "|Ok";
        EXPECT_EQ(repair("MAIL", 3, trace),
                  concat({{kStart},
                          kRethread,
                          {"ISAM Index build: 1 indices defined.", "Building index MAIL.nx0: 24", failed,
                           "Index build failed on index 0|Ok", "Index rebuild failed!|Ok"}}))
            << "kept " << kept;
    }
}

TEST_F(Failures, InsertionFailure) {
    // Enough records that the tree outgrows the node cache: inserting record 300 has to write
    // a node back to make room, and that write fails.
    MailSetShape s = small_set();
    s.slots = 400;
    s.indexes = {{0, 10, 0}};
    s.build_indexes = false;
    ASSERT_EQ(make_mail_set(s), "");
    Trace trace;
    trace.when("Building index MAIL.nx0: 298", [] { file_inject_fault(FileOp::Write, 1, EIO); });
    std::vector<std::string> shown = repair("MAIL", 3, trace);
    ASSERT_GE(shown.size(), 3u);
    EXPECT_EQ(shown[shown.size() - 3], "Insert failed on record 300.|Ok");
    EXPECT_EQ(shown[shown.size() - 2], "Index build failed on index 0|Ok");
    EXPECT_EQ(shown.back(), "Index rebuild failed!|Ok");
    for (int h = 0; h < kMaxFiles; ++h) EXPECT_EQ(lioIRec(static_cast<int16_t>(h)), nullptr);
}

TEST_F(Failures, RecordOneThatCannotHoldTheDefinitions) {
    static const struct {
        const char* name;
        int16_t reclen;
        int records;
        std::vector<unsigned char> record1;
        bool refused;  // before anything is written: the read's box alone
    } cases[] = {
        {"no record at all", 100, 0, {}, false},
        {"two definitions in 10 bytes", 10, 3, definitions({{0, 4, 0}, {4, 4, 0}}), true},
    };
    for (const auto& c : cases) {
        write_raw_dt("MAIL.DT", c.reclen, c.records, c.record1);
        const std::vector<unsigned char> dt = file_bytes("MAIL.DT");
        Trace trace;
        std::vector<std::string> shown = repair("MAIL", c.refused ? 1 : 2, trace);
        if (c.refused) {
            EXPECT_EQ(shown, std::vector<std::string>{"ISAM header read failed!|Ok"}) << c.name;
            EXPECT_EQ(file_bytes("MAIL.DT"), dt) << c.name;
        } else {
            ASSERT_GE(shown.size(), 2u) << c.name;
            EXPECT_EQ(shown[shown.size() - 2], "ISAM header read failed!|Ok") << c.name;
            EXPECT_EQ(shown.back(), "Index rebuild failed!|Ok") << c.name;
        }
        EXPECT_FALSE(std::filesystem::exists("MAIL.nx0")) << c.name;
    }
}

// A header whose record length the index files and the deleted markers contradict, a record 1
// whose definitions cannot be used, and a record file with another name: one error box each,
// and nothing written.
TEST_F(Failures, AContradictedHeaderOrAnUnusableRecordOneIsRefusedBeforeAnythingIsWritten) {
    static const struct {
        const char* name;
        std::function<void()> damage;
        const char* box;
    } cases[] = {
        {"record length 101",
         [] {
             std::fstream f("MAIL.DT", std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(6);
             f.put(101);
         },
         "Header contradicts the index files.|Ok"},
        {"record length 99",
         [] {
             std::fstream f("MAIL.DT", std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(6);
             f.put(99);
         },
         "Header contradicts the index files.|Ok"},
        {"a definition past the record",
         [] {
             std::fstream f("MAIL.DT", std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(198 + 2);
             f.put(120);
         },
         "Bad start value (120)|Ok"},
        {"not a record file",
         [] {
             std::fstream f("MAIL.DT", std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(2);
             f.put(1);
         },
         "Not a record file.|Ok"},
        {"a record file another name reaches", [] { std::filesystem::create_hard_link("MAIL.DT", "OTHER.DT"); },
         "File has other names.|Ok"},
    };
    for (const auto& c : cases) {
        lioCloseAll();
        ASSERT_EQ(make_mail_set(small_set()), "") << c.name;
        c.damage();
        const apptest::Files before = apptest::files_in(".");
        Trace trace;
        EXPECT_EQ(repair("MAIL", 1, trace), std::vector<std::string>{c.box}) << c.name;
        EXPECT_TRUE(apptest::files_in(".") == before) << c.name;
        for (int h = 0; h < kMaxFiles; ++h) EXPECT_EQ(lioIRec(static_cast<int16_t>(h)), nullptr) << c.name;
    }
}

TEST_F(Failures, UnreasonableIndexCountEndsTheProgramWith255) {
    for (int16_t count : {0, -1, 11}) {
        MailSetShape s = small_set();
        s.index_count = count;
        ASSERT_EQ(make_mail_set(s), "");
        std::vector<unsigned char> nx0 = file_bytes("MAIL.nx0");
        const std::vector<unsigned char> dt = file_bytes("MAIL.DT");
        // The menu stops at once with 255, the error's Ok the last key taken; the stop goes
        // up to main, which gives the terminal back and ends the program with it.
        console_use_keys({'R', 'M', 'A', 'I', 'L', kReturn, kReturn});
        try {
            run_main_menu();
            ADD_FAILURE() << "the menu went on after count " << count;
        } catch (const FatalStop& stop) {
            EXPECT_EQ(stop.status, 255) << count;
            EXPECT_EQ(stop.message, "") << count;  // the box said it all
        }
        EXPECT_EQ(console_keys_left(), 0u) << count;
        EXPECT_EQ(file_bytes("MAIL.nx0"), nx0) << count;  // no index file is touched
        // Refused before anything was written: the record file is as it was.
        EXPECT_EQ(file_bytes("MAIL.DT"), dt) << count;
        for (int h = 0; h < kMaxFiles; ++h) lioRelease(static_cast<int16_t>(h));
    }
}

TEST_F(Failures, UnreasonableIndexCountShowsItsBox) {
    MailSetShape s = small_set();
    s.index_count = 11;
    ASSERT_EQ(make_mail_set(s), "");
    // The box waits for its Ok before the program ends: the child leaves with 42 from there.
    EXPECT_EXIT(
        {
            console_use_keys({'R', 'M', 'A', 'I', 'L', kReturn, kReturn});
            console_set_key_wait_hook([] {
                if (message_area() == "Unreasonable index count:  (11).|Ok") std::exit(42);
            });
            popup(2, main_menu, 3, 2, gen_att, 0);
        },
        ::testing::ExitedWithCode(42), "");
}

// The final sync fails: no success is shown, the failure is, and the file's slot and its lock
// are given back, so that the next repair in the same session goes ahead.
TEST_F(Failures, FailedFinalSyncIsToldInsteadOfSuccessAndFreesTheFile) {
    ASSERT_EQ(make_mail_set(small_set()), "");
    Trace trace;
    trace.when("Built index MAIL.nx1", [] { file_inject_fault(FileOp::Flush, 1, EIO); });
    std::vector<std::string> shown = repair("MAIL", 1, trace);
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back(), "File close failed!|Ok");
    EXPECT_EQ(std::find(shown.begin(), shown.end(), "File rebuild complete.|Ok"), shown.end());
    EXPECT_EQ(message_area(), "");  // the boxes put back what was under them
    for (int h = 0; h < kMaxFiles; ++h) EXPECT_EQ(lioIRec(static_cast<int16_t>(h)), nullptr);

    trace.shown.clear();
    shown = repair("MAIL", 1, trace);
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back(), "File rebuild complete.|Ok");
    EXPECT_EQ(le16(file_bytes("MAIL.DT"), kOffModified), 0);
}

TEST_F(Failures, TenFailedRepairsLeaveTheTableFree) {
    MailSetShape s = small_set();
    s.indexes = {{200, 4, 0}};
    ASSERT_EQ(make_mail_set(s), "");
    for (int i = 0; i < 11; ++i) {
        Trace trace;
        std::vector<std::string> shown = repair("MAIL", 1, trace);
        ASSERT_FALSE(shown.empty());
        EXPECT_EQ(shown.back(), "Bad start value (200)|Ok") << "repair " << i;
    }
    for (int h = 0; h < kMaxFiles; ++h) EXPECT_EQ(lioIRec(static_cast<int16_t>(h)), nullptr);
}

TEST_F(Failures, DiskErrorPromptRetriesAndIgnores) {
    ASSERT_EQ(make_mail_set(small_set()), "");
    set_critical_handler(error_handler);
    // Retry: the prompt shows the error, R tries again and the repair goes on as if nothing
    // had happened.
    {
        Trace trace;
        trace.when("Processing: 25", [] { file_inject_fault(FileOp::Read, 1, EIO); });
        std::vector<std::string> seen;
        console_set_key_wait_hook([&] { seen.push_back(message_area()); });
        console_use_keys({'R', 'M', 'A', 'I', 'L', kReturn, 'r', kReturn});
        EXPECT_EQ(popup(2, main_menu, 3, 2, gen_att, 0), 0);
        EXPECT_NE(std::find_if(seen.begin(), seen.end(), [](const std::string& s) {
                      return s.find("Read fault|Ignore the error") != std::string::npos;
                  }), seen.end());
        EXPECT_EQ(seen.back(), "File rebuild complete.|Ok");
        EXPECT_EQ(le16(file_bytes("MAIL.DT"), kOffModified), 0);
    }
    // Ignore: the failure comes back to the repair, which reports it.
    {
        Trace trace;
        trace.when("Processing: 25", [] { file_inject_fault(FileOp::Read, 1, EIO); });
        console_use_keys({'R', 'M', 'A', 'I', 'L', kReturn, 'i', kReturn});
        EXPECT_EQ(popup(2, main_menu, 3, 2, gen_att, 0), 0);
        EXPECT_EQ(trace.shown.back(), "Delete list rebuild failed.|File damaged beyond recovery.|Ok");
    }
}

TEST_F(Failures, FileInUseByAnotherRun) {
    ASSERT_EQ(make_mail_set(small_set()), "");
    std::vector<unsigned char> before = file_bytes("MAIL.DT");
    const int other = file_open("MAIL.DT");  // another run, holding the file
    ASSERT_GE(other, 0);
    ASSERT_EQ(file_lock(other, LockMode::Shared), LockResult::Taken);
    Trace trace;
    EXPECT_EQ(repair("MAIL", 1, trace), std::vector<std::string>{"File is in use by another program.|Ok"});
    EXPECT_EQ(file_bytes("MAIL.DT"), before);
    file_close(other);
    trace.shown.clear();
    EXPECT_EQ(repair("MAIL", 1, trace).back(), "File rebuild complete.|Ok");
}

TEST_F(Failures, RootNameWithoutExtension) {
    write_raw_dt("MAILDT", 100, 5, definitions({{0, 10, 0}}));
    int16_t h = lioBadOpen("MAILDT");
    ASSERT_NE(h, -1);
    Trace trace;
    console_use_keys({kReturn});
    EXPECT_EQ(rebuild_indexes(isam::current(), h, repair_output()), -1);
    EXPECT_EQ(trace.shown, std::vector<std::string>{"Root file name not ISAM file (?)|Ok"});
}

TEST_F(Failures, LongNamesAndNumbersAreShownWhole) {
    // A path far longer than the 40-character message buffer once allowed.
    std::filesystem::create_directory("a_folder_with_a_rather_long_name");
    std::filesystem::current_path("a_folder_with_a_rather_long_name");
    ASSERT_EQ(make_mail_set(small_set()), "");
    std::filesystem::current_path("..");
    const char* path = "a_folder_with_a_rather_long_name/MAIL.DT";
    int16_t h = lioBadOpen(path);
    ASSERT_NE(h, -1);
    Trace trace;
    EXPECT_EQ(rebuild_indexes(isam::current(), h, repair_output()), 0);
    EXPECT_EQ(trace.shown.back(), "Built index a_folder_with_a_rather_long_name/MAIL.nx1: 48");
    lioRelease(h);
}

}  // namespace
