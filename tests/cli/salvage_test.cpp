// Damage beyond a crash: --repair refuses a header or a record 1 that the set's own evidence
// contradicts or that cannot be used, with nothing written; --salvage gives back the sound
// set's geometry, definitions and index files from that evidence; a crash's stale indexes are
// no reason to refuse.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "app/check/check.h"
#include "app/core/evidence.h"
#include "app/core/strings.h"
#include "cli_fixture.h"
#include "platform/files/dosfile.h"
#include "platform/files/handle.h"
#include "platform/files/lock.h"
#include "tools/mailgen.h"

namespace {

namespace fs = std::filesystem;
using apptest::file_bytes;
using apptest::Files;
using apptest::files_in;
using clitest::put_bytes;
using clitest::run;

// Sound sets of different record lengths and definitions.
struct Shape {
    const char* name;
    int32_t slots;
    int16_t reclen;
    std::vector<IndexDef> defs;
};
const Shape kShapes[] = {
    {"60-byte records, two indexes", 400, 60, {{0, 10, 0}, {10, 4, 1}}},
    {"100-byte records, three indexes", 300, 100, {{10, 4, 1}, {0, 10, 0}, {14, 6, 0}}},
    {"37-byte records, one index", 250, 37, {{0, 10, 0}}},
};

MailSetShape sound(const Shape& s, const std::string& base = "MAIL", uint32_t seed = 11) {
    MailSetShape m;
    m.base = base;
    m.slots = s.slots;
    m.reclen = s.reclen;
    m.indexes = s.defs;
    m.seed = seed;
    return m;
}

std::vector<unsigned char> header_geometry(const std::vector<unsigned char>& dt) {
    return {dt.begin(), dt.begin() + 8};  // keyLen, type, order, recLen
}
std::vector<unsigned char> record1(const std::vector<unsigned char>& dt, int16_t reclen) {
    return {dt.begin() + 198, dt.begin() + 198 + reclen};
}

class Salvage : public apptest::InScratchDir {
protected:
    // The sound set in ref/, repaired once as --repair --force repairs it: the files a salvage
    // must give back.
    void make_reference(const Shape& shape) {
        fs::create_directory("ref");
        MailSetShape m = sound(shape, "ref/MAIL");
        ASSERT_EQ(make_mail_set(m), "");
        ASSERT_EQ(run({"--repair", "--force", "ref/MAIL"}).status, 0);
    }
};

struct Damage {
    const char* name;
    std::function<void(int16_t reclen)> apply;
    bool zeroedSector;  // the first records went with the header
};

void set_reclen(int v) { put_bytes("MAIL.DT", 6, clitest::le16b(static_cast<int16_t>(v))); }

const Damage kDamages[] = {
    {"record length + 1", [](int16_t l) { set_reclen(l + 1); }, false},
    {"record length - 1", [](int16_t l) { set_reclen(l - 1); }, false},
    {"record length doubled", [](int16_t l) { set_reclen(2 * l); }, false},
    {"record length 32767", [](int16_t) { set_reclen(32767); }, false},
    {"header zeroed", [](int16_t) { put_bytes("MAIL.DT", 0, std::vector<unsigned char>(198, 0)); }, false},
    {"header overwritten",
     [](int16_t) {
         std::mt19937 rng(7);
         std::vector<unsigned char> junk(198);
         for (auto& b : junk) b = static_cast<unsigned char>(rng());
         put_bytes("MAIL.DT", 0, junk);
     },
     false},
    {"record 1 zeroed", [](int16_t l) { put_bytes("MAIL.DT", 198, std::vector<unsigned char>(static_cast<size_t>(l), 0)); },
     false},
    {"first 512 bytes zeroed", [](int16_t) { put_bytes("MAIL.DT", 0, std::vector<unsigned char>(512, 0)); }, true},
};

TEST_F(Salvage, EachDamageIsRefusedByTheRepairAndSalvagedBack) {
    for (const Shape& shape : kShapes) {
        fs::remove_all("ref");
        make_reference(shape);
        const std::vector<unsigned char> refDt = file_bytes("ref/MAIL.DT");
        for (const Damage& d : kDamages) {
            SCOPED_TRACE(std::string(shape.name) + ": " + d.name);
            for (const auto& e : fs::directory_iterator("."))
                if (e.path().filename().string().rfind("MAIL", 0) == 0) fs::remove_all(e.path());
            ASSERT_EQ(make_mail_set(sound(shape)), "");
            d.apply(shape.reclen);
            const Files damaged = files_in(".");

            const clitest::Run repair = run({"--repair", "MAIL"});
            EXPECT_EQ(repair.status, 8) << repair.out << repair.err;
            EXPECT_TRUE(files_in(".") == damaged) << "the repair wrote: " << repair.err;

            const clitest::Run salvage = run({"--salvage", "MAIL"});
            EXPECT_EQ(salvage.status, 1) << salvage.out << salvage.err;
            const std::vector<unsigned char> dt = file_bytes("MAIL.DT");
            ASSERT_GE(dt.size(), refDt.size());
            EXPECT_EQ(header_geometry(dt), header_geometry(refDt));
            EXPECT_EQ(record1(dt, shape.reclen), record1(refDt, shape.reclen));
            EXPECT_EQ(check_base("MAIL").status(), 0);
            EXPECT_NE(salvage.out.find(format("MAIL: salvage: record length %d, from MAIL.nx0", shape.reclen)),
                      std::string::npos)
                << salvage.out;
            // The backup holds the set as the damage left it.
            const std::vector<fs::path> backups = clitest::folders_in(".");
            const auto backup = std::find_if(backups.begin(), backups.end(), [](const fs::path& p) {
                return p.filename().string().rfind("MAIL.backup-", 0) == 0;
            });
            ASSERT_NE(backup, backups.end());
            Files kept = files_in(*backup);
            kept.erase("MANIFEST");  // what the backup holds, and the set as the salvage left it,
            kept.erase("REPAIRED");  // for a restore to verify
            EXPECT_TRUE(kept == damaged);
            if (d.zeroedSector) {
                // Records 2 on whose bytes lay in the first 512 are kept as they now are, and named.
                const int32_t last = (512 - 198 + shape.reclen - 1) / shape.reclen;
                EXPECT_NE(salvage.out.find(format("MAIL: salvage: records 2 to %d lay in the zeroed first 512 bytes", last)),
                          std::string::npos)
                    << salvage.out;
                continue;
            }
            for (size_t k = 0; k < shape.defs.size(); ++k) {
                const std::string nx = ".nx" + std::to_string(k);
                EXPECT_EQ(file_bytes("MAIL" + nx), file_bytes("ref/MAIL" + nx)) << nx;
            }
        }
    }
}

// A crash after a long session: the index files hold only the older half of the keys, and a
// share of the records they name were rewritten or deleted since. The repair goes ahead as
// always and the result checks clean.
TEST_F(Salvage, AStaleCrashIsRepairedWithoutARefusal) {
    for (const Shape& shape : kShapes) {
        SCOPED_TRACE(shape.name);
        MailSetShape m = sound(shape);
        add_crash_damage(m);
        ASSERT_EQ(make_mail_set(m), "");
        std::mt19937 rng(5);
        for (int32_t r = 2; r <= shape.slots / 2; ++r) {
            const size_t at = 198 + static_cast<size_t>(r - 1) * static_cast<size_t>(shape.reclen);
            if (r % 3 == 0) {  // rewritten since: every key changes
                std::vector<unsigned char> fresh(static_cast<size_t>(shape.reclen));
                for (auto& b : fresh) b = static_cast<unsigned char>('A' + rng() % 26);
                put_bytes("MAIL.DT", at, fresh);
            } else if (r % 17 == 0) {  // deleted since
                put_bytes("MAIL.DT", at, {0x1B, 0x64, 0x65, 0x6C, 0x1B, 0, 0, 0, 0});
            }
        }
        std::vector<IndexDefinition> defs;
        for (size_t k = 0; k < shape.defs.size(); ++k)
            defs.push_back({static_cast<int>(k), shape.defs[k].start, shape.defs[k].keylen, shape.defs[k].type, ""});
        EXPECT_FALSE(judge_header("MAIL", shape.reclen, defs).contradicted);
        const clitest::Run r = run({"--repair", "MAIL"});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.err.find("contradicts"), std::string::npos) << r.err;
        EXPECT_EQ(check_base("MAIL").status(), 0);
    }
}

