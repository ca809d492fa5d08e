// The repair without a terminal on generated sets of 10,000 to 1,000,000 record slots (100-byte
// records, indexes (0, 10, 0) and (10, 4, 1), 10 % deleted, with a crash's damage), beside its
// yardstick: SQLite building the same two indexes on the same keys.
//
// For each size it prints the steps of one repair run in this process (seconds, records per
// second, file-layer calls per index insert, the real transfers behind the page cache), then
// three pairs of runs taken alternately in child processes: `parcelon-repair --repair BASE` on a
// fresh copy of the damaged set, and `sqlite3` creating the two indexes on a fresh copy of a
// table that holds the keys of the live records. The median of each, the time per slot, the
// peak resident size of each child, and `--check` of the repaired set beside `cat` of its files.
// The last line is the ratio of the repair to SQLite at the largest size.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/check/check.h"
#include "app/core/repair.h"
#include "app/core/output.h"
#include "btree/isam.h"
#include "btree/layout.h"
#include "platform/files/dosfile.h"
#include "tools/mailgen.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Notes the time each step starts and ends.
class StepClock final : public RepairOutput {
public:
    struct Step {
        std::string name;
        Clock::time_point start, end;
    };
    void message(MessageKind, const char*, int32_t, int32_t) override {}
    void step(const StepEvent& e, MessageKind, const char*) override {
        const auto now = Clock::now();
        std::string name;
        switch (e.step) {
            case RepairStep::Rethread: name = "rethread delete list"; break;
            case RepairStep::BuildIndex: name = "build index " + std::to_string(e.index); break;
            case RepairStep::Close: name = "close"; break;
            case RepairStep::Count:
            case RepairStep::Definitions: return;
        }
        if (e.phase == StepPhase::Started)
            begin(name, now);
        else
            finish(now);
    }
    void error(int count, const char* const* lines) override {
        for (int i = 0; i < count; ++i) std::fprintf(stderr, "repair error: %s\n", lines[i]);
        failed_ = true;
    }
    void open_box(int, const char* const*) override {}
    void close_box() override {}
    void success(const char*) override {}
    bool unreasonable_index_count() override {
        failed_ = true;
        return false;
    }

    void begin(const std::string& name, Clock::time_point now) { steps_.push_back({name, now, {}}); }
    void finish(Clock::time_point now) {
        if (!steps_.empty()) steps_.back().end = now;
    }
    std::vector<Step> steps_;
    bool failed_ = false;
};

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "repair_bench: %s\n", why.c_str());
    std::exit(1);
}

struct Run {
    double seconds = 0;
    long peak_kib = 0;
    int status = -1;
};

// Children are started by a small launcher process forked before this one grows: the peak
// resident size a child reports includes what its parent held when it was forked.
struct Launcher {
    int to = -1, from = -1;
};
Launcher g_launcher;

