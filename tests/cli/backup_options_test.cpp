// Where backups go and how many are kept: --backup-dir, --keep and --list-backups, with what
// each prints and what each leaves on disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cli_fixture.h"
#include "tests/support/sets.h"
#include "tools/mailgen.h"

namespace {

namespace fs = std::filesystem;
using apptest::Files;
using apptest::files_in;
using clitest::folders_in;
using clitest::run;

// The set each test starts from. The tests rely on its needing repair: a first --repair --backup
// on it must have work to do and end with status 1.
MailSetShape crashed_set() { return testsupport::crashed_set(80); }

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Runs each test inside a scratch folder, so the relative names below stay in it. A test that
// changes the current folder goes back to dir_ before it goes on.
class BackupOptions : public apptest::InScratchDir {};

TEST_F(BackupOptions, BackupDirTakesTheBackupElsewhereAndTheRestorePutsItBackInTheSet) {
    fs::create_directory("set");
    fs::create_directory("saved");
    // make_mail_set takes no folder and writes into the current one, hence the step into the set's
    // folder and back. An empty string from it means success.
    fs::current_path("set");
    ASSERT_EQ(make_mail_set(crashed_set()), "");
    fs::current_path(dir_);
    const Files before = files_in("set");
    // The slash at the end of saved/ is deliberate: the message checked below must show the path
    // with one slash, not two.
    const clitest::Run r = run({"--repair", "--backup", "--backup-dir", "saved/", "set/MAIL"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(folders_in("set").empty()) << "nothing beside the set";
    const std::vector<fs::path> saved = folders_in("saved");
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].filename().string().rfind("MAIL.backup-", 0), 0u);
    EXPECT_TRUE(has(r.out, "set/MAIL: backup in saved/MAIL.backup-")) << r.out;
    // The copies must equal the files as they were before the repair, not the repaired ones.
    EXPECT_TRUE(clitest::backup_copies(saved[0]) == before);

    // Put back into the set's folder, not beside the backup.
    const clitest::Run back = run({"--restore", saved[0].string()});
    EXPECT_EQ(back.status, 0) << back.err;
    // The repair had changed the set, so equality here shows that the restore really replaced the
    // files.
    EXPECT_TRUE(files_in("set") == before);
    EXPECT_TRUE(has(back.out, ": restored from " + saved[0].string())) << back.out;
    EXPECT_FALSE(fs::exists("saved/MAIL.DT"));

    // A folder that is not there: the repair takes no backup and writes nothing.
    const clitest::Run missing = run({"--repair", "--backup", "--backup-dir", "nowhere", "set/MAIL"});
    EXPECT_EQ(missing.status, 8);
    EXPECT_TRUE(has(missing.err, "set/MAIL.DT: not repaired: taking the backup: cannot make the folder nowhere/"))
        << missing.err;
    // The restore above brought the damaged set back, so a repair that went ahead without its
    // backup would show up as a difference here.
    EXPECT_TRUE(files_in("set") == before);
}

TEST_F(BackupOptions, KeepRemovesTheOldestBackupsOfTheSetOnly) {
    ASSERT_EQ(make_mail_set(crashed_set()), "");
    // Older backups of this set and one of another set, under names of times gone by.
    // A -N of any length, as a name made by hand may have, is ordered as a number.
    for (const char* name : {"MAIL.backup-20200101-000000", "MAIL.backup-20200101-000000-2",
                             "MAIL.backup-20200101-000000-10", "MAIL.backup-20200101-000000-99999999999999999999",
                             "MAIL.backup-20210101-000000", "OTHER.backup-20190101-000000"}) {
        // These folders have no manifest, only a name and one file. With no manifest to name
        // another folder, a backup called after the set still counts as its own.
        fs::create_directory(name);
        std::ofstream(fs::path(name) / "MAIL.DT") << "old";
    }
    // The new backup counts among the two kept. With the five older ones of MAIL that makes six,
    // so four go, and the new one and that of 2021 stay.
    const clitest::Run r = run({"--repair", "--backup", "--keep", "2", "MAIL"});
    EXPECT_EQ(r.status, 1) << r.err;
    std::vector<std::string> names;
    for (const fs::path& f : folders_in(".")) names.push_back(f.filename().string());
    // A folder is listed in no fixed order, so the names are sorted before they are checked by
    // position.
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names[0], "MAIL.backup-20210101-000000");
    EXPECT_EQ(names[1].rfind("MAIL.backup-20", 0), 0u);
    EXPECT_NE(names[1], "MAIL.backup-20210101-000000");
    EXPECT_EQ(names[2], "OTHER.backup-20190101-000000") << "another set's backups are not counted";
    // The line end is part of the text looked for; without it the line for the -2 backup would
    // match as well.
    EXPECT_TRUE(has(r.out, "MAIL: removed the old backup MAIL.backup-20200101-000000\n")) << r.out;
    // One text of three lines, so their order is checked too: 2, 10, then a number of twenty
    // digits that does not fit in 64 bits. Ordered as text, -10 would come before -2.
    EXPECT_TRUE(has(r.out,
                    "MAIL: removed the old backup MAIL.backup-20200101-000000-2\n"
                    "MAIL: removed the old backup MAIL.backup-20200101-000000-10\n"
                    "MAIL: removed the old backup MAIL.backup-20200101-000000-99999999999999999999\n"))
        << r.out;