TEST_F(Salvage, LikeTakesASiblingsGeometryWhenItFits) {
    const Shape& shape = kShapes[0];
    make_reference(shape);
    ASSERT_EQ(make_mail_set(sound(shape, "OTHER", 99)), "");
    // The header and record 1 gone, and the index files with them.
    ASSERT_EQ(make_mail_set(sound(shape)), "");
    put_bytes("MAIL.DT", 0, std::vector<unsigned char>(198 + 60, 0));
    for (int k = 0; k < 2; ++k) fs::remove("MAIL.nx" + std::to_string(k));
    const clitest::Run r = run({"--salvage", "--like", "OTHER", "MAIL"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.out.find("MAIL: salvage: record length 60, from OTHER.DT (--like)"), std::string::npos) << r.out;
    const std::vector<unsigned char> dt = file_bytes("MAIL.DT"), refDt = file_bytes("ref/MAIL.DT");
    EXPECT_EQ(header_geometry(dt), header_geometry(refDt));
    EXPECT_EQ(record1(dt, 60), record1(refDt, 60));
    for (const char* nx : {".nx0", ".nx1"}) EXPECT_EQ(file_bytes(std::string("MAIL") + nx), file_bytes(std::string("ref/MAIL") + nx));

    // A sibling of another record length does not fit: its slots miss the deleted markers.
    MailSetShape wide = sound(kShapes[1], "WIDE");
    ASSERT_EQ(make_mail_set(wide), "");
    ASSERT_EQ(make_mail_set(sound(shape)), "");
    put_bytes("MAIL.DT", 0, std::vector<unsigned char>(198 + 60, 0));
    const Files before = files_in(".");
    const clitest::Run no = run({"--salvage", "--like", "WIDE", "MAIL"});
    EXPECT_EQ(no.status, 8);
    EXPECT_NE(no.err.find("MAIL: not salvaged: WIDE.DT does not fit this set"), std::string::npos) << no.err;
    EXPECT_TRUE(files_in(".") == before);
}

TEST_F(Salvage, ByHandTheRecordLengthAndTheDefinitions) {
    const Shape& shape = kShapes[1];
    make_reference(shape);
    ASSERT_EQ(make_mail_set(sound(shape)), "");
    put_bytes("MAIL.DT", 0, std::vector<unsigned char>(198 + 100, 0));
    for (int k = 0; k < 3; ++k) fs::remove("MAIL.nx" + std::to_string(k));
    const clitest::Run r =
        run({"--salvage", "--json", "--record-length", "100", "--definitions", "10:4:1,0:10:0,14:6:0", "MAIL"});
    EXPECT_EQ(r.status, 1) << r.err;
    const nlohmann::json doc = nlohmann::json::parse(r.out);
    EXPECT_EQ(doc["command"], "salvage");
    const nlohmann::json& s = doc["bases"][0]["salvage"];
    EXPECT_EQ(s["record_length"], 100);
    EXPECT_EQ(s["record_length_from"], "--record-length");
    EXPECT_EQ(s["definitions_from"], "--definitions");
    EXPECT_EQ(s["definitions"].size(), 3u);
    EXPECT_EQ(s["definitions"][2]["start"], 14);
    EXPECT_TRUE(s["header_written"]);
    EXPECT_TRUE(s["record1_written"]);
    const std::vector<unsigned char> dt = file_bytes("MAIL.DT"), refDt = file_bytes("ref/MAIL.DT");
    EXPECT_EQ(header_geometry(dt), header_geometry(refDt));
    EXPECT_EQ(record1(dt, 100), record1(refDt, 100));
    for (const char* nx : {".nx0", ".nx1", ".nx2"})
        EXPECT_EQ(file_bytes(std::string("MAIL") + nx), file_bytes(std::string("ref/MAIL") + nx)) << nx;
}

// The backup a salvage takes puts the set back as the damage left it.
TEST_F(Salvage, ItsBackupRestoresTheSetAsItWas) {
    ASSERT_EQ(make_mail_set(sound(kShapes[0])), "");
    set_reclen(61);
    const Files damaged = files_in(".");
    const clitest::Run r = run({"--salvage", "--json", "MAIL"});
    ASSERT_EQ(r.status, 1) << r.err;
    const std::string backup = nlohmann::json::parse(r.out)["bases"][0]["backup"];
    EXPECT_TRUE(fs::exists(fs::path(backup) / "REPAIRED")) << "the backup records the set as the salvage left it";
    const clitest::Run back = run({"--restore", backup});
    EXPECT_EQ(back.status, 0) << back.out << back.err;
    Files now = files_in(".");
    EXPECT_TRUE(now == damaged) << back.out << back.err;
}

// A set large enough for its keys to stand in thousands of records each: the index files still
// give the geometry.
TEST_F(Salvage, CommonKeysOfALargeSetStillGiveTheGeometry) {
    MailSetShape m = sound({"large", 30000, 40, {{0, 10, 0}}});
    ASSERT_EQ(make_mail_set(m), "");
    put_bytes("MAIL.DT", 0, std::vector<unsigned char>(198, 0));
    const clitest::Run r = run({"--salvage", "MAIL"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.out.find("MAIL: salvage: record length 40, from MAIL.nx0 ("), std::string::npos) << r.out;
    EXPECT_EQ(check_base("MAIL").status(), 0);
}

// Without index files the deleted markers alone choose the record length, and record 1 as it
// stands gives the definitions.
TEST_F(Salvage, TheDeletedMarkersAloneChooseTheRecordLength) {
    const Shape& shape = kShapes[2];
    make_reference(shape);
    ASSERT_EQ(make_mail_set(sound(shape)), "");
    put_bytes("MAIL.DT", 0, std::vector<unsigned char>(198, 0));
    fs::remove("MAIL.nx0");
    const clitest::Run r = run({"--salvage", "MAIL"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.out.find("MAIL: salvage: record length 37, from the alignment of "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("MAIL: salvage: 1 definition (0:10:0), from record 1 as it stands"), std::string::npos) << r.out;
    const std::vector<unsigned char> dt = file_bytes("MAIL.DT"), refDt = file_bytes("ref/MAIL.DT");
    EXPECT_EQ(header_geometry(dt), header_geometry(refDt));
    EXPECT_EQ(file_bytes("MAIL.nx0"), file_bytes("ref/MAIL.nx0"));
}

// Missing or ambiguous evidence: status 8, what is lacking and the option that gives it, and
// the set as it was, without a backup.
TEST_F(Salvage, RefusesWithNothingWrittenWithoutEvidenceOrWhenTwoGeometriesFit) {
    // No index files and no deleted records: nothing tells the record length.
    MailSetShape none = sound(kShapes[0]);
    none.deleted_share = 0;
    ASSERT_EQ(make_mail_set(none), "");
    put_bytes("MAIL.DT", 0, std::vector<unsigned char>(198 + 60, 0));
    for (int k = 0; k < 2; ++k) fs::remove("MAIL.nx" + std::to_string(k));
    Files before = files_in(".");
    clitest::Run r = run({"--salvage", "MAIL"});
    EXPECT_EQ(r.status, 8);
    EXPECT_NE(r.err.find("nothing tells the record length"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("--record-length N or --like OTHER"), std::string::npos) << r.err;
    EXPECT_TRUE(files_in(".") == before);

    // An index whose key field holds the same bytes in every record, and the same again just
    // after it: its entries fit two starts equally.
    MailSetShape twin = sound(kShapes[1]);
    twin.indexes = {{0, 10, 0}, {40, 4, 0}};
    ASSERT_EQ(make_mail_set(twin), "");
    for (int32_t n = 2; n <= twin.slots; ++n) {
        const size_t at = 198 + static_cast<size_t>(n - 1) * 100;
        if (file_bytes("MAIL.DT")[at] == 0x1B) continue;
        put_bytes("MAIL.DT", at + 40, {'A', 'B', 'C', 'D', 'A', 'B', 'C', 'D'});
    }
    ASSERT_EQ(run({"--repair", "--force", "MAIL"}).status & 8, 0);
    put_bytes("MAIL.DT", 198, std::vector<unsigned char>(100, 0));
    before = files_in(".");
    r = run({"--salvage", "MAIL"});
    EXPECT_EQ(r.status, 8);
    EXPECT_NE(r.err.find("two starts fit MAIL.nx1 equally; give --definitions"), std::string::npos) << r.err;
    EXPECT_TRUE(files_in(".") == before);
}

// Definitions by hand that the record cannot hold are refused before anything is written.
TEST_F(Salvage, DefinitionsByHandThatTheRecordCannotHoldAreRefused) {
    ASSERT_EQ(make_mail_set(sound(kShapes[2])), "");
    put_bytes("MAIL.DT", 198, std::vector<unsigned char>(37, 0));
    const Files before = files_in(".");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--salvage", "--definitions", "30:10:0", "MAIL"},
          std::vector<std::string>{"--salvage", "--definitions", "0:10:6", "MAIL"},
          std::vector<std::string>{"--salvage", "--record-length", "9", "--definitions", "0:4:0,4:4:0", "MAIL"}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const clitest::Run r = run(args);
        EXPECT_EQ(r.status, 8);
        EXPECT_NE(r.err.find("MAIL: not salvaged: the definitions cannot be used"), std::string::npos) << r.err;
        EXPECT_TRUE(files_in(".") == before);
    }
}

// A folder of sets, salvaged side by side: each as alone, its lines together.
TEST_F(Salvage, AFolderOfSetsSideBySide) {
    fs::create_directory("sets");
    fs::create_directory("ref");
    for (const char* name : {"A", "B", "C"}) {
        ASSERT_EQ(make_mail_set(sound(kShapes[0], std::string("ref/") + name)), "");
        ASSERT_EQ(make_mail_set(sound(kShapes[0], std::string("sets/") + name)), "");
        put_bytes(std::string("sets/") + name + ".DT", 6, clitest::le16b(61));
    }
    ASSERT_EQ(run({"--repair", "--force", "ref"}).status, 0);
    const clitest::Run r = run({"--salvage", "--jobs", "3", "sets"});
    EXPECT_EQ(r.status, 1) << r.err;
    for (const char* name : {"A", "B", "C"}) {
        SCOPED_TRACE(name);
        EXPECT_NE(r.out.find(std::string("sets/") + name + ": salvage: record length 60"), std::string::npos) << r.out;
        for (const char* nx : {".nx0", ".nx1"})
            EXPECT_EQ(file_bytes(std::string("sets/") + name + nx), file_bytes(std::string("ref/") + name + nx));
    }
}

// Random damage to the header, record 1 and the index files: a salvage either refuses with the
// set as it was, or ends with a set that checks clean; it never crashes and never says success
// over a damaged set.
TEST_F(Salvage, RandomDamageIsRefusedUntouchedOrSalvagedClean) {
    std::mt19937 rng(2026);
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        for (const auto& e : fs::directory_iterator(".")) fs::remove_all(e.path());
        const Shape& shape = kShapes[static_cast<size_t>(round) % std::size(kShapes)];
        MailSetShape m = sound(shape, "MAIL", static_cast<uint32_t>(round));
        if (round % 3 == 0) m.deleted_share = 0;  // no markers to go on
        ASSERT_EQ(make_mail_set(m), "");
        auto hit = [&](const std::string& name, size_t span) {
            std::vector<unsigned char> b = file_bytes(name);
            if (b.empty()) return;
            const size_t n = 1 + rng() % 64;
            for (size_t i = 0; i < n; ++i) b[rng() % std::min(span, b.size())] = static_cast<unsigned char>(rng());
            std::ofstream(name, std::ios::binary | std::ios::trunc)
                .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
        };
        hit("MAIL.DT", 198 + 2 * static_cast<size_t>(shape.reclen));
        if (rng() % 2 == 0) hit("MAIL.nx0", 4096);
        if (rng() % 4 == 0) fs::resize_file("MAIL.nx0", fs::file_size("MAIL.nx0") / (1 + rng() % 3));
        if (round % 4 == 0)  // and no index files either
            for (size_t k = 0; k < shape.defs.size(); ++k) fs::remove("MAIL.nx" + std::to_string(k));
        const Files before = files_in(".");
        const clitest::Run r = run({"--salvage", "MAIL"});
        if (r.status == 8 && r.err.find("not salvaged") != std::string::npos) {
            EXPECT_TRUE(files_in(".") == before) << r.err;
        } else if (r.status == 0 || r.status == 1) {
            EXPECT_EQ(check_base("MAIL").status(), 0) << r.out << r.err;
        } else {
            ADD_FAILURE() << "status " << r.status << "\n" << r.out << r.err;
        }
    }
}

// What another run trying the record file's lock is given, from a thread of its own (the lock
// is lent to the salvage's thread alone).
LockResult another_run_locks(const std::string& path) {
    LockResult got = LockResult::Failed;
    std::thread([&] {
        const FileHandle fd(file_open_read(path.c_str()));
        if (fd) got = file_lock(fd.get(), LockMode::Exclusive);
    }).join();
    return got;
}

std::vector<std::string> without_backup_line(std::vector<std::string> lines) {
    std::erase_if(lines, [](const std::string& l) { return l.find(": backup in ") != std::string::npos; });
    return lines;
}

// The lock taken before the header is written is held until the repair after it is done: at
// each later lock call of the run (the check before the repair, the repair's guard, the
// repair's own, the check after), with the header already rewritten, another run finds the set
// in use. The salvage's lines and the files it leaves are those of a salvage left alone.
TEST_F(Salvage, ItsLockIsHeldFromTheHeaderToTheEndOfTheRepair) {
    ASSERT_EQ(make_mail_set(sound(kShapes[0])), "");
    set_reclen(61);
    const Files damaged = files_in(".");
    const std::vector<unsigned char> damagedHeader(damaged.at("MAIL.DT").begin(), damaged.at("MAIL.DT").begin() + 198);
    fs::create_directory("alone");
    const clitest::Run alone = run({"--salvage", "--backup-dir", "alone", "MAIL"});
    ASSERT_EQ(alone.status, 1) << alone.err;
    const Files salvaged = files_in(".");

    struct Moment {
        const char* name;
        long lockCall;  // the nth lock call of the run; the first is the salvage's own
    };
    const Moment kMoments[] = {
        {"the check before the repair", 2},
        {"the repair's guard", 3},
        {"the repair's own lock", 4},
        {"the check after the repair", 5},
    };
    for (const Moment& m : kMoments) {
        SCOPED_TRACE(m.name);
        for (const auto& [name, bytes] : damaged)
            std::ofstream(name, std::ios::binary | std::ios::trunc)
                .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        fs::remove_all("here");
        fs::create_directory("here");
        bool reached = false, headerWritten = false;
        LockResult other = LockResult::Taken;
        file_inject_action(FileOp::Lock, m.lockCall, [&] {
            reached = true;
            const std::vector<unsigned char> dt = file_bytes("MAIL.DT");
            headerWritten = dt.size() >= 198 && !std::equal(damagedHeader.begin(), damagedHeader.end(), dt.begin());
            other = another_run_locks("MAIL.DT");
        });
        const clitest::Run r = run({"--salvage", "--backup-dir", "here", "MAIL"});
        file_clear_faults();
        ASSERT_TRUE(reached);
        EXPECT_TRUE(headerWritten);
        EXPECT_EQ(other, LockResult::InUse);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.err, alone.err);
        EXPECT_EQ(without_backup_line(r.lines()), without_backup_line(alone.lines()));
        EXPECT_TRUE(files_in(".") == salvaged);
    }
    EXPECT_EQ(another_run_locks("MAIL.DT"), LockResult::Taken) << "the lock goes with the run";
}

TEST_F(Salvage, TheCheckReportsAContradictedHeaderUnderItsOwnCode) {
    ASSERT_EQ(make_mail_set(sound(kShapes[0])), "");
    set_reclen(61);
    const clitest::Run r = run({"--check", "--json", "MAIL"});
    EXPECT_EQ(r.status, 4);
    const nlohmann::json doc = nlohmann::json::parse(r.out);
    bool found = false;
    for (const auto& f : doc["bases"][0]["files"][0]["findings"])
        if (f["code"] == "header.record-length-contradicted") {
            found = true;
            EXPECT_NE(f["text"].get<std::string>().find("--salvage"), std::string::npos);
        }
    EXPECT_TRUE(found) << r.out;
}

}  // namespace
