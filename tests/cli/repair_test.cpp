// --repair: the same files as the menu's repair, a clean check afterwards, the lock that keeps
// two runs apart, backups, and the JSON document.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/cli/backup.h"
#include "app/check/check.h"
#include "app/menu/menu.h"
#include "app/core/repair.h"
#include "app/menu/screen_output.h"
#include "btree/isam.h"
#include "cli_fixture.h"
#include "platform/console/console.h"
#include "platform/files/dosfile.h"
#include "platform/files/lock.h"
#include "screen/popup.h"
#include "tests/support/sets.h"
#include "tools/mailgen.h"

namespace {

namespace fs = std::filesystem;
using apptest::file_bytes;
using clitest::run;

using apptest::Files;
using apptest::files_in;

// A crash's damage on a set of 51 slots with two indexes.
MailSetShape crashed_set(uint32_t seed = 5) { return testsupport::crashed_set(51, seed, {7, 30}); }

class Repair : public apptest::InScratchDir {};

TEST_F(Repair, RepairsPrintsEachMessageAndChecksClean) {
    ASSERT_EQ(make_mail_set(crashed_set()), "");
    ASSERT_EQ(check_base("MAIL").status(), 4);
    const clitest::Run r = run({"--repair", "MAIL"});
    EXPECT_EQ(r.status, 1);
    std::vector<std::string> lines = r.lines();
    // The findings of the check before come first; from the repair's first message on:
    auto from = std::find(lines.begin(), lines.end(), "MAIL: Rebuilding file: MAIL.DT");
    ASSERT_NE(from, lines.end()) << r.out;
    const std::vector<std::string> want = {
        "MAIL: Rebuilding file: MAIL.DT",
        "MAIL: File contains 51 records.",
        "MAIL: Rethreading delete list.",
        "MAIL: Done.  2 deleted records in file.",
        "MAIL: ISAM Index build: 2 indices defined.",
        "MAIL: Built index MAIL.nx0: 48",
        "MAIL: Built index MAIL.nx1: 48",
        "MAIL: File rebuild complete.",
        "MAIL.DT: clean, slots 51, live 49, deleted 2",
    };
    std::vector<std::string> tail(from, lines.end());
    ASSERT_GE(tail.size(), want.size());
    tail.resize(want.size());
    EXPECT_EQ(tail, want);
    EXPECT_EQ(check_base("MAIL").status(), 0);
    EXPECT_EQ(run({"--repair", "MAIL"}).status, 0);  // nothing wrong any more
}

TEST_F(Repair, GivesTheSameFilesAsTheMenu) {
    for (uint32_t seed : {5u, 6u}) {
        SCOPED_TRACE(seed);
        for (const char* dir : {"menu", "cli"}) {
            fs::remove_all(dir);
            fs::create_directory(dir);
            fs::current_path(dir);
            MailSetShape s = crashed_set(seed);
            s.slots = 700;
            s.deleted = {};
            s.deleted_share = 0.2;
            s.partial_bytes = seed == 6 ? 9 : 0;
            s.stale_upper_indexes = seed == 6;
            ASSERT_EQ(make_mail_set(s), "");
            fs::current_path("..");
        }
        fs::current_path("menu");
        console_use_keys({'R', 'M', 'A', 'I', 'L', apptest::kReturn, apptest::kReturn});
        EXPECT_EQ(popup(2, main_menu, 3, 2, gen_att, 0), 0);
        EXPECT_EQ(console_keys_left(), 0u);
        fs::current_path("..");
        EXPECT_EQ(run({"--repair", "cli/MAIL"}).status, 1);
        EXPECT_EQ(check_base("menu/MAIL").status(), 0) << "the menu repaired nothing";
        const Files menu = files_in("menu"), cli = files_in("cli");
        EXPECT_EQ(menu.size(), cli.size());
        for (const auto& [name, bytes] : menu) {
            ASSERT_TRUE(cli.count(name)) << name;
            EXPECT_TRUE(cli.at(name) == bytes) << name << " differs";
        }
    }
}

// A base of any length in any folder: the command line reaches the files through the folder,
// and the headers hold the names alone, exactly as a menu repair run inside that folder leaves
// them. The menu's name field holds 8 characters, so a longer base is repaired through the very
// call the menu makes with the name it is given.
TEST_F(Repair, ALongBaseInAnotherFolderGivesTheSameFilesAsTheMenuInThatFolder) {
    // Together with the folder the paths pass the 64 characters a header holds.
    const fs::path deep = dir_ / "a_folder_whose_name_is_long_enough_to_pass_the_64_characters";
    const struct {
        std::string base;
        bool typed;  // typed into the menu's name field
    } cases[] = {{"MAILBOX8", true}, {"Mailbox-of-the-year-2026", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base);
        for (const char* side : {"menu", "cli"}) {
            fs::remove_all(deep / side);
            fs::create_directories(deep / side);
            fs::current_path(deep / side);
            MailSetShape s = crashed_set(7);
            s.base = c.base;
            s.slots = 300;
            ASSERT_EQ(make_mail_set(s), "");
        }
        fs::current_path(deep / "menu");
        if (c.typed) {
            std::vector<int> keys = {'R'};
            for (int k : apptest::typed(c.base)) keys.push_back(k);
            keys.insert(keys.end(), {apptest::kReturn, apptest::kReturn});
            console_use_keys(keys);
            EXPECT_EQ(popup(2, main_menu, 3, 2, gen_att, 0), 0);
        } else {
            apptest::ScreenTrace trace;
            console_use_keys({apptest::kReturn});
            EXPECT_EQ(repair_mail_file({isam::current(), c.base + ".DT", repair_output()}), RepairStatus::Repaired);
            EXPECT_EQ(trace.shown.front(), "Rebuilding file: " + std::string("MAILBOX-OF-THE-YEAR-2026.DT") +
                                               "|File contains 300 records.");
        }
        EXPECT_EQ(console_keys_left(), 0u);
        fs::current_path(dir_);
        const clitest::Run r = run({"--repair", (deep / "cli" / c.base).string()});
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find("Built index " + c.base + ".nx1: "), std::string::npos) << r.out;
        EXPECT_EQ(check_base((deep / "menu" / c.base).string()).status(), 0) << "the menu repaired nothing";
        const Files menu = files_in(deep / "menu"), cli = files_in(deep / "cli");
        EXPECT_EQ(menu.size(), cli.size());
        for (const auto& [name, bytes] : menu) {
            ASSERT_TRUE(cli.count(name)) << name;
            EXPECT_TRUE(cli.at(name) == bytes) << name << " differs";
            // The header names the file alone, never its folder.
            const std::string stored(reinterpret_cast<const char*>(bytes.data()) + 97);
            EXPECT_EQ(stored, name);
        }
        // Nothing was written where the command line ran.
        EXPECT_FALSE(fs::exists(dir_ / (c.base + ".DT")));
        EXPECT_FALSE(fs::exists(dir_ / (c.base + ".nx0")));
    }
}

