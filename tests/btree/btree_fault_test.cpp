// Failure paths: each injected transfer failure gives the call's failure result, the
// critical-error hook is asked, and a retry answer lets the call succeed.
#include <cstring>

#include "btree/check.h"
#include "fixture.h"
#include "platform/files/critical.h"

namespace {

// The hook is a plain function and can carry no state, so the test sets its answer and reads what
// it saw through these globals.
int g_answer = kCritIgnore;
int g_asked = 0;
int g_lastCode = -1;
int answer(int code) {
    ++g_asked;
    g_lastCode = code;
    return g_answer;
}

std::vector<unsigned char> key4(uint32_t v) {
    return {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 8),
            static_cast<unsigned char>(v)};
}

class Faults : public TempDir {
protected:
    void SetUp() override {
        TempDir::SetUp();
        g_asked = 0;
        g_answer = kCritIgnore;
        // Installed for every test with a fresh count and the ignore answer. A test that wants a
        // retry sets g_answer itself.
        set_critical_handler(answer);
    }
    void TearDown() override {
        // The hook outlives the fixture, so it is taken out here, or later tests in the same
        // program would still call it.
        set_critical_handler(nullptr);
        TempDir::TearDown();
    }
    // An index of 200 keys (three levels' worth of splits), flushed, with an empty cache.
    int16_t tree() {
        const int16_t h = makeIndex("F.nx0", 4, 0, 0);
        // Only even keys are stored, 2 to 400, with half their value as record number: key 200 has
        // record 100. Odd keys such as 3 and 5 stay free for the inserts under test.
        for (uint32_t k = 1; k <= 200; ++k) lioInsert(h, key4(k * 2).data(), static_cast<int32_t>(k));
        // With the cache empty the next call has to read from the file. Otherwise it could be
        // answered from memory and the injected read fault would never be met.
        lioFlush(h);
        return h;
    }
};

using Call = int32_t (*)(int16_t h);

