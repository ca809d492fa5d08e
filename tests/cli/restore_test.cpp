// --restore: a backup put back byte for byte, with the index files it lacks removed, and any
// folder that is not such a backup refused without a change.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "app/check/check.h"
#include "app/cli/restore.h"
#include "cli_fixture.h"
#include "platform/files/dosfile.h"
#include "platform/files/lock.h"
#include "tests/support/sets.h"
#include "tools/mailgen.h"

namespace {

namespace fs = std::filesystem;
using apptest::file_bytes;
using clitest::folders_in;
using clitest::run;

using apptest::Files;
using apptest::files_in;

MailSetShape crashed_set() {
    MailSetShape s = testsupport::crashed_set(120);
    s.stale_upper_indexes = true;  // MAIL.NX0 and MAIL.NX1, as a DOS disk holds them
    return s;
}

class Restore : public apptest::InScratchDir {};

TEST_F(Restore, PutsTheBackupBackByteForByte) {
    fs::create_directory("sub");
    fs::current_path("sub");
    ASSERT_EQ(make_mail_set(crashed_set()), "");
    fs::current_path("..");
    const Files before = files_in("sub");
    ASSERT_EQ(run({"--repair", "--backup", "sub/MAIL"}).status, 1);
    const std::vector<fs::path> backups = folders_in("sub");
    ASSERT_EQ(backups.size(), 1u);
    ASSERT_TRUE(clitest::backup_copies(backups[0]) == before);
    ASSERT_FALSE(files_in("sub") == before);
    std::ofstream("sub/MAIL.nx4") << "an index file the backup does not hold";
    std::ofstream("sub/OTHER.nx4") << "another set's";
    const auto when = fs::last_write_time(backups[0] / "MAIL.DT");

    const std::string folder = backups[0].string() + "/";  // as a shell completes it
    const Files repaired = files_in("sub");
    // MAIL.nx4 came after the repair: the restore refuses without --force and says so.
    const clitest::Run refused = run({"--restore", folder});
    EXPECT_EQ(refused.status, 8);
    EXPECT_NE(refused.err.find("the set has changed since the repair that took this backup: MAIL.nx4 is new"),
              std::string::npos)
        << refused.err;
    EXPECT_TRUE(files_in("sub") == repaired);
    EXPECT_EQ(folders_in("sub").size(), 1u);
    const clitest::Run r = run({"--restore", "--force", folder});
    EXPECT_EQ(r.status, 0) << r.err;
    Files want = before;
    want["OTHER.nx4"] = file_bytes("sub/OTHER.nx4");
    EXPECT_TRUE(files_in("sub") == want) << r.out;
    EXPECT_EQ(fs::last_write_time("sub/MAIL.DT"), when) << "the copy keeps the time";
    EXPECT_NE(r.out.find("sub/MAIL: restored from " + backups[0].string() + ": MAIL.NX0, MAIL.NX1, MAIL.DT"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("sub/MAIL: removed MAIL.nx4 (not in the backup)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("removed MAIL.nx0 (another spelling of MAIL.NX0)"), std::string::npos) << r.out;
    EXPECT_TRUE(clitest::backup_copies(backups[0]) == before) << "the backup stays as it was";
    // The set as the restore found it is kept in a backup of its own, so the restore can be undone.
    const std::vector<fs::path> now = folders_in("sub");
    ASSERT_EQ(now.size(), 2u);
    const fs::path kept = now[0] == backups[0] ? now[1] : now[0];
    Files keptWant = repaired;
    keptWant.erase("OTHER.nx4");
    EXPECT_TRUE(clitest::backup_copies(kept) == keptWant);
    EXPECT_NE(r.out.find("sub/MAIL: the set as it was is kept in " + kept.string()), std::string::npos) << r.out;
    // The set is the crashed one again, and repairs as before.
    EXPECT_EQ(check_base("sub/MAIL").status(), 4);
    EXPECT_EQ(run({"--repair", "sub/MAIL"}).status, 1);
}

TEST_F(Restore, RefusesAFolderThatIsNotSuchABackup) {
    ASSERT_EQ(make_mail_set(crashed_set()), "");
    ASSERT_EQ(run({"--repair", "--backup", "MAIL"}).status, 1);
    const fs::path good = folders_in(".").at(0);
    static const struct {
        const char* name;
        const char* folder;
        void (*make)(const fs::path& good, const fs::path& folder);
        const char* why;
        bool force = false;
    } cases[] = {
        {"missing", "MAIL.backup-20260101-120000", [](const fs::path&, const fs::path&) {},
         "not restored: No such file or directory"},
        {"a file", "MAIL.DT", [](const fs::path&, const fs::path&) {}, "not a folder"},
        {"any folder", "saved", [](const fs::path& g, const fs::path& f) { fs::copy(g, f); },
         "its name is not BASE.backup-YYYYMMDD-HHMMSS"},
        {"a stamp too short", "MAIL.backup-2026", [](const fs::path& g, const fs::path& f) { fs::copy(g, f); },
         "its name is not"},
        {"a wrong separator between date and time", "MAIL.backup-20260101_120000",
         [](const fs::path& g, const fs::path& f) { fs::copy(g, f); }, "its name is not"},
        {"a file of another set", "MAIL.backup-20260101-120000-2",
         [](const fs::path& g, const fs::path& f) {
             fs::copy(g, f);
             std::ofstream(f / "OTHER.DT") << "x";
         },
         "OTHER.DT is not a file of the set MAIL"},
        {"a folder inside", "MAIL.backup-20260101-120001",
         [](const fs::path& g, const fs::path& f) {
             fs::copy(g, f);
             fs::create_directory(f / "MAIL.nx3");
         },
         "MAIL.nx3 is not a file of the set MAIL"},
        {"no record file", "MAIL.backup-20260101-120002",
         [](const fs::path& g, const fs::path& f) {
             fs::copy(g, f);
             fs::remove(f / "MAIL.DT");
         },
         "it holds no MAIL.DT"},
        {"a copy cut short", "MAIL.backup-20260101-120003",
         [](const fs::path& g, const fs::path& f) {
             fs::copy(g, f);
             fs::resize_file(f / "MAIL.DT", fs::file_size(f / "MAIL.DT") - 1);
         },
         "MAIL.DT does not match the manifest: "},
        {"a copy changed", "MAIL.backup-20260101-120006",
         [](const fs::path& g, const fs::path& f) {
             fs::copy(g, f);
             clitest::put_bytes((f / "MAIL.NX0").string(), 300, {0x55});
         },
         "does not match the manifest: its SHA-256 differs"},
        {"a copy missing", "MAIL.backup-20260101-120007",
         [](const fs::path& g, const fs::path& f) {
             fs::copy(g, f);
             fs::remove(f / "MAIL.NX1");
         },
         "MAIL.NX1 is in the manifest but not in the backup: the backup is not whole"},
        {"a file the manifest does not list", "MAIL.backup-20260101-120004",
         [](const fs::path& g, const fs::path& f) {
             fs::copy(g, f);
             fs::copy_file(f / "MAIL.DT", f / "MAIL.nx5");
         },
         "MAIL.nx5 is not in the backup's manifest"},
        {"a manifest cut short", "MAIL.backup-20260101-120008",
         [](const fs::path& g, const fs::path& f) {
             fs::copy(g, f);
             fs::resize_file(f / "MANIFEST", fs::file_size(f / "MANIFEST") - 4);
         },
         "its manifest cannot be read: the backup is not whole"},
        {"a manifest that lists a file outside the backup", "MAIL.backup-20260101-120015",
         [](const fs::path& g, const fs::path& f) {
             fs::copy(g, f);
             std::ifstream in(f / "MANIFEST");
             std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
             text.insert(text.rfind("end\n"), "file 5 " + std::string(64, '0') + " ../MAIL.DT\n");
             std::ofstream(f / "MANIFEST", std::ios::trunc) << text;
         },
         "its manifest cannot be read: the backup is not whole"},
        {"no manifest", "MAIL.backup-20260101-120009",
         [](const fs::path& g, const fs::path& f) {
             fs::copy(g, f);
             fs::remove(f / "MANIFEST");
         },
         "the backup has no manifest (it was cut short, or made by an earlier version); --force"},
        {"a link in the backup", "MAIL.backup-20260101-120010",
         [](const fs::path& g, const fs::path& f) {
             fs::copy(g, f);
             fs::remove(f / "MAIL.NX1");
             fs::create_symlink(fs::absolute(g / "MAIL.NX1"), f / "MAIL.NX1");
         },
         "MAIL.NX1 is a symbolic link"},
        {"a backup folder that is a link", "MAIL.backup-20260101-120011",
         [](const fs::path& g, const fs::path& f) { fs::create_directory_symlink(fs::absolute(g), f); },
         "a symbolic link, not a backup folder"},
        // Made by an earlier version (no manifest), restored with --force: each file is checked.
        {"old: a record file that is not one", "MAIL.backup-20260101-120012",
         [](const fs::path& g, const fs::path& f) {
             fs::copy(g, f);
             fs::remove(f / "MANIFEST");
             std::ofstream(f / "MAIL.DT", std::ios::trunc) << "short";
         },
         "MAIL.DT is not a record file", true},
        {"old: an index that is a record file", "MAIL.backup-20260101-120013",
         [](const fs::path& g, const fs::path& f) {
             fs::copy(g, f);
             fs::remove(f / "MANIFEST");
             fs::copy_file(f / "MAIL.DT", f / "MAIL.nx5");
         },
         "MAIL.nx5 is not an index file", true},
        {"old: two spellings", "MAIL.backup-20260101-120005",
         [](const fs::path& g, const fs::path& f) {
             fs::copy(g, f);
             fs::remove(f / "MANIFEST");
             fs::copy_file(f / "MAIL.NX0", f / "mail.nx0");
         },
         "two spellings of", true},
        {"old: a copy cut short", "MAIL.backup-20260101-120014",
         [](const fs::path& g, const fs::path& f) {
             fs::copy(g, f);
             fs::remove(f / "MANIFEST");
             fs::resize_file(f / "MAIL.DT", fs::file_size(f / "MAIL.DT") - 7);
         },
         "MAIL.DT is not whole: its length (", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.make(good, c.folder);
        const Files before = files_in(".");
        const clitest::Run r = c.force ? run({"--restore", "--force", c.folder}) : run({"--restore", c.folder});
        EXPECT_EQ(r.status, 8);
        EXPECT_NE(r.err.find(std::string(c.folder) + ": not restored: "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
        EXPECT_TRUE(files_in(".") == before);
    }
}

// A stop asked for before the renames leaves the set as it was, copies gone (status 32); a
// restore that goes on renames the index files into place first and the record file last, so
// that a run which finds the new record file finds every file of the backup.
TEST_F(Restore, AStopBeforeTheRenamesChangesNothingAndTheRecordFileGoesLast) {
    ASSERT_EQ(make_mail_set(crashed_set()), "");
    ASSERT_EQ(run({"--repair", "--backup", "MAIL"}).status, 1);
    const fs::path backup = folders_in(".").at(0);
    const Files before = files_in(".");
    std::ostringstream out, err;
    const std::atomic<bool> stop{true};
    EXPECT_EQ(restore_backup(backup.string(), out, err, &stop), kStatusStopped);
    EXPECT_NE(err.str().find("stopped before any file was replaced; the set was not changed"), std::string::npos)
        << err.str();
    EXPECT_TRUE(files_in(".") == before);
    // Beside the set: the backup restored from and the set as it stood, kept first.
    EXPECT_EQ(std::distance(fs::directory_iterator("."), fs::directory_iterator()),
              static_cast<long>(before.size() + 2));

    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, ".", IN_MOVED_TO), 0);
    const std::atomic<bool> go{false};
    file_reset_counts();
    EXPECT_EQ(restore_backup(backup.string(), out, err, &go), kStatusClean) << err.str();
    const long syncs = file_counts()[FileOp::SyncFolder];
    std::vector<std::string> renamed;
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;) {
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
            // The set's files; the folder of the set as it stood is renamed into place too.
            if (e->len > 0 && std::string(e->name).rfind("MAIL.backup-", 0) != 0) renamed.emplace_back(e->name);
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
    }
    ::close(watch);
    EXPECT_EQ(renamed, (std::vector<std::string>{"MAIL.NX0", "MAIL.NX1", "MAIL.DT"}));

    // The folder is synced after the renames, through the file layer: its last folder sync
    // failed fails the restore, with every file already put back (forced: the set has changed
    // since the repair that took the backup).
    std::ostringstream failedErr;
    file_reset_counts();
    file_inject_fault(FileOp::SyncFolder, syncs, EIO);
    EXPECT_EQ(restore_backup(backup.string(), out, failedErr, &go, true), kStatusFailed);
    file_clear_faults();
    EXPECT_NE(failedErr.str().find("restore failed part way: cannot sync the folder"), std::string::npos)
        << failedErr.str();
    EXPECT_NE(failedErr.str().find("already put back: MAIL.NX0, MAIL.NX1, MAIL.DT"), std::string::npos)
        << failedErr.str();
}

TEST_F(Restore, ASetInUseIsRefused) {
    ASSERT_EQ(make_mail_set(crashed_set()), "");
    ASSERT_EQ(run({"--repair", "--backup", "MAIL"}).status, 1);
    const fs::path backup = folders_in(".").at(0);
    const Files before = files_in(".");
    const int fd = file_open_read("MAIL.DT");
    ASSERT_GE(fd, 0);
    ASSERT_EQ(file_lock(fd, LockMode::Shared), LockResult::Taken);  // a check under way
    const clitest::Run r = run({"--restore", backup.string()});
    file_close(fd);
    EXPECT_EQ(r.status, 8);
    EXPECT_NE(r.err.find("File is in use by another program."), std::string::npos) << r.err;
    EXPECT_TRUE(files_in(".") == before) << "no file replaced and no copy left behind";
    EXPECT_EQ(run({"--restore", backup.string()}).status, 0);
}

}  // namespace

namespace {

// --repair --backup, then --restore: the set as it was before the repair, whatever it held (an
// index cut short, two spellings of one); a restore over mail written since the repair is
// refused with what changed, and with --force keeps the set as it then was in a backup.
TEST_F(Restore, UndoesTheRepairAndKeepsMailWrittenSince) {
    ASSERT_EQ(make_mail_set(crashed_set()), "");
    fs::copy_file("MAIL.NX0", "mail.nx0");
    fs::resize_file("MAIL.NX1", 50);
    const Files before = files_in(".");
    ASSERT_EQ(run({"--repair", "--backup", "MAIL"}).status, 1);
    const fs::path backup = folders_in(".").at(0);
    const Files repaired = files_in(".");
    ASSERT_FALSE(repaired == before);

    // A copy a stopped restore left beside the set goes first.
    std::ofstream(".MAIL.DT.restore-Xq3") << "a copy a killed restore left";
    clitest::Run r = run({"--restore", backup.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(files_in(".") == before) << r.out;
    EXPECT_NE(r.out.find("MAIL: removed .MAIL.DT.restore-Xq3 (left by a restore that was stopped)"), std::string::npos)
        << r.out;

    // Repaired again, then the mail system writes a record: the restore would lose it.
    fs::remove_all(backup);
    for (const fs::path& f : folders_in(".")) fs::remove_all(f);
    ASSERT_EQ(run({"--repair", "--backup", "MAIL"}).status, 1);
    const fs::path second = folders_in(".").at(0);
    clitest::put_bytes("MAIL.DT", testsupport::record_at(6, 100) + 20, {'n', 'e', 'w'});
    const Files written = files_in(".");
    r = run({"--restore", second.string()});
    EXPECT_EQ(r.status, 8);
    EXPECT_NE(r.err.find("the set has changed since the repair that took this backup: MAIL.DT (its time, its content)"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(files_in(".") == written);
    EXPECT_EQ(folders_in(".").size(), 1u);

    r = run({"--restore", "--force", second.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(files_in(".") == before);
    const std::vector<fs::path> now = folders_in(".");
    ASSERT_EQ(now.size(), 2u);
    const fs::path kept = now[0] == second ? now[1] : now[0];
    EXPECT_TRUE(clitest::backup_copies(kept) == written) << "the mail written since is kept";
    // And that backup undoes the restore.
    r = run({"--restore", kept.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(files_in(".") == written);
}

}  // namespace

namespace {

// A copy changed in the backup while the restore runs, at every open it makes: the set gets the
// bytes the manifest was checked against, or nothing at all.
TEST_F(Restore, ACopyChangedWhileTheRestoreRunsReplacesNothing) {
    ASSERT_EQ(make_mail_set(crashed_set()), "");
    const Files before = files_in(".");
    ASSERT_EQ(run({"--repair", "--backup", "MAIL"}).status, 1);
    const fs::path backup = folders_in(".").at(0);
    const Files saved = files_in(backup);
    const Files repaired = files_in(".");
    file_reset_counts();
    ASSERT_EQ(run({"--restore", "--force", backup.string()}).status, 0);
    const long opens = file_counts()[FileOp::Open];
    int caughtInTheCopy = 0;
    for (long n = 1; n <= opens; ++n) {
        SCOPED_TRACE("open #" + std::to_string(n));
        for (const fs::path& f : folders_in(".")) fs::remove_all(f);
        for (const auto& e : fs::directory_iterator(".")) fs::remove(e.path());
        for (const auto& [name, bytes] : repaired)
            std::ofstream(name, std::ios::binary)
                .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        fs::create_directory(backup);
        for (const auto& [name, bytes] : saved)
            std::ofstream(backup / name, std::ios::binary)
                .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        file_inject_action(FileOp::Open, n, [&] { clitest::put_bytes((backup / "MAIL.DT").string(), 300, {0x5A}); });
        const clitest::Run r = run({"--restore", "--force", backup.string()});
        file_clear_faults();
        if (r.status == 0) {
            EXPECT_TRUE(files_in(".") == before) << "the bytes checked, not the ones changed after";
        } else {
            EXPECT_EQ(r.status, 8);
            EXPECT_TRUE(files_in(".") == repaired) << r.err;
            caughtInTheCopy +=
                r.err.find("MAIL.DT changed while it was copied; the set was not changed") != std::string::npos ? 1 : 0;
        }
    }
    EXPECT_GE(caughtInTheCopy, 1);
}

}  // namespace
