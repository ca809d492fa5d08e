// Which failures of the file layer reach the disk-error prompt: the device's, not the caller's;
// and a close that fails is told once, never retried, and never reported as done.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include "platform/files/critical.h"
#include "platform/files/dosfile.h"
#include "tests/support/scratch_dir.h"

namespace {

std::vector<int> g_codes;
int g_retries = 0;  // answers of retry still to give, then ignore

int prompt(int code) {
    g_codes.push_back(code);
    if (g_retries > 0) {
        --g_retries;
        return kCritRetry;
    }
    return kCritIgnore;
}

class FileErrors : public ::testing::Test {
protected:
    testsupport::ScratchDir scratch{"fserr"};
    std::string dir = scratch.path();
    void SetUp() override {
        std::ofstream(dir + "/F", std::ios::binary) << "0123456789";
        file_clear_faults();
        g_codes.clear();
        g_retries = 0;
        set_critical_handler(prompt);
    }
    void TearDown() override {
        set_critical_handler(nullptr);
        file_clear_faults();
    }
    std::string file() const { return dir + "/F"; }
};

TEST_F(FileErrors, OnlyDeviceErrorsOfAnOpenReachThePrompt) {
    static const struct {
        int err;
        std::vector<int> codes;  // what the prompt is asked, in order
    } cases[] = {
        {EIO, {kCritReadFault}},
        {EROFS, {kCritWriteProtected}},
        {ENXIO, {kCritDriveNotReady}},
        {ENOENT, {}},
        {ENOTDIR, {}},
        {EACCES, {}},
        {EISDIR, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        g_codes.clear();
        file_inject_fault(FileOp::Open, 1, c.err);
        errno = 0;
        EXPECT_EQ(file_open_read(file().c_str()), -1);
        EXPECT_EQ(errno, c.err) << "the caller learns why";
        EXPECT_EQ(g_codes, c.codes);
    }
    // A retry answer opens the file once the device is back.
    g_codes.clear();
    g_retries = 1;
    file_inject_fault(FileOp::Open, 1, EIO);
    const int fd = file_open_read(file().c_str());
    EXPECT_GE(fd, 0);
    EXPECT_EQ(g_codes, std::vector<int>{kCritReadFault});
    EXPECT_EQ(file_close(fd), 0);
    // The system's own answers for a missing name or a file used as a folder: no prompt.
    g_codes.clear();
    EXPECT_EQ(file_open((dir + "/absent").c_str()), -1);
    EXPECT_EQ(file_create((dir + "/absent/x").c_str()), -1);
    EXPECT_EQ(file_create((file() + "/x").c_str()), -1);
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_TRUE(g_codes.empty());
}

TEST_F(FileErrors, AFailingCloseIsToldOnceAndNotRetried) {
    // A descriptor number that is not open: the system's close fails (EBADF).
    const int fd = ::open(file().c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::close(fd), 0);
    g_retries = 5;  // even an answer of retry cannot bring the descriptor back
    EXPECT_EQ(file_close(fd), -1);
    EXPECT_EQ(g_codes, std::vector<int>{kCritGeneralFailure});
    EXPECT_EQ(g_retries, 4);

    // A failure before the system was called can be retried.
    g_codes.clear();
    g_retries = 1;
    const int open = file_open(file().c_str());
    ASSERT_GE(open, 0);
    file_inject_fault(FileOp::Close, 1, EIO);
    EXPECT_EQ(file_close(open), 0);
    EXPECT_EQ(g_codes, std::vector<int>{kCritWriteFault});
}

TEST_F(FileErrors, WriteFilePrefixReportsAFailingClose) {
    set_critical_handler(nullptr);
    // The descriptor the helper will get: the failing close releases it all the same.
    const int next = ::open(file().c_str(), O_RDONLY);
    ASSERT_GE(next, 0);
    ::close(next);
    file_inject_fault(FileOp::Close, 1, EIO);
    EXPECT_FALSE(write_file_prefix(file().c_str(), "AB", 2));
    EXPECT_EQ(fcntl(next, F_GETFD), -1) << "the failed close left no descriptor open";
    file_inject_fault(FileOp::Write, 1, EIO);
    EXPECT_FALSE(write_file_byte0(file().c_str(), 'Z'));
    EXPECT_TRUE(write_file_prefix(file().c_str(), "CD", 2));
    std::vector<unsigned char> got;
    ASSERT_TRUE(read_file_prefix(file().c_str(), 3, got));
    EXPECT_EQ(got, (std::vector<unsigned char>{'C', 'D', '2'}));
}

}  // namespace

// A FIFO, a socket, a device or a folder under a file's name is refused at once (a FIFO would
// block the open for ever, and a socket fails it as a device that is not ready would), with
// EINVAL and without the prompt, by every way of opening.
TEST_F(FileErrors, OnlyRegularFilesAreOpened) {
    const std::string fifo = dir + "/P";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    ASSERT_EQ(symlink("/dev/zero", (dir + "/Z").c_str()), 0);
    ASSERT_EQ(mkdir((dir + "/D").c_str(), 0777), 0);
    const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sockPath = dir + "/S";
    ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
    std::copy(sockPath.begin(), sockPath.end(), addr.sun_path);
    ASSERT_EQ(bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    close(sock);
    for (const std::string name : {"P", "S", "Z", "D"}) {
        SCOPED_TRACE(name);
        const std::string path = dir + "/" + name;
        errno = 0;
        EXPECT_EQ(file_open_read(path.c_str()), -1);
        EXPECT_EQ(errno, EINVAL);
        errno = 0;
        EXPECT_EQ(file_open(path.c_str()), -1);
        EXPECT_TRUE(errno == EINVAL || errno == EISDIR) << errno;
        // A name that is taken is never created over, whatever it names.
        errno = 0;
        EXPECT_EQ(file_create(path.c_str()), -1);
        EXPECT_EQ(errno, EEXIST);
        std::vector<unsigned char> got;
        EXPECT_FALSE(read_file_prefix(path.c_str(), 16, got));
    }
    EXPECT_TRUE(g_codes.empty());
    // A regular file still opens, and reads block as they always did (no O_NONBLOCK left).
    const int fd = file_open_read(file().c_str());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    file_close(fd);
}
