// lioSerNum over duplicates of a damaged tree: a step that does not move forward ends the
// search, so a child key equal to (or below) its separator can neither mislead nor cycle it.
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "fixture.h"

namespace {

constexpr uint32_t kUser = 0x4B4B4B4B;  // every entry's user key

std::vector<unsigned char> key4(uint32_t v) {
    return {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 8),
            static_cast<unsigned char>(v), 0, 0, 0};
}

class SerNum : public TempDir {
protected:
    std::string idx;
    int k = 0;          // stored key length
    int32_t root = 0, leaf = 0;  // the root and the leaf right of its first separator
    std::vector<unsigned char> good;

    size_t keyAt(int32_t n, int i) const { return testsupport::entry_at(n, static_cast<size_t>(k), i); }
    int32_t recOf(int32_t n, int i) const { return be24(good, keyAt(n, i) + static_cast<size_t>(k) + 3); }

    void SetUp() override {
        TempDir::SetUp();
        idx = path("S.nx0");
        const int16_t h = makeIndex("S.nx0", 4, 0, 1);
        ASSERT_GE(h, 0);
        for (int32_t r = 1; r <= 40; ++r) ASSERT_EQ(lioInsert(h, key4(kUser).data(), r), r);
        ASSERT_EQ(lioClose(h), 0);
        good = bytes(idx);
        k = le16(good, testsupport::kOffKeyLen);
        ASSERT_EQ(k, 7);
        root = le32(good, testsupport::kOffRoot);
        leaf = be24(good, keyAt(root, 0) + static_cast<size_t>(k));
        ASSERT_NE(leaf, 0) << "a tree of two levels";
        ASSERT_GE(good.at(testsupport::node_at(leaf, static_cast<size_t>(k))), 2);
    }
    // lioSerNum on the file as it is now, in a child process that a cycle cannot hold up.
    int32_t serNumBounded(int32_t recno) {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        const pid_t child = fork();
        if (child == 0) {
            alarm(10);
            const int16_t h = lioBadOpen(idx.c_str());
            const int32_t r = h < 0 ? -2 : lioSerNum(h, key4(kUser).data(), recno);
            (void)!write(fds[1], &r, sizeof r);
            _exit(0);
        }
        close(fds[1]);
        int32_t r = -3;
        const bool got = read(fds[0], &r, sizeof r) == static_cast<ssize_t>(sizeof r);
        close(fds[0]);
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_TRUE(got) << "lioSerNum did not return within the bound";
        return r;
    }
};

TEST_F(SerNum, FindsEveryDuplicateOfASoundTree) {
    const int16_t h = lioOpen(idx.c_str());
    ASSERT_GE(h, 0);
    for (int32_t r : {1, 17, 40}) EXPECT_EQ(lioSerNum(h, key4(kUser).data(), r), r);
    EXPECT_EQ(lioSerNum(h, key4(kUser).data(), 41), 0);
    ASSERT_EQ(lioClose(h), 0);
    EXPECT_EQ(serNumBounded(recOf(leaf, 1)), recOf(leaf, 1));
}

TEST_F(SerNum, AStepThatDoesNotMoveForwardEndsTheSearch) {
    // The leaf's first key made equal to the separator above it, suffix and all: the step from
    // the separator into the leaf stands still, and the search ends there without a match.
    auto bad = good;
    std::memcpy(&bad.at(keyAt(leaf, 0)), &good.at(keyAt(root, 0)), static_cast<size_t>(k));
    putBytes(idx, 0, bad);
    EXPECT_EQ(serNumBounded(recOf(leaf, 1)), 0);

    // Every key of the leaf below the separator: without the stop, the walk would go from the
    // separator down into the leaf and back up to the separator for ever.
    bad = good;
    for (int i = 0; i < good.at(testsupport::node_at(leaf, static_cast<size_t>(k))); ++i)
        std::memcpy(&bad.at(keyAt(leaf, i)), &good.at(keyAt(root, 0)), static_cast<size_t>(k));
    for (int i = 0; i < good.at(testsupport::node_at(leaf, static_cast<size_t>(k))); ++i)
        std::memset(&bad.at(keyAt(leaf, i) + 4), 0, 3);  // serial 0, below the separator's
    putBytes(idx, 0, bad);
    EXPECT_EQ(serNumBounded(999), 0);
}

}  // namespace
