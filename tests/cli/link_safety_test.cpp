// Links and races in a folder that someone else owns: a symbolic link or a hard link among the
// set's files, a link planted between the delete and the create of an index file, a guessed
// temporary name, a backup folder swapped for a link part way. Each is refused with its reason
// (status 8) and no byte outside the set's folder changes. The moments are reached through the
// file layer's seam, so each run is the same.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "app/check/check.h"
#include "cli_fixture.h"
#include "platform/files/dosfile.h"
#include "tests/support/sets.h"
#include "tools/mailgen.h"

namespace {

namespace fs = std::filesystem;
using apptest::Files;
using apptest::files_in;
using clitest::run;

MailSetShape crashed_set() {
    MailSetShape s = testsupport::crashed_set(60);
    s.indexes = {{0, 10, 0}, {10, 4, 1}};
    return s;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Everything below dir: each file's bytes and mode, each link's target.
std::map<std::string, std::string> tree(const fs::path& dir) {
    std::map<std::string, std::string> t;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        const std::string name = fs::relative(e.path(), dir).string();
        struct stat st;
        if (::lstat(e.path().c_str(), &st) != 0) continue;
        if (S_ISLNK(st.st_mode)) {
            t[name] = "-> " + fs::read_symlink(e.path()).string();
        } else if (S_ISREG(st.st_mode)) {
            const auto b = apptest::file_bytes(e.path().string());
            t[name] = std::to_string(st.st_mode) + " " + std::string(b.begin(), b.end());
        } else {
            t[name] = "folder " + std::to_string(st.st_mode);
        }
    }
    return t;
}

class LinkSafety : public apptest::InScratchDir {
protected:
    void SetUp() override {
        apptest::InScratchDir::SetUp();
        // A private file of someone else's and a record file of another user, out of the set's reach.
        fs::create_directory("outside");
        std::ofstream("outside/secret") << "private, 0600";
        ::chmod("outside/secret", 0600);
        fs::create_directory("outside/theirs");
        fs::current_path("outside/theirs");
        MailSetShape other = crashed_set();
        other.seed = 5;
        EXPECT_EQ(make_mail_set(other), "");
        fs::current_path(dir_);
        fs::create_directory("set");
        fs::current_path("set");
        EXPECT_EQ(make_mail_set(crashed_set()), "");
        fs::current_path(dir_);
        outside_ = tree("outside");
    }
    void TearDown() override {
        file_clear_faults();
        apptest::InScratchDir::TearDown();
    }
    void expect_outside_unchanged() { EXPECT_TRUE(tree("outside") == outside_) << "a byte outside the set changed"; }
    // A crashed set made again in set/, nothing left of an earlier round.
    void fresh_set() {
        fs::remove_all("set");
        fs::remove_all("moved");
        fs::create_directory("set");
        fs::current_path("set");
        ASSERT_EQ(make_mail_set(crashed_set()), "");
        fs::current_path(dir_);
    }
    // The set's folder renamed, and its name made a link to another user's set.
    static void swap_for_link() {
        fs::rename("set", "moved");
        fs::create_directory_symlink(fs::absolute("outside/theirs"), "set");
    }
    std::map<std::string, std::string> outside_;
};

TEST_F(LinkSafety, LinksAmongTheSetsFilesAreRefusedWithTheirReason) {
    const fs::path secret = fs::absolute("outside/secret"), theirs = fs::absolute("outside/theirs/MAIL.DT");
    const struct {
        const char* what;
        const char* name;  // replaced in set/
        std::function<void(const fs::path&)> make;
        const char* kind;
        const char* spelled = nullptr;  // the name the link is made under, when not name
    } cases[] = {
        {"an index file linked to a private file", "MAIL.nx0",
         [&](const fs::path& p) { fs::create_symlink(secret, p); }, "a symbolic link to a file"},
        {"the record file linked to another user's", "MAIL.DT",
         [&](const fs::path& p) { fs::create_symlink(theirs, p); }, "a symbolic link to a file"},
        {"a dangling link for an index file", "MAIL.nx1",
         [&](const fs::path& p) { fs::create_symlink(fs::absolute("outside/none"), p); }, "a symbolic link"},
        {"the record file a hard link to another user's", "MAIL.DT",
         [&](const fs::path& p) { fs::create_hard_link(theirs, p); }, "a file with 2 hard links"},
        // The system finds a name in any letter case: the file judged is the one it opens.
        {"the record file linked to another user's in other letters", "MAIL.DT",
         [&](const fs::path& p) { fs::create_symlink(theirs, p); }, "a symbolic link to a file", "mail.DT"},
        {"the record file a hard link to another user's in other letters", "MAIL.DT",
         [&](const fs::path& p) { fs::create_hard_link(theirs, p); }, "a file with 2 hard links", "Mail.dt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all("set");
        fs::create_directory("set");
        fs::current_path("set");
        ASSERT_EQ(make_mail_set(crashed_set()), "");
        fs::current_path(dir_);
        fs::remove(fs::path("set") / c.name);
        c.make(fs::path("set") / (c.spelled != nullptr ? c.spelled : c.name));
        const auto setBefore = tree("set");
        for (const std::vector<std::string>& args : {std::vector<std::string>{"--repair", "--backup", "set/MAIL"},
                                                     {"--check", "set/MAIL"},
                                                     {"--dump", "set/MAIL"}}) {
            SCOPED_TRACE(args.front());
            const clitest::Run r = run(args);
            EXPECT_EQ(r.status & 8, 8) << r.out << r.err;
            EXPECT_TRUE(contains(r.out + r.err, std::string("not a regular file (") + c.kind)) << r.out << r.err;
            EXPECT_TRUE(tree("set") == setBefore) << "nothing written, no backup taken";
        }
        // The salvage, which writes the header first, writes nothing through a record file's link.
        if (std::string(c.name) == "MAIL.DT") {
            const clitest::Run r = run({"--salvage", "set/MAIL"});
            EXPECT_EQ(r.status & 8, 8) << r.out << r.err;
            EXPECT_TRUE(tree("set") == setBefore) << r.out << r.err;
        }
        expect_outside_unchanged();
    }
    // A restore does not put a set back over a link either.
    fs::remove_all("set");
    fs::create_directory("set");
    fs::current_path("set");
    ASSERT_EQ(make_mail_set(crashed_set()), "");
    fs::current_path(dir_);
    ASSERT_EQ(run({"--repair", "--backup", "set/MAIL"}).status, 1);
    const fs::path backup = clitest::folders_in("set").at(0);
    fs::remove("set/MAIL.nx0");
    fs::create_symlink(secret, "set/MAIL.nx0");
    const auto setBefore = tree("set");
    const clitest::Run r = run({"--restore", "--force", backup.string()});
    EXPECT_EQ(r.status, 8);
    EXPECT_TRUE(contains(r.err, "MAIL.nx0 is a symbolic link in the set; the set was not changed")) << r.err;
    EXPECT_TRUE(tree("set") == setBefore);
    expect_outside_unchanged();
}

// The repair deletes BASE.nxK and then creates it: a link that appears under the name in
// between is never written through. Every open of the repair is tried as the moment.
TEST_F(LinkSafety, ALinkPlantedBetweenTheDeleteAndTheCreateStopsTheRepair) {
    const Files pristine = files_in("set");
    file_reset_counts();
    ASSERT_EQ(run({"--repair", "--jobs", "1", "set/MAIL"}).status, 1);
    const long opens = file_counts()[FileOp::Open];
    int planted = 0;
    for (long n = 1; n <= opens; ++n) {
        fs::remove_all("set");
        fs::create_directory("set");
        for (const auto& [name, bytes] : pristine) {
            std::ofstream out(fs::path("set") / name, std::ios::binary);
            out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        }
        bool now = false;
        file_inject_action(FileOp::Open, n, [&] {
            std::error_code ec;
            for (const char* name : {"set/MAIL.nx0", "set/MAIL.nx1"})
                if (!fs::exists(fs::symlink_status(name, ec))) {
                    fs::create_symlink(fs::absolute("outside/secret"), name);
                    now = true;
                    return;
                }
        });
        const clitest::Run r = run({"--repair", "--jobs", "1", "set/MAIL"});
        file_clear_faults();
        if (!now) continue;
        ++planted;
        SCOPED_TRACE("open #" + std::to_string(n));
        EXPECT_EQ(r.status, 8) << r.out << r.err;
        EXPECT_TRUE(contains(r.err, ": cannot be created: File exists\n")) << r.out << r.err;
        EXPECT_EQ(r.err.rfind("set/MAIL.nx", 0), 0u) << r.err;
        EXPECT_FALSE(contains(r.out, "File rebuild complete.")) << r.out;
        expect_outside_unchanged();
    }
    EXPECT_GE(planted, 2) << "a moment between a delete and its create, for each index";
}

// --restore's copies beside the set have names no one can guess, created exclusively: links
// planted under the names an earlier scheme used (.NAME.restore-PID) are left alone.
TEST_F(LinkSafety, AGuessedTemporaryNameLeadsNowhere) {
    ASSERT_EQ(run({"--repair", "--backup", "set/MAIL"}).status, 1);
    const fs::path backup = clitest::folders_in("set").at(0);
    for (int pid = ::getpid(); pid < ::getpid() + 20; ++pid)
        for (const char* name : {"MAIL.DT", "MAIL.nx0", "MAIL.nx1"}) {
            std::string guess = ".";
            guess.append(name).append(".restore-").append(std::to_string(pid));
            fs::create_symlink(fs::absolute("outside/secret"), fs::path("set") / guess);
        }
    const clitest::Run r = run({"--restore", backup.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    Files now = files_in("set");
    std::erase_if(now, [](const auto& e) { return e.first[0] == '.'; });  // the links, read through
    EXPECT_TRUE(clitest::backup_copies(backup) == now) << "the set is the backup again";
    expect_outside_unchanged();
    long links = 0;
    for (const auto& e : fs::directory_iterator("set")) links += e.is_symlink() ? 1 : 0;
    EXPECT_EQ(links, 60) << "the planted links are neither followed nor removed";
}

// The backup's folder swapped for a link to another folder part way through: no copy lands
// there, and no backup is said to be taken.
TEST_F(LinkSafety, ABackupFolderSwappedForALinkWritesNothingThere) {
    file_reset_counts();
    ASSERT_EQ(run({"--repair", "--backup", "--jobs", "1", "set/MAIL"}).status, 1);
    const long opens = file_counts()[FileOp::Open];
    int swapped = 0;
    for (long n = 1; n <= opens; ++n) {
        fs::remove_all("set");
        fs::create_directory("set");
        fs::current_path("set");
        ASSERT_EQ(make_mail_set(crashed_set()), "");
        fs::current_path(dir_);
        const Files before = files_in("set");
        bool now = false;
        file_inject_action(FileOp::Open, n, [&] {
            for (const auto& e : fs::directory_iterator("set"))
                if (e.is_directory() && !e.is_symlink() && contains(e.path().filename().string(), ".partial-")) {
                    fs::rename(e.path(), "moved-away");
                    fs::create_directory_symlink(fs::absolute("outside"), e.path());
                    now = true;
                    return;
                }
        });
        const clitest::Run r = run({"--repair", "--backup", "--jobs", "1", "set/MAIL"});
        file_clear_faults();
        if (!now) continue;
        ++swapped;
        SCOPED_TRACE("open #" + std::to_string(n));
        EXPECT_EQ(r.status, 8) << r.out << r.err;
        // Found when the folder is opened, or before it is given its name.
        EXPECT_TRUE(contains(r.err, "was replaced while the backup was made: no backup taken") ||
                    (contains(r.err, ".partial-") && contains(r.err, "Not a directory")))
            << r.err;
        EXPECT_TRUE(files_in("set") == before) << "nothing repaired";
        expect_outside_unchanged();
        fs::remove_all("moved-away");
    }
    EXPECT_GE(swapped, 3) << "a moment during each copy";
}

// The set's folder renamed and its name made a link to another user's set while a repair with
// a backup runs, at every open the run makes: the run goes on in the folder it started in,
// and no byte of the other set changes.
TEST_F(LinkSafety, TheSetsFolderSwappedForALinkPartWayLeadsNowhereElse) {
    file_reset_counts();
    ASSERT_EQ(run({"--repair", "--backup", "--jobs", "1", "set/MAIL"}).status, 1);
    const long opens = file_counts()[FileOp::Open];
    for (long n = 1; n <= opens; ++n) {
        SCOPED_TRACE("open #" + std::to_string(n));
        fresh_set();
        file_inject_action(FileOp::Open, n, swap_for_link);
        const clitest::Run r = run({"--repair", "--backup", "--jobs", "1", "set/MAIL"});
        file_clear_faults();
        expect_outside_unchanged();
        if (r.status == 1) {
            EXPECT_EQ(check_base("moved/MAIL").status(), kStatusClean) << "repaired where it started";
            EXPECT_EQ(clitest::folders_in("moved").size(), 1u) << "and its backup there";
        }
        fs::remove("set");
    }
}

// The same swap while a salvage (which writes the header itself) or a restore (which copies the
// backup beside the set and renames the copies over it) runs, at every open each makes: no
// byte of the other set changes.
TEST_F(LinkSafety, TheSetsFolderSwappedForALinkDuringASalvageOrARestoreLeadsNowhereElse) {
    // A salvage that rewrites the header: its first bytes lost.
    auto salvage = [&] {
        fresh_set();
        std::fstream dt("set/MAIL.DT", std::ios::in | std::ios::out | std::ios::binary);
        dt.write("\0\0\0\0\0\0\0\0\0\0", 10);
    };
    salvage();
    file_reset_counts();
    ASSERT_EQ(run({"--salvage", "--jobs", "1", "set/MAIL"}).status, 1);
    const long salvageOpens = file_counts()[FileOp::Open];
    for (long n = 1; n <= salvageOpens; ++n) {
        SCOPED_TRACE("salvage, open #" + std::to_string(n));
        salvage();
        file_inject_action(FileOp::Open, n, swap_for_link);
        run({"--salvage", "--jobs", "1", "set/MAIL"});
        file_clear_faults();
        expect_outside_unchanged();
        fs::remove("set");
    }
    // A restore of a backup taken beside the set.
    auto backed_up = [&] {
        fresh_set();
        EXPECT_EQ(run({"--repair", "--backup", "--jobs", "1", "set/MAIL"}).status, 1);
        return clitest::folders_in("set").at(0).string();
    };
    std::string backup = backed_up();
    file_reset_counts();
    ASSERT_EQ(run({"--restore", "--force", backup}).status, 0);
    const long restoreOpens = file_counts()[FileOp::Open];
    for (long n = 1; n <= restoreOpens; ++n) {
        SCOPED_TRACE("restore, open #" + std::to_string(n));
        backup = backed_up();
        file_inject_action(FileOp::Open, n, swap_for_link);
        run({"--restore", "--force", backup});
        file_clear_faults();
        expect_outside_unchanged();
        fs::remove("set");
    }
    // Without a race: the set's folder moved, with its backup, and its old name made a link to
    // another user's set. The manifest names the old folder, which now leads there.
    backup = backed_up();
    swap_for_link();
    const clitest::Run r = run({"--restore", "--force", "moved/" + fs::path(backup).filename().string()});
    EXPECT_EQ(r.status, 8) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, "that the manifest names is now reached through a link; the set was not changed"))
        << r.err;
    expect_outside_unchanged();
}

}  // namespace
