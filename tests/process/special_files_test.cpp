// Files of a set that are not regular files, and a folder that cannot be listed: every command
// ends at once with status 8 and the reason, and nothing of the set is written.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "tests/app/fixture.h"
#include "tests/process/process.h"
#include "tests/support/sets.h"
#include "tools/mailgen.h"

namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::vector<unsigned char>>;

Files regular_files_in(const fs::path& dir) {
    Files f;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.is_regular_file() && !e.is_symlink()) f[e.path().filename().string()] = apptest::file_bytes(e.path().string());
    return f;
}

MailSetShape crashed_set() { return testsupport::crashed_set(120); }

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class SpecialFiles : public apptest::InScratchDir {
protected:
    // A crash's damage on a set in the folder box, all of it handed to the user the program
    // runs as; `before` is what the folder then holds.
    void make_set_in_box(Files& before) {
        fs::create_directory("box");
        fs::current_path("box");
        ASSERT_EQ(make_mail_set(crashed_set()), "");
        fs::current_path(dir_);
        before = regular_files_in("box");
        proctest::hand_to_user(dir_);
    }
};

TEST_F(SpecialFiles, AFifoOrADeviceInTheSetIsRefusedWithoutHanging) {
    const struct {
        const char* what;
        const char* name;     // replaced in the set
        bool fifo;            // else a link to /dev/zero
        const char* kind;
    } cases[] = {
        {"the record file a FIFO", "MAIL.DT", true, "a FIFO"},
        {"an index file a FIFO", "MAIL.nx1", true, "a FIFO"},
        {"the record file /dev/zero", "MAIL.DT", false, "a symbolic link to a character device"},
        {"an index file /dev/zero", "MAIL.nx0", false, "a symbolic link to a character device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& e : fs::directory_iterator(dir_)) fs::remove_all(e.path());
        ASSERT_EQ(make_mail_set(crashed_set()), "");
        fs::remove(c.name);
        if (c.fifo)
            ASSERT_EQ(mkfifo(c.name, 0666), 0);
        else
            fs::create_symlink("/dev/zero", c.name);
        const Files before = regular_files_in(dir_);
        for (const char* command : {"--check", "--repair", "--dump"}) {
            SCOPED_TRACE(command);
            const proctest::Result r = proctest::run({command, "MAIL"}, dir_.string(), false, std::chrono::seconds(10));
            // The check also reports the crash damage it could read (status 4 with the 8).
            EXPECT_EQ(r.status, std::string(command) == "--check" && c.name != std::string("MAIL.DT") ? 12 : 8) << r.out;
            EXPECT_TRUE(contains(r.out, std::string(c.name) + ": ")) << r.out;
            if (std::string(command) == "--repair") {
                EXPECT_TRUE(contains(r.out, std::string("MAIL.DT: not repaired: checking: ") + c.name +
                                                " is not a regular file (" + c.kind + ")"))
                    << r.out;
            } else {
                EXPECT_TRUE(contains(r.out, std::string("not a regular file (") + c.kind + "): refused")) << r.out;
            }
            EXPECT_TRUE(regular_files_in(dir_) == before);
            EXPECT_EQ(c.fifo, fs::is_fifo(c.name)) << "the special file is left where it was";
        }
    }
}

TEST_F(SpecialFiles, AFolderThatCannotBeListedIsStatusEightWithItsReason) {
    Files before;
    ASSERT_NO_FATAL_FAILURE(make_set_in_box(before));
    // Entered and its files opened, but not listed: write and search, no read.
    ASSERT_EQ(chmod("box", 0300), 0);
    for (const char* command : {"--check", "--repair"}) {
        SCOPED_TRACE(command);
        const proctest::Result r = proctest::run({command, "box/MAIL"}, dir_.string(), true);
        EXPECT_EQ(r.status, 8) << r.out;
        EXPECT_TRUE(contains(r.out, "box/MAIL.DT: ")) << r.out;
        EXPECT_TRUE(contains(r.out, "the folder box cannot be listed: Permission denied")) << r.out;
        EXPECT_FALSE(contains(r.out, "missing")) << r.out;
        if (std::string(command) == "--repair") {
            EXPECT_TRUE(contains(r.out,
                                 "box/MAIL.DT: not repaired: checking: the folder box cannot be listed: "
                                 "Permission denied"))
                << r.out;
        }
    }
    ASSERT_EQ(chmod("box", 0700), 0);
    EXPECT_TRUE(regular_files_in("box") == before) << "nothing was written";
}

// A folder where no index file can be created, with a record file that can be written: the
// repair stops before it writes anything, with the reason.
TEST_F(SpecialFiles, ARepairThatCannotCreateItsIndexesWritesNothing) {
    Files before;
    ASSERT_NO_FATAL_FAILURE(make_set_in_box(before));
    ASSERT_EQ(chmod("box", 0555), 0);
    ASSERT_EQ(chmod("box/MAIL.DT", 0666), 0);
    const proctest::Result r = proctest::run({"--repair", "box/MAIL"}, dir_.string(), true);
    ASSERT_EQ(chmod("box", 0755), 0);
    EXPECT_EQ(r.status, 8) << r.out;
    EXPECT_TRUE(contains(r.out, "box/MAIL: not repaired: the index files cannot be created in the folder box/: "
                                "Permission denied\n"))
        << r.out;
    EXPECT_FALSE(contains(r.out, "Rethreading")) << r.out;
    EXPECT_TRUE(regular_files_in("box") == before) << "nothing was written";
}

}  // namespace