    // Zero, a word and an empty value are all refused as wrong usage with status 16, which differs
    // from the 8 of a backup that could not be made.
    for (const char* bad : {"0", "x", ""}) {
        const clitest::Run u = run({"--repair", "--backup", "--keep", bad, "MAIL"});
        EXPECT_EQ(u.status, 16) << bad;
        EXPECT_TRUE(has(u.err, "--keep takes a number of backups from 1 up")) << u.err;
    }
    EXPECT_TRUE(has(run({"--repair", "--keep", "2", "MAIL"}).err, "--keep goes with --repair --backup"));
    EXPECT_TRUE(has(run({"--check", "--backup-dir", ".", "MAIL"}).err,
                    "--backup-dir goes with --repair --backup or --list-backups"));
}

// Sets of one base name in several folders, their backups in one --backup-dir: --keep counts
// and removes the set's own backups only, known by the folder their manifests name.
TEST_F(BackupOptions, KeepInASharedBackupDirRemovesTheSetsOwnBackupsOnly) {
    for (const char* d : {"a", "b", "saved"}) fs::create_directory(d);
    for (const char* d : {"a", "b"}) {
        fs::current_path(d);
        ASSERT_EQ(make_mail_set(crashed_set()), "");
        fs::current_path(dir_);
    }
    ASSERT_EQ(run({"--repair", "--backup", "--backup-dir", "saved", "a/MAIL"}).status, 1);
    // Remembers a's backup by its path, as by name alone it looks just like one of b's.
    const std::vector<fs::path> ofA = folders_in("saved");
    ASSERT_EQ(ofA.size(), 1u);
    // With --keep 1, counting by base name would find two backups here and remove a's. Nothing may
    // be removed yet.
    const clitest::Run first = run({"--repair", "--backup", "--backup-dir", "saved", "--keep", "1", "b/MAIL"});
    EXPECT_EQ(first.status, 1) << first.err;
    EXPECT_FALSE(has(first.out, "removed the old backup")) << "b's first backup has no older one\n" << first.out;
    // The run before has already repaired b, so --force is given to have it repaired, and backed
    // up, once more. Now b has two backups and the older must go.
    const clitest::Run r = run({"--repair", "--force", "--backup", "--backup-dir", "saved", "--keep", "1", "b/MAIL"});
    EXPECT_TRUE(has(r.out, "b/MAIL: removed the old backup saved/MAIL.backup-")) << r.out;
    EXPECT_TRUE(fs::exists(ofA[0])) << "a's backup is not b's to remove";
    // One backup of a and the newest of b.
    EXPECT_EQ(folders_in("saved").size(), 2u);
    // Each set's list holds its own backup alone.
    const clitest::Run listA = run({"--list-backups", "--backup-dir", "saved", "a/MAIL"});
    ASSERT_EQ(listA.lines().size(), 1u) << listA.out;
    EXPECT_EQ(listA.lines()[0].rfind("saved/" + ofA[0].filename().string() + ": taken ", 0), 0u) << listA.out;
    EXPECT_EQ(run({"--list-backups", "--backup-dir", "saved", "b/MAIL"}).lines().size(), 1u);
}