bool read_all(int fd, void* buf, size_t n) {
    auto* p = static_cast<char*>(buf);
    while (n > 0) {
        const ssize_t r = ::read(fd, p, n);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

bool write_all(int fd, const void* buf, size_t n) {
    const auto* p = static_cast<const char*>(buf);
    while (n > 0) {
        const ssize_t r = ::write(fd, p, n);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// The launcher: reads "dir\0arg\0arg\0...\0\0" requests, runs each with its output thrown
// away, and answers with the Run.
[[noreturn]] void launcher_loop(int in, int out) {
    for (;;) {
        std::vector<std::string> words;  // the folder, then the arguments
        std::string word;
        for (;;) {
            char c;
            if (!read_all(in, &c, 1)) _exit(0);
            if (c != '\0') {
                word.push_back(c);
                continue;
            }
            if (word.empty()) break;
            words.push_back(std::move(word));
            word.clear();
        }
        if (words.size() < 2) _exit(0);
        std::vector<char*> argv;
        for (size_t i = 1; i < words.size(); ++i) argv.push_back(words[i].data());
        argv.push_back(nullptr);
        const auto t0 = Clock::now();
        const pid_t pid = fork();
        if (pid == 0) {
            const int null = ::open("/dev/null", O_WRONLY);
            if (null >= 0) ::dup2(null, 1);
            if (::chdir(words[0].c_str()) != 0) _exit(126);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        Run r;
        int status = 0;
        rusage use{};
        if (pid > 0 && wait4(pid, &status, 0, &use) == pid) {
            r.seconds = seconds(Clock::now() - t0);
            r.peak_kib = use.ru_maxrss;
            r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (!write_all(out, &r, sizeof r)) _exit(0);
    }
}

void start_launcher() {
    int req[2], ans[2];
    if (::pipe(req) != 0 || ::pipe(ans) != 0) die("no pipes");
    const pid_t pid = fork();
    if (pid < 0) die("cannot fork the launcher");
    if (pid == 0) {
        ::close(req[1]);
        ::close(ans[0]);
        launcher_loop(req[0], ans[1]);
    }
    ::close(req[0]);
    ::close(ans[1]);
    g_launcher = {req[1], ans[0]};
}

// Runs args in dir with its output thrown away; wall time, peak resident size, exit status.
Run spawn(const std::vector<std::string>& args, const fs::path& dir) {
    std::string msg = dir.string() + '\0';
    for (const std::string& a : args) msg += a + '\0';
    msg += '\0';
    Run r;
    if (!write_all(g_launcher.to, msg.data(), msg.size()) || !read_all(g_launcher.from, &r, sizeof r))
        die("the launcher is gone");
    if (r.status == 127 || r.status == 126) die("cannot run " + args[0]);
    return r;
}

template <typename T>
T median(std::vector<T> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::vector<fs::path> set_files(const fs::path& dir, const std::string& base) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().filename().string().rfind(base + ".", 0) == 0) out.push_back(e.path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

void copy_set(const fs::path& from, const fs::path& to) {
    fs::remove_all(to);
    fs::create_directories(to);
    for (const auto& e : fs::directory_iterator(from)) fs::copy_file(e.path(), to / e.path().filename());
}

uintmax_t bytes_of(const std::vector<fs::path>& files) {
    uintmax_t n = 0;
    for (const fs::path& p : files) n += fs::file_size(p);
    return n;
}

// A table of the keys of every live record, as the two indexes take them, for SQLite.
void make_sqlite_table(const fs::path& dt, const fs::path& db, int16_t reclen, int32_t& keys) {
    std::ifstream in(dt, std::ios::binary);
    std::vector<char> rec(static_cast<size_t>(reclen));
    in.seekg(layout::kHeaderSize + reclen);  // record 1 holds the definitions
    const fs::path sql = db.string() + ".sql";
    std::FILE* out = std::fopen(sql.c_str(), "w");
    if (out == nullptr) die("cannot write " + sql.string());
    std::fprintf(out, "CREATE TABLE r(id INTEGER PRIMARY KEY, k0 BLOB, k1 BLOB);\nBEGIN;\n");
    keys = 0;
    for (int32_t n = 2; in.read(rec.data(), reclen); ++n) {
        const auto* b = reinterpret_cast<const unsigned char*>(rec.data());
        if (layout::isDeleted(b)) continue;
        std::fprintf(out, "INSERT INTO r VALUES(%d,X'", n);
        for (int i = 0; i < 10; ++i) std::fprintf(out, "%02X", b[i]);
        std::fprintf(out, "',X'");
        for (int i = 10; i < 14; ++i) std::fprintf(out, "%02X", b[i]);
        std::fprintf(out, "');\n");
        ++keys;
    }
    std::fprintf(out, "COMMIT;\n");
    std::fclose(out);
    fs::remove(db);
    const std::string cmd = "sqlite3 '" + db.string() + "' < '" + sql.string() + "'";
    if (std::system(cmd.c_str()) != 0) die("sqlite3 could not load the keys (is sqlite3 installed?)");
    fs::remove(sql);
}

struct SizeResult {
    int32_t slots = 0;
    double repair = 0, sqlite = 0, check = 0, cat = 0;
    long repair_kib = 0, sqlite_kib = 0;
    uintmax_t set_bytes = 0;
};

SizeResult run(int32_t slots, const fs::path& work, const std::string& program) {
    const fs::path pristine = work / ("set" + std::to_string(slots));
    const fs::path trial = work / "trial";
    fs::create_directories(pristine);
    MailSetSpec spec;
    spec.base = "BENCH";
    spec.slots = slots;
    spec.deleted_share = 0.10;
    spec.seed = 20261222;
    add_crash_damage(spec);
    const fs::path old = fs::current_path();
    fs::current_path(pristine);
    if (const std::string err = make_mail_set(spec); !err.empty()) die("cannot make the set: " + err);

    // One repair in this process, step by step, with the file layer's counts.
    copy_set(pristine, trial);
    fs::current_path(trial);
    StepClock clock;
    file_reset_counts();
    const auto t0 = Clock::now();
    const RepairStatus rc = repair_mail_file({isam::current(), "BENCH.DT", clock});
    const auto t1 = Clock::now();
    const FileCounts calls = file_counts();
    fs::current_path(old);
    if (rc != RepairStatus::Repaired || clock.failed_) die("the repair failed");
    if (check_base((trial / "BENCH").string()).status() != 0) die("the repaired set does not check clean");

    SizeResult res;
    res.slots = slots;
    const fs::path db = work / "keys.db";
    const fs::path trial_db = work / "trial.db";
    int32_t keys = 0;
    make_sqlite_table(pristine / "BENCH.DT", db, spec.reclen, keys);
    const long logical = calls[FileOp::Read] + calls[FileOp::Write] + calls[FileOp::Seek] + calls[FileOp::Flush];
    const double inserts = 2.0 * keys;
    std::printf("%9d slots, %d live keys per index: one repair in-process %.3f s\n", slots, keys, seconds(t1 - t0));
    std::printf("    file-layer calls: %ld reads, %ld writes, %ld seeks, %ld fsyncs = %.2f per index insert\n",
                calls[FileOp::Read], calls[FileOp::Write], calls[FileOp::Seek], calls[FileOp::Flush],
                logical / inserts);
    std::printf("    real transfers behind the cache: %ld fills, %ld write-backs = %.3f per index insert\n",
                calls[FileOp::Fill], calls[FileOp::WriteBack],
                (calls[FileOp::Fill] + calls[FileOp::WriteBack]) / inserts);
    for (auto& s : clock.steps_) {
        if (s.end == Clock::time_point{}) s.end = t1;
        std::printf("    %-22s %7.3f s %10.0f records/s\n", s.name.c_str(), seconds(s.end - s.start),
                    slots / seconds(s.end - s.start));
    }

    // Three pairs, alternately: the repair, then SQLite, each on a fresh copy.
    std::vector<double> rt, st;
    std::vector<long> rk, sk;
    for (int pair = 0; pair < 3; ++pair) {
        copy_set(pristine, trial);
        const Run r = spawn({program, "--repair", "BENCH"}, trial);
        if (r.status != 1) die("--repair (damage found and repaired) gave status " + std::to_string(r.status));
        rt.push_back(r.seconds);
        rk.push_back(r.peak_kib);
        fs::copy_file(db, trial_db, fs::copy_options::overwrite_existing);
        const Run q = spawn({"sqlite3", trial_db.string(), "CREATE INDEX i0 ON r(k0); CREATE INDEX i1 ON r(k1);"}, work);
        if (q.status != 0) die("sqlite3 gave status " + std::to_string(q.status));
        st.push_back(q.seconds);
        sk.push_back(q.peak_kib);
    }
    res.repair = median(rt);
    res.sqlite = median(st);
    res.repair_kib = median(rk);
    res.sqlite_kib = median(sk);
    const std::vector<fs::path> files = set_files(trial, "BENCH");
    res.set_bytes = bytes_of(files);

    // The check of the repaired set beside cat of the same files (both warm), three each.
    std::vector<double> ct, kt;
    std::vector<std::string> cat = {"cat"};
    for (const fs::path& p : files) cat.push_back(p.string());
    for (int i = 0; i < 3; ++i) {
        kt.push_back(spawn(cat, trial).seconds);
        const Run c = spawn({program, "--check", "BENCH"}, trial);
        if (c.status != 0) die("--check of the repaired set gave status " + std::to_string(c.status));
        ct.push_back(c.seconds);
    }
    res.check = median(ct);
    res.cat = median(kt);
    std::printf("    --repair  %7.3f s (runs %.3f %.3f %.3f), %6.2f us per slot, peak RSS %ld MiB\n", res.repair,
                rt[0], rt[1], rt[2], 1e6 * res.repair / slots, res.repair_kib / 1024);
    std::printf("    sqlite3   %7.3f s (runs %.3f %.3f %.3f), %6.2f us per slot, peak RSS %ld MiB\n", res.sqlite,
                st[0], st[1], st[2], 1e6 * res.sqlite / slots, res.sqlite_kib / 1024);
    std::printf("    files of the set %.1f MiB; peak RSS of the repair %.2f x that\n", res.set_bytes / 1048576.0,
                res.repair_kib * 1024.0 / static_cast<double>(res.set_bytes));
    std::printf("    --check   %7.3f s, cat of the files %.3f s (%.1f x cat)\n", res.check, res.cat,
                res.check / res.cat);
    std::printf("    ratio of --repair to SQLite's two CREATE INDEX: %.2f\n", res.repair / res.sqlite);
    std::fflush(stdout);
    fs::remove_all(trial);
    fs::remove(trial_db);
    fs::remove(db);
    fs::remove_all(pristine);
    return res;
}

}  // namespace

int main(int argc, char** argv) {
    start_launcher();
    const std::string program = std::string(PARCELON_BINARY_DIR) + "/parcelon-repair";
    if (!fs::exists(program)) die("no program at " + program);
    char tmpl[] = "/tmp/parcelon-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 1;
    const fs::path work = tmpl;
    std::vector<int32_t> sizes = {10000, 100000, 1000000};
    if (argc > 1) {
        sizes.clear();
        for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
    }
    std::printf("repair of generated mail sets (100-byte records, 2 indexes, 10%% deleted), page cache %lld MiB\n",
                static_cast<long long>(file_cache_limit() >> 20));
    std::vector<SizeResult> all;
    for (int32_t n : sizes) all.push_back(run(n, work, program));
    fs::remove_all(work);
    std::printf("per slot, --repair:");
    for (const SizeResult& r : all) std::printf("  %d: %.2f us", r.slots, 1e6 * r.repair / r.slots);
    std::printf("  (growth %.2f x)\n", (all.back().repair / all.back().slots) / (all.front().repair / all.front().slots));
    std::printf("per slot, sqlite3: ");
    for (const SizeResult& r : all) std::printf("  %d: %.2f us", r.slots, 1e6 * r.sqlite / r.slots);
    std::printf("\n");
    const SizeResult& last = all.back();
    std::printf("ratio at %d slots, --repair %.3f s / SQLite %.3f s: %.2f\n", last.slots, last.repair, last.sqlite,
                last.repair / last.sqlite);
    return 0;
}