// A base too long for a header's 64 characters with its index extension is refused, untouched.
TEST_F(Repair, ABaseLongerThanAHeaderHoldsIsRefusedUntouched) {
    MailSetShape s = crashed_set();
    s.base = std::string(61, 'm');
    s.build_indexes = false;  // the library cannot create them either
    ASSERT_EQ(make_mail_set(s), "");
    const std::vector<unsigned char> before = file_bytes(s.base + ".DT");
    const clitest::Run r = run({"--repair", s.base});
    EXPECT_EQ(r.status, 8);
    EXPECT_NE(r.err.find("not repaired: starting: the base name is longer than the 60 characters a file header holds"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(file_bytes(s.base + ".DT"), before);
}

TEST_F(Repair, ALockedFileIsRefusedAndLeftAlone) {
    ASSERT_EQ(make_mail_set(crashed_set()), "");
    const Files before = files_in(".");
    for (LockMode mode : {LockMode::Exclusive, LockMode::Shared}) {
        const int fd = file_open_read("MAIL.DT");
        ASSERT_GE(fd, 0);
        ASSERT_EQ(file_lock(fd, mode), LockResult::Taken);
        const clitest::Run check = run({"--check", "MAIL"});
        if (mode == LockMode::Exclusive) {
            EXPECT_EQ(check.status, 8);
            EXPECT_NE(check.err.find("MAIL.DT: checking: File is in use by another program."), std::string::npos)
                << check.err;
        } else {
            EXPECT_EQ(check.status, 4);  // two checks may run at once
        }
        const clitest::Run repair = run({"--repair", "--backup", "MAIL"});
        EXPECT_EQ(repair.status, 8);
        // Its check before is refused where a check is; the repair's own lock where only a
        // repair is.
        EXPECT_EQ(repair.err, mode == LockMode::Exclusive
                                  ? "MAIL.DT: not repaired: checking: File is in use by another program.\n"
                                  : "MAIL.DT: not repaired: in use by another program (another run holds its lock)\n");
        EXPECT_TRUE(files_in(".") == before);
        EXPECT_EQ(std::distance(fs::directory_iterator("."), fs::directory_iterator()), static_cast<long>(before.size()))
            << "no backup folder";
        file_close(fd);
    }
    EXPECT_EQ(run({"--repair", "MAIL"}).status, 1);
}

// The same with the lock held by another process for as long as the run lasts.
TEST_F(Repair, ARunInAnotherProcessKeepsTheRepairOut) {
    ASSERT_EQ(make_mail_set(crashed_set()), "");
    const Files before = files_in(".");
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int fd = file_open_read("MAIL.DT");
        const char ok = fd >= 0 && file_lock(fd, LockMode::Exclusive) == LockResult::Taken ? 'y' : 'n';
        (void)!write(ready[1], &ok, 1);
        char c;
        (void)!read(done[0], &c, 1);
        _exit(0);
    }
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    EXPECT_EQ(ok, 'y');
    EXPECT_EQ(run({"--repair", "MAIL"}).status, 8);
    EXPECT_EQ(run({"--check", "MAIL"}).status, 8);
    // The dump takes the shared lock as the check does, and prints no half-rewritten header.
    const clitest::Run dumped = run({"--dump", "MAIL"});
    EXPECT_EQ(dumped.status, 8);
    EXPECT_EQ(dumped.out, "");
    EXPECT_EQ(dumped.err, "MAIL.DT: dumping: File is in use by another program.\n");
    EXPECT_TRUE(files_in(".") == before);
    (void)!write(done[1], "x", 1);
    int status = 0;
    waitpid(child, &status, 0);
    for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
    EXPECT_EQ(run({"--repair", "MAIL"}).status, 1);
}

// The lock the repair takes for its backup is held through the repair: at the repair's own lock
// call (the third of the run, after the check's and the backup's), with the backup taken,
// another run trying the lock from a thread of its own finds the set in use.
TEST_F(Repair, TheBackupsLockIsHeldThroughTheRepair) {
    ASSERT_EQ(make_mail_set(crashed_set()), "");
    bool backedUp = false;
    LockResult other = LockResult::Taken;
    file_inject_action(FileOp::Lock, 3, [&] {
        backedUp = !clitest::folders_in(".").empty();
        std::thread([&] {
            const int fd = file_open_read("MAIL.DT");
            if (fd >= 0) other = file_lock(fd, LockMode::Exclusive);
            if (fd >= 0) file_close(fd);
        }).join();
    });
    const clitest::Run r = run({"--repair", "--backup", "MAIL"});
    file_clear_faults();
    EXPECT_TRUE(backedUp);
    EXPECT_EQ(other, LockResult::InUse);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(check_base("MAIL").status(), 0);
}

TEST_F(Repair, ProgressBarGoesToTheErrorStreamOnly) {
    MailSetShape s = crashed_set();
    s.slots = 600;
    s.deleted = {};
    ASSERT_EQ(make_mail_set(s), "");
    std::ostringstream out, err;
    EXPECT_EQ(cli_run({"--repair", "MAIL"}, out, err, true), 1);
    EXPECT_NE(err.str().find("%  Processing: "), std::string::npos) << err.str();
    EXPECT_EQ(err.str().substr(err.str().size() - 4), "\r\033[K") << "the bar is wiped at the end";
    EXPECT_EQ(out.str().find('\r'), std::string::npos);
    EXPECT_EQ(out.str().find("Processing"), std::string::npos);
    // One set, on a machine of four cores at the default --jobs: the bar is drawn all the same.
    ASSERT_EQ(make_mail_set(s), "");
    std::ostringstream out4, err4;
    EXPECT_EQ(cli_run({"--repair", "MAIL"}, out4, err4, true, 4), 1);
    EXPECT_NE(err4.str().find("%  Processing: "), std::string::npos) << err4.str();
}

// The shares a bar drew on err, in order.
std::vector<int> bar_shares(const std::string& err) {
    std::vector<int> shares;
    for (size_t at = 0; (at = err.find("] ", at)) != std::string::npos; ++at) {
        const size_t pct = err.find('%', at);
        if (pct == std::string::npos || pct > at + 6) continue;
        shares.push_back(std::stoi(err.substr(at + 2, pct - at - 2)));
    }
    return shares;
}

// Builds side by side move the bar while they run (those beside the one told count as they
// go): the bar never goes back, the lines are those of builds one at a time, and the files too.
TEST_F(Repair, BuildsSideBySideMoveTheBarWithoutChangingALine) {
    MailSetShape s = crashed_set();
    s.slots = 200000;
    s.deleted = {};
    std::map<std::string, std::string> lines;
    std::map<std::string, std::vector<unsigned char>> files;
    for (const std::string jobs : {"1", "4"}) {
        fs::remove_all("MAIL.DT");
        for (const char* nx : {"MAIL.nx0", "MAIL.nx1"}) fs::remove_all(nx);
        ASSERT_EQ(make_mail_set(s), "");
        std::ostringstream out, err;
        EXPECT_EQ(cli_run({"--repair", "--jobs", jobs, "MAIL"}, out, err, true), 1);
        lines[jobs] = out.str();
        const std::vector<int> shares = bar_shares(err.str());
        ASSERT_FALSE(shares.empty()) << err.str();
        for (size_t i = 1; i < shares.size(); ++i)
            EXPECT_LE(shares[i - 1], shares[i]) << "draw " << i << " of --jobs " << jobs;
        EXPECT_EQ(err.str().substr(err.str().size() - 4), "\r\033[K");
        for (const char* f : {"MAIL.DT", "MAIL.nx0", "MAIL.nx1"}) files[jobs + f] = apptest::file_bytes(f);
    }
    EXPECT_EQ(lines["1"], lines["4"]);
    for (const char* f : {"MAIL.DT", "MAIL.nx0", "MAIL.nx1"})
        EXPECT_TRUE(files[std::string("1") + f] == files[std::string("4") + f]) << f;
}

TEST_F(Repair, BackupHoldsTheOldFilesWhateverTheirCase) {
    MailSetShape s = crashed_set();
    s.stale_upper_indexes = true;  // MAIL.NX0, MAIL.NX1
    ASSERT_EQ(make_mail_set(s), "");
    fs::rename("MAIL.DT", "Mail.dt");
    std::ofstream("OTHER.nx0") << "not of this base";
    const Files before = files_in(".");
    const clitest::Run r = run({"--repair", "--backup", "MAIL"});
    EXPECT_EQ(r.status, 1);
    std::vector<fs::path> folders;
    for (const auto& e : fs::directory_iterator("."))
        if (e.is_directory()) folders.push_back(e.path().filename());
    ASSERT_EQ(folders.size(), 1u);
    const std::string name = folders[0].string();
    EXPECT_EQ(name.rfind("MAIL.backup-", 0), 0u) << name;
    EXPECT_EQ(name.size(), std::string("MAIL.backup-YYYYMMDD-HHMMSS").size()) << name;
    Files want = before;
    want.erase("OTHER.nx0");
    EXPECT_TRUE(clitest::backup_copies(folders[0]) == want);
    EXPECT_NE(r.out.find("backup in MAIL.backup-"), std::string::npos);
}

// A backup is a copy of the set at one moment: a record file that cannot be locked refuses it
// (without --backup the repair's own lock then refuses the repair). New index files that cannot
// be given the record file's mode and owner stop the repair, which says why.
TEST_F(Repair, ALockOrAnOwnerThatCannotBeHadIsToldAndNothingIsRepaired) {
    ASSERT_EQ(make_mail_set(crashed_set()), "");
    const Files before = files_in(".");
    file_inject_fault(FileOp::Lock, 2, ENOLCK);  // the first is the check's, the second the backup's
    clitest::Run r = run({"--repair", "--backup", "MAIL"});
    file_clear_faults();
    EXPECT_EQ(r.status, 8);
    EXPECT_EQ(r.err, "MAIL.DT: not repaired: cannot lock the file for the backup: No locks available\n");
    EXPECT_TRUE(files_in(".") == before);
    EXPECT_TRUE(clitest::folders_in(".").empty()) << "no backup taken";

    file_inject_fault(FileOp::Owner, 1, EPERM);
    r = run({"--repair", "--jobs", "1", "MAIL"});
    file_clear_faults();
    EXPECT_EQ(r.status, 8);
    EXPECT_EQ(r.err, "MAIL.nx0: cannot be given its owner and mode: Operation not permitted\n");
    EXPECT_EQ(run({"--repair", "MAIL"}).status, 1) << "the next repair mends the set";
}

TEST_F(Repair, AFailingBackupRepairsNothing) {
    ASSERT_EQ(make_mail_set(crashed_set()), "");
    const Files before = files_in(".");
    // No room: the first write of the copy fails.
    file_inject_fault(FileOp::Write, 1, ENOSPC);
    const clitest::Run r = run({"--repair", "--backup", "MAIL"});
    file_clear_faults();
    EXPECT_EQ(r.status, 8);
    EXPECT_NE(r.err.find("MAIL.DT: not repaired: taking the backup: cannot write MAIL.backup-"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(std::strerror(ENOSPC)), std::string::npos) << r.err;
    EXPECT_TRUE(files_in(".") == before);
    EXPECT_EQ(std::distance(fs::directory_iterator("."), fs::directory_iterator()), static_cast<long>(before.size()));
    // No folder can be made where it should go.
    std::string inFile = "MAIL.DT/inside", inMissing = "missing/MAIL.backup-x";
    EXPECT_NE(backup_base("MAIL", inFile), "");
    EXPECT_NE(backup_base("MAIL", inMissing), "");
    EXPECT_TRUE(files_in(".") == before);
    // A copy whose sync or close fails, whichever file it is, and the manifest's, stop the run as
    // a failed write does: each call of the kind failed in turn, every one in the backup fails it
    // whole.
    for (const FileOp op : {FileOp::Flush, FileOp::Close}) {
        SCOPED_TRACE(op == FileOp::Flush ? "sync" : "close");
        size_t inBackup = 0;
        for (long nth = 1;; ++nth) {
            for (const auto& e : fs::directory_iterator(".")) fs::remove_all(e.path());
            ASSERT_EQ(make_mail_set(crashed_set()), "");
            file_reset_counts();
            file_inject_fault(op, nth, EIO);
            const clitest::Run failed = run({"--repair", "--backup", "MAIL"});
            file_clear_faults();
            for (int h = 0; h < kMaxFiles; ++h) lioRelease(static_cast<int16_t>(h));
            if (file_counts()[op] < nth) break;
            if (failed.err.find("taking the backup: cannot ") == std::string::npos) continue;
            ++inBackup;
            EXPECT_EQ(failed.status, 8);
            EXPECT_TRUE(files_in(".") == before) << "call " << nth;
            EXPECT_EQ(std::distance(fs::directory_iterator("."), fs::directory_iterator()),
                      static_cast<long>(before.size()));
        }
        EXPECT_EQ(inBackup, before.size() + 1) << "one for the copy of each file and one for the manifest";
    }
}

TEST_F(Repair, FailuresGiveStatus8AndTheRunGoesOn) {
    MailSetShape s = crashed_set();
    s.index_count = 11;
    ASSERT_EQ(make_mail_set(s), "");
    s = crashed_set();
    s.base = "GOOD";
    ASSERT_EQ(make_mail_set(s), "");
    const clitest::Run r = run({"--repair", "MAIL", "NONE", "GOOD", "ABCDEFGHIJKLMNO"});
    EXPECT_EQ(r.status, 8 | 1);
    EXPECT_EQ(r.err,
              "MAIL: not repaired: record 1: unreasonable index count 11 (1 to 10); nothing was written; run "
              "--salvage\n"
              "NONE.DT: not repaired: checking: does not exist\n"
              "ABCDEFGHIJKLMNO.DT: not repaired: checking: does not exist\n");
    EXPECT_EQ(r.out.find("nothing was written"), std::string::npos) << "failures go to standard error only";
    EXPECT_EQ(check_base("GOOD").status(), 0);
}

TEST_F(Repair, RepairedSetsOfAnyDamageCheckClean) {
    for (uint32_t seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE(seed);
        MailSetShape s = crashed_set(seed);
        s.slots = 40 + static_cast<int32_t>(seed) * 37;
        s.deleted = {};
        s.deleted_share = 0.05 * (seed % 6);
        s.set_modified = seed % 2 == 0;
        s.scramble_links = seed % 3 != 0;
        s.stale_index_content = seed % 4 != 0;
        s.stale_upper_indexes = seed % 5 == 0;
        s.missing_indexes = seed % 7 == 0 ? std::vector<int>{1} : std::vector<int>{};
        s.partial_bytes = static_cast<int>(seed % 3);
        ASSERT_EQ(make_mail_set(s), "");
        const int found = check_base("MAIL").status();
        EXPECT_TRUE(found == 0 || found == 4);
        EXPECT_EQ(run({"--repair", "MAIL"}).status, found == 0 ? 0 : 1);
        EXPECT_EQ(check_base("MAIL").status(), 0);
    }
}

// The findings of the lines and of the JSON document, as "FILE: text" each.
std::vector<std::string> json_findings(const nlohmann::json& files) {
    std::vector<std::string> out;
    for (const auto& f : files) {
        for (const auto& t : f.at("findings"))
            out.push_back(f.at("file").get<std::string>() + ": " + t.at("text").get<std::string>());
        for (const auto& t : f.at("notes")) out.push_back(f.at("file").get<std::string>() + ": " + t.get<std::string>());
    }
    return out;
}

TEST_F(Repair, JsonHoldsTheSameFindingsAsTheLines) {
    MailSetShape s = crashed_set();
    s.partial_bytes = 4;
    s.missing_indexes = {1};
    ASSERT_EQ(make_mail_set(s), "");
    const clitest::Run lines = run({"--check", "MAIL", "NONE"});
    const clitest::Run json = run({"--check", "--json", "MAIL", "NONE"});
    EXPECT_EQ(json.status, lines.status);
    const nlohmann::json doc = nlohmann::json::parse(json.out);
    EXPECT_EQ(doc.at("status").get<int>(), 12);
    std::vector<std::string> fromJson, fromLines;
    std::vector<std::string> states;
    for (const auto& b : doc.at("bases")) {
        for (const std::string& f : json_findings(b.at("files"))) fromJson.push_back(f);
        for (const auto& f : b.at("files")) states.push_back(f.at("state").get<std::string>());
    }
    // Each file's summary line comes after the findings, and the run's summary last; the rest
    // are the findings.
    for (const std::string& l : lines.lines())
        if (l.find(": clean") == std::string::npos && l.find(": damaged") == std::string::npos &&
            l.find(": not checked") == std::string::npos && l.rfind("Summary: ", 0) != 0)
            fromLines.push_back(l);
    // A file that could not be checked is a failure, on standard error with the step.
    std::istringstream failures(lines.err);
    for (std::string l; std::getline(failures, l);) {
        const size_t at = l.find(": checking: ");
        ASSERT_NE(at, std::string::npos) << l;
        fromLines.push_back(l.substr(0, at) + ": " + l.substr(at + 12));
    }
    EXPECT_EQ(fromJson, fromLines);
    EXPECT_EQ(states, (std::vector<std::string>{"damaged", "damaged", "damaged", "not checked"}));

    const clitest::Run repaired = run({"--repair", "--json", "MAIL"});
    const nlohmann::json rdoc = nlohmann::json::parse(repaired.out);
    EXPECT_EQ(repaired.status, 1);
    const auto& base = rdoc.at("bases").at(0);
    EXPECT_EQ(base.at("status").get<int>(), 1);
    EXPECT_TRUE(base.at("repaired").get<bool>());
    std::vector<std::string> mailLines;
    for (const std::string& l : fromLines)
        if (l.rfind("MAIL.", 0) == 0) mailLines.push_back(l);
    EXPECT_EQ(json_findings(base.at("found")), mailLines);
    EXPECT_EQ(base.at("messages").back().get<std::string>(), "File rebuild complete.");
    for (const auto& f : base.at("files")) EXPECT_EQ(f.at("state").get<std::string>(), "clean");
}

TEST_F(Repair, DumpShowsHeadersDefinitionsAndTreeShape) {
    ASSERT_EQ(make_mail_set(crashed_set()), "");
    ASSERT_EQ(run({"--repair", "MAIL"}).status, 1);
    const clitest::Run d = run({"--dump", "MAIL"});
    EXPECT_EQ(d.status, 0);
    const std::vector<unsigned char> nx0 = file_bytes("MAIL.nx0");
    const std::string nodes = "nodes " + std::to_string(apptest::le32(nx0, testsupport::kOffRecsUsed));
    for (const std::string& want : {std::string("recsUsed 49, keyCount 0, freeHead 30"), std::string("index 0: start 0, key length 10, type 0"),
                                    std::string("index 1: start 10, key length 4, type 1"), nodes + ", keys 48",
                                    std::string("MAIL.nx1: ")})
        EXPECT_NE(d.out.find(want), std::string::npos) << want << "\n" << d.out;
    EXPECT_EQ(d.err, "");
}

// What the dump cannot read: the record file is a failure on standard error with its reason
// and status 8; a missing or short index file is shown, as the dump judges nothing.
TEST_F(Repair, DumpTellsWhatItCannotReadWithTheReason) {
    static const struct {
        const char* name;
        void (*make)();
        int status;
        const char* out;  // a part of standard output ("" when it is empty)
        const char* err;  // standard error, whole
    } cases[] = {
        {"no record file", [] { std::filesystem::remove("MAIL.DT"); }, 8, "",
         "MAIL.DT: dumping: does not exist\n"},
        {"a record file that cannot be opened", [] { file_inject_fault(FileOp::Open, 1, EACCES, 1); }, 8, "",
         "MAIL.DT: dumping: cannot be opened for reading: Permission denied\n"},
        {"a record file shorter than its header", [] { std::filesystem::resize_file("MAIL.DT", 100); }, 8, "",
         "MAIL.DT: dumping: not a record file: shorter than its 198-byte header\n"},
        {"an index file missing", [] { std::filesystem::remove("MAIL.nx1"); }, 0, "\nMAIL.nx1: missing\n", ""},
        {"an index file short", [] { std::filesystem::resize_file("MAIL.nx0", 20); }, 0,
         "\nMAIL.nx0: 20 bytes, shorter than its 198-byte header\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& e : std::filesystem::directory_iterator(".")) std::filesystem::remove_all(e.path());
        ASSERT_EQ(make_mail_set(crashed_set()), "");
        c.make();
        const clitest::Run d = run({"--dump", "MAIL"});
        file_clear_faults();
        EXPECT_EQ(d.status, c.status);
        if (*c.out == '\0')
            EXPECT_EQ(d.out, "");
        else
            EXPECT_NE(d.out.find(c.out), std::string::npos) << d.out;
        EXPECT_EQ(d.err, c.err);
    }
}

}  // namespace

namespace {

TEST_F(Repair, BackupsInTheSameSecondTakeFreeNamesAndKeepModificationTimes) {
    ASSERT_EQ(make_mail_set(crashed_set()), "");
    const auto when = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
    for (const char* f : {"MAIL.DT", "MAIL.nx0", "MAIL.nx1"}) fs::last_write_time(f, when);
    std::vector<std::string> names;
    for (int i = 0; i < 3; ++i) {
        std::string folder = "MAIL.backup-20240101-120000";
        ASSERT_EQ(backup_base("MAIL", folder), "");
        names.push_back(folder);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"MAIL.backup-20240101-120000", "MAIL.backup-20240101-120000-2",
                                               "MAIL.backup-20240101-120000-3"}));
    for (const std::string& n : names)
        for (const char* f : {"MAIL.DT", "MAIL.nx0", "MAIL.nx1"}) {
            EXPECT_TRUE(file_bytes(fs::path(n) / f) == file_bytes(f)) << n << "/" << f;
            EXPECT_EQ(fs::last_write_time(fs::path(n) / f), when) << n << "/" << f;
        }
    // Two runs one after the other, most often within one second: both take their backup (the
    // second is forced, as a sound set is otherwise left alone and needs none).
    for (const auto& n : names) fs::remove_all(n);
    EXPECT_EQ(run({"--repair", "--backup", "MAIL"}).status, 1);
    EXPECT_EQ(run({"--repair", "--backup", "--force", "MAIL"}).status, 0);
    long folders = 0;
    for (const auto& e : fs::directory_iterator(".")) folders += e.is_directory() ? 1 : 0;
    EXPECT_EQ(folders, 2);
}

}  // namespace
