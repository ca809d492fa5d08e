// The fault sweep of backup and restore: the n-th call of one kind (every kind of the file
// layer's seam: transfers, opens, closes, syncs, renames, unlinks, folders made and synced,
// attributes) failed with EIO, for every n a --repair --backup and a --restore make. A backup
// said to be taken is whole, and one that failed leaves no folder under a backup's name; a
// restore that fails before it replaces anything leaves the set as it was, one that fails part
// way says so, and a second restore without faults always gives the backup's set back.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "cli_fixture.h"
#include "platform/files/dosfile.h"
#include "tests/support/sets.h"
#include "tools/mailgen.h"

namespace {

namespace fs = std::filesystem;
using apptest::Files;
using apptest::files_in;
using clitest::run;

void put_files(const fs::path& dir, const Files& files) {
    fs::create_directories(dir);
    for (const auto& [name, bytes] : files) {
        std::ofstream out(dir / name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
}

void empty_folder(const fs::path& dir) {
    for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
}

// Names in the folder: the backups under their names, the unfinished ones, and the copies a
// restore makes beside the set.
struct Entries {
    std::vector<std::string> backups, partial, temps;
};
Entries entries_in(const fs::path& dir) {
    Entries e;
    for (const auto& f : fs::directory_iterator(dir)) {
        const std::string n = f.path().filename().string();
        if (n.find(".partial-") != std::string::npos)
            e.partial.push_back(n);
        else if (n.find(".backup-") != std::string::npos)
            e.backups.push_back(n);
        else if (n.find(".restore-") != std::string::npos)
            e.temps.push_back(n);
    }
    return e;
}

class BackupFaultSweep : public apptest::InScratchDir {
protected:
    void TearDown() override {
        file_clear_faults();
        apptest::InScratchDir::TearDown();
    }
};

TEST_F(BackupFaultSweep, EveryFailedCallOfABackupOrARestoreIsToldAndLosesNothing) {
    MailSetShape shape = testsupport::crashed_set(60);
    shape.indexes = {{0, 10, 0}, {10, 4, 1}};
    ASSERT_EQ(make_mail_set(shape), "");
    const Files pristine = files_in(".");

    file_reset_counts();
    ASSERT_EQ(run({"--repair", "--backup", "--jobs", "1", "MAIL"}).status, 1);
    const FileCounts backupCalls = file_counts();
    const std::string backupName = entries_in(".").backups.at(0);
    const Files repaired = files_in(".");
    const Files backup = files_in(backupName);
    file_reset_counts();
    ASSERT_EQ(run({"--restore", "--force", backupName}).status, 0);
    const FileCounts restoreCalls = file_counts();
    ASSERT_TRUE(files_in(".") == pristine);

    long faults = 0, backupsTaken = 0, restored = 0, refused = 0, partWay = 0;
    std::vector<std::string> wrong;
    for (int k = 0; k < static_cast<int>(FileOp::Count); ++k) {
        const auto op = static_cast<FileOp>(k);
        for (long n = 1; n <= backupCalls[op]; ++n) {
            const std::string where = "backup, call " + std::to_string(k) + " #" + std::to_string(n) + ": ";
            empty_folder(".");
            put_files(".", pristine);
            file_inject_fault(op, n, EIO);
            const clitest::Run r = run({"--repair", "--backup", "--jobs", "1", "MAIL"});
            file_clear_faults();
            ++faults;
            const Entries e = entries_in(".");
            if (r.out.find("MAIL: backup in ") != std::string::npos) {
                ++backupsTaken;
                if (e.backups.size() != 1 || !(clitest::backup_copies(e.backups[0]) == pristine) ||
                    !fs::exists(fs::path(e.backups[0]) / "MANIFEST"))
                    wrong.push_back(where + "a backup said to be taken is not whole\n" + r.out + r.err);
            } else if (r.err.find("taking the backup") != std::string::npos) {
                if (!e.backups.empty()) wrong.push_back(where + "a failed backup left a folder under a backup's name");
                if (!(files_in(".") == pristine)) wrong.push_back(where + "a failed backup let the repair write");
            }
        }
        for (long n = 1; n <= restoreCalls[op]; ++n) {
            const std::string where = "restore, call " + std::to_string(k) + " #" + std::to_string(n) + ": ";
            empty_folder(".");
            put_files(".", repaired);
            put_files(backupName, backup);
            file_inject_fault(op, n, EIO);
            const clitest::Run r = run({"--restore", "--force", backupName});
            file_clear_faults();
            ++faults;
            if (r.status == 0) {
                ++restored;
                if (!(files_in(".") == pristine)) wrong.push_back(where + "said restored, the set differs\n" + r.out);
                if (!entries_in(".").temps.empty())
                    wrong.push_back(where + "said restored, copies left beside the set");
            } else if (r.err.find("restore failed part way") != std::string::npos) {
                ++partWay;
                if (r.err.find("run the restore again to finish") == std::string::npos && files_in(".") != repaired)
                    wrong.push_back(where + "changed the set without saying so\n" + r.err);
            } else {
                ++refused;
                if (!(files_in(".") == repaired)) wrong.push_back(where + "refused, but the set changed\n" + r.err);
            }
            // Whatever happened, the restore run again gives the backup's set back and clears up.
            const clitest::Run again = run({"--restore", "--force", backupName});
            if (again.status != 0 || !(files_in(".") == pristine) || !entries_in(".").temps.empty())
                wrong.push_back(where + "a second restore did not give the set back\n" + r.err + "--- second:\n" +
                                again.err);
        }
    }
    std::printf(
        "backup fault sweep: %ld faults; backups taken %ld; restores done %ld, refused %ld, failed part way %ld\n",
        faults, backupsTaken, restored, refused, partWay);
    for (size_t i = 0; i < wrong.size() && i < 12; ++i) ADD_FAILURE() << wrong[i];
    EXPECT_EQ(wrong.size(), 0u);
    for (FileOp op : {FileOp::Rename, FileOp::MakeFolder, FileOp::SyncFolder, FileOp::Owner, FileOp::Delete}) {
        EXPECT_GT(backupCalls[op] + restoreCalls[op], 0) << "the sweep reaches call kind " << static_cast<int>(op);
    }
}

}  // namespace