TEST_F(Faults, EveryIndexCallFailsWithItsResultAndSucceedsOnRetry) {
    static const struct {
        const char* what;
        FileOp op;
        Call call;
        int32_t failure;
    } cases[] = {
        {"insert, read", FileOp::Read, [](int16_t h) { return lioInsert(h, key4(3).data(), 999); }, -1},
        {"search, read", FileOp::Read, [](int16_t h) { return lioSearch(h, key4(100).data()); }, -1},
        {"first, read", FileOp::Read, [](int16_t h) { unsigned char o[4]; return lioFirst(h, o); }, -1},
        {"last, read", FileOp::Read, [](int16_t h) { unsigned char o[4]; return lioLast(h, o); }, -1},
        {"partial, read", FileOp::Read, [](int16_t h) { unsigned char o[4]; return lioSrPrtl(h, key4(7).data(), o); }, -1},
        {"delete, read", FileOp::Read, [](int16_t h) { return lioDelete(h, key4(200).data()); }, -1},
        {"sernum, read", FileOp::Read, [](int16_t h) { return lioSerNum(h, key4(200).data(), 100); }, 0},
        {"flush, write", FileOp::Write, [](int16_t h) { lioInsert(h, key4(5).data(), 5); return int32_t{lioFlush(h)}; }, -1},
        {"flush, sync", FileOp::Flush, [](int16_t h) { lioInsert(h, key4(5).data(), 5); return int32_t{lioFlush(h)}; }, -1},
        {"close, close", FileOp::Close, [](int16_t h) { return int32_t{lioClose(h)}; }, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int32_t ok;
        {
            // A run without faults gives the result the retry must match. It has to differ from
            // the failure result, or the comparison below would prove nothing.
            const int16_t h = tree();
            ok = c.call(h);
            ASSERT_NE(ok, c.failure);
            lioRelease(h);
            ASSERT_EQ(file_delete(path("F.nx0").c_str()), 0);
        }
        for (int answerWith : {kCritIgnore, kCritRetry}) {
            // A fresh tree for each answer, since some of the calls change the index and a second
            // run on the same file could give another result.
            const int16_t h = tree();
            g_answer = answerWith;
            g_asked = 0;
            file_inject_fault(c.op, 1, EIO);
            const int32_t got = c.call(h);
            file_clear_faults();
            // The fault strikes once, so a retry goes through and the hook is asked a single time,
            // whichever answer it gives.
            EXPECT_EQ(g_asked, 1);
            EXPECT_EQ(got, answerWith == kCritRetry ? ok : c.failure);
            lioRelease(h);
            ASSERT_EQ(file_delete(path("F.nx0").c_str()), 0);
        }
    }
}

TEST_F(Faults, RecordCallsFailWithTheirResultsAndChangeNothing) {
    // Without a hook a failed transfer goes straight to the call's failure result, which is what
    // this test looks at.
    set_critical_handler(nullptr);
    ASSERT_EQ(lioCreat(path("R.DT").c_str(), 16, 6, 0), 0);
    const int16_t h = lioOpen(path("R.DT").c_str());
    std::vector<unsigned char> rec(16, 'a');
    for (int32_t n = 1; n <= 4; ++n) ASSERT_EQ(lioWrite(h, lioAvl(h), rec.data()), 16);
    // Leaves record 2 at the head of the free chain and three records in use. The failed calls
    // below must keep both values.
    ASSERT_EQ(lioFree(h, 2), 0);
    IRec* f = lioIRec(h);
    file_inject_fault(FileOp::Read, 1, EIO);
    EXPECT_EQ(lioRead(h, 1, rec.data()), 0);
    file_inject_fault(FileOp::Write, 1, ENOSPC);
    EXPECT_EQ(lioWrite(h, 1, rec.data()), 0);
    file_inject_fault(FileOp::Read, 1, EIO);
    // Reusing a freed record means reading it first, so a read fault can stop lioAvl. The head
    // must stay at 2, or the freed record would be lost from the chain.
    EXPECT_EQ(lioAvl(h), -1);
    EXPECT_EQ(f->freeHead, 2);
    EXPECT_EQ(f->recsUsed, 3);
    file_inject_fault(FileOp::Write, 1, EIO);
    EXPECT_EQ(lioFree(h, 3), -1);
    EXPECT_EQ(f->freeHead, 2);
    EXPECT_EQ(f->recsUsed, 3);
    // The header write that marks the file modified fails: the record write reports it, and
    // the next write marks again.
    ASSERT_EQ(lioFlush(h), 0);
    file_inject_fault(FileOp::Write, 2, EIO);
    EXPECT_EQ(lioWrite(h, 1, rec.data()), 0);
    EXPECT_EQ(f->modified, 0);
    EXPECT_EQ(lioWrite(h, 1, rec.data()), 16);
    // Reads the mark from the file itself, showing that it reached the disk and not just the
    // header in memory.
    EXPECT_EQ(le16(bytes(path("R.DT")), 10), 1);
}

TEST_F(Faults, CreateAndOpenFailuresLeaveNoSlot) {
    file_inject_fault(FileOp::Write, 1, EROFS);
    EXPECT_EQ(lioCreat(path("C.DT").c_str(), 10, 6, 0), -1);
    EXPECT_EQ(g_lastCode, kCritWriteProtected);
    // The failed create leaves its file behind, so it is removed before the name is used again.
    ASSERT_EQ(file_delete(path("C.DT").c_str()), 0);
    ASSERT_EQ(lioCreat(path("C.DT").c_str(), 10, 6, 0), 0);
    file_inject_fault(FileOp::Read, 1, EIO);
    EXPECT_EQ(lioOpen(path("C.DT").c_str()), -1);
    EXPECT_EQ(g_lastCode, kCritReadFault);
    EXPECT_EQ(lioOpen(path("C.DT").c_str()), 0) << "slot 0 was left free";
    g_asked = 0;
    EXPECT_EQ(lioOpen(path("missing.DT").c_str()), -1);
    EXPECT_EQ(g_asked, 0) << "a missing file is not a device error";
}

TEST_F(Faults, FailedInsertLeavesAnIndexThatStillCannotCrash) {
    // A write failing in the middle of the inserts: later calls fail or succeed, never crash,
    // and the page stack never fills however many calls fail in a row.
    const int16_t h = makeIndex("P.nx0", 4, 0, 1);
    // Only 50 different keys for 300 inserts, so each comes six times and the duplicate handling
    // runs too. Faults are set at every 37th insert, eight times in all, and the results go
    // unchecked because either outcome is allowed.
    for (uint32_t k = 1; k <= 300; ++k) {
        if (k % 37 == 0) file_inject_fault(FileOp::Write, 1, EIO, 3);
        auto key = key4(k % 50);
        key.resize(7);  // the duplicate suffix follows the user key
        lioInsert(h, key.data(), static_cast<int32_t>(k));
    }
    file_clear_faults();
    unsigned char out[4];
    for (int i = 0; i < 100; ++i) {
        // Set anew for each call, aimed at the second read so that a call can fail partway down,
        // with pages already held.
        file_inject_fault(FileOp::Read, 2, EIO);
        lioNext(h, out);
        int used = 0;
        for (const PageStackEntry& e : db.pageStack) used += e.used;
        ASSERT_LE(used, 2 * kMaxDepth) << "blocks of failed calls are taken back by the next call";
    }
    // A fault not yet met would still be waiting if the last lioNext read less than twice, and
    // would spoil the final lioFirst.
    file_clear_faults();
    EXPECT_GE(lioFirst(h, out), 0);
}

}  // namespace