TEST_F(BackupOptions, ListBackupsTellsEachBackupAndWhetherItIsWhole) {
    ASSERT_EQ(make_mail_set(crashed_set()), "");
    EXPECT_EQ(run({"--list-backups", "MAIL"}).out, "MAIL: no backups in .\n");
    ASSERT_EQ(run({"--repair", "--backup", "MAIL"}).status, 1);
    const fs::path whole = folders_in(".").at(0);
    // Copies the files directly inside the folder, which takes in the three of the set and the
    // manifest. Each copy is then spoiled in its own way, while the first backup stays whole.
    fs::copy(whole, "MAIL.backup-20200101-000000");
    fs::remove("MAIL.backup-20200101-000000/MANIFEST");
    fs::copy(whole, "MAIL.backup-20200101-000000-2");
    // Cut to 100 bytes while the manifest stays as it was, so the file no longer agrees with its
    // entry.
    fs::resize_file("MAIL.backup-20200101-000000-2/MAIL.nx0", 100);
    fs::create_directory("MAIL.backup-20200101-000000.partial-abc");  // not a backup's name
    // Taken after the spoiling, so that the comparison at the end sees only what the listing
    // itself might change.
    const Files before = files_in(".");

    const clitest::Run r = run({"--list-backups", "MAIL"});
    // Backups that are not whole are told in their lines and do not make the listing fail.
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = r.lines();
    ASSERT_EQ(lines.size(), 3u) << r.out;
    // The manifest is left out of the sum, as it is from the count of 3 files.
    const int64_t bytes = static_cast<int64_t>(fs::file_size(whole / "MAIL.DT") + fs::file_size(whole / "MAIL.nx0") +
                                               fs::file_size(whole / "MAIL.nx1"));
    // The copy was made a moment ago, so the time shown comes from the folder's name and not from
    // the file system. The oldest backup is listed first.
    EXPECT_EQ(lines[0], "MAIL.backup-20200101-000000: taken 2020-01-01 00:00:00, 3 files, " + std::to_string(bytes) +
                            " bytes, no manifest (cut short, or taken by an earlier version)");
    // The number of bytes is not checked for this one: the line is matched in two pieces around
    // it.
    EXPECT_TRUE(has(lines[1], "MAIL.backup-20200101-000000-2: taken 2020-01-01 00:00:00, 3 files, ")) << lines[1];
    EXPECT_TRUE(has(lines[1], " bytes, not whole: MAIL.nx0 is not as the manifest lists it")) << lines[1];
    EXPECT_EQ(lines[2].rfind(whole.filename().string() + ": taken 20", 0), 0u) << lines[2];
    EXPECT_TRUE(has(lines[2], ", 3 files, " + std::to_string(bytes) + " bytes, whole")) << lines[2];
    EXPECT_TRUE(files_in(".") == before) << "listing writes nothing";

    fs::create_directory("elsewhere");
    // An empty folder is a plain answer, no backups, while a folder that is not there is an error
    // with status 8 and the system's reason.
    EXPECT_EQ(run({"--list-backups", "--backup-dir", "elsewhere", "MAIL"}).out, "MAIL: no backups in elsewhere\n");
    const clitest::Run missing = run({"--list-backups", "--backup-dir", "nowhere", "MAIL"});
    EXPECT_EQ(missing.status, 8);
    EXPECT_TRUE(has(missing.err, "MAIL: the backups cannot be listed: the folder nowhere cannot be read: No such file"))
        << missing.err;
}

}  // namespace
