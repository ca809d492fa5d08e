// The repair without a terminal on generated sets of 10,000 to 1,000,000 record slots (10,000,000
// with BENCH_LARGE=1): 100-byte records, 10 % deleted, with a crash's damage, with one, two
// and ten indexes; beside its yardsticks on the same rows, in one run, taken alternately:
//  - SQLite at its default settings, creating the same indexes on a table of the same keys;
//  - SQLite at its best for the job (PRAGMA threads=N, journal_mode=OFF, synchronous=OFF);
//  - `myisamchk -rq` (MariaDB's sort-based rebuild of a MyISAM table's indexes) when the tool
//    and a server binary to make the table with (run only in --bootstrap mode, with no network)
//    are on the machine; the benchmark never installs either, and says how to get them.
//
// For each size it prints the steps of one repair in this process, one index at a time as the
// menu repairs (seconds, file-layer calls per insert, the real transfers behind the page cache),
// then each contender's minimum, median and maximum over BENCH_RUNS runs (5; 3 at 10,000,000)
// on fresh copies, with its median peak resident size, the check of the repaired set beside
// `cat` of its files, and the machine's load. The ratios come last.
//
// BENCH_BUSY=N keeps N busy loops running beside every run (children of the benchmark,
// stopped at its end), to measure on a machine that other work keeps busy. BENCH_SIZES and
// BENCH_INDEXES (lists, "100000,1000000" and "2,10") choose what runs.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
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
    void error(int count, const char* const* lines, const FileFailure&) override {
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

std::string env(const char* name, const char* otherwise) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? v : otherwise;
}

std::vector<int32_t> numbers(const std::string& list) {
    std::vector<int32_t> out;
    size_t at = 0;
    while (at < list.size()) {
        const size_t end = list.find(',', at);
        out.push_back(std::atoi(list.substr(at, end - at).c_str()));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return out;
}

// The machine's load: the 1-minute figure and the cores this process may run on.
std::string load_now() {
    double one = 0;
    std::FILE* f = std::fopen("/proc/loadavg", "r");
    if (f != nullptr) {
        if (std::fscanf(f, "%lf", &one) != 1) one = 0;
        std::fclose(f);
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    const int cores = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
    char buf[96];
    std::snprintf(buf, sizeof buf, "load %.1f on %ld cores, %d of them ours", one, sysconf(_SC_NPROCESSORS_ONLN),
                  cores);
    return buf;
}

// Programs looked for on the PATH.
bool on_path(const std::string& name) {
    const std::string path = env("PATH", "/usr/bin:/bin");
    size_t at = 0;
    while (at <= path.size()) {
        const size_t end = std::min(path.find(':', at), path.size());
        const fs::path p = fs::path(path.substr(at, end - at)) / name;
        if (::access(p.c_str(), X_OK) == 0) return true;
        at = end + 1;
    }
    return false;
}

// The index definitions of a set of `count` indexes in 100-byte records.
std::vector<IndexDef> definitions(int count) {
    const std::vector<IndexDef> all = {{0, 10, 0},  {10, 4, 1}, {14, 8, 0}, {22, 6, 0},  {28, 4, 1},
                                       {32, 10, 0}, {42, 8, 0}, {50, 4, 1}, {54, 12, 0}, {66, 6, 0}};
    if (count == 1) return {all[0]};
    return std::vector<IndexDef>(all.begin(), all.begin() + std::min<size_t>(static_cast<size_t>(count), all.size()));
}

// The live records' keys as rows: a CSV-free tab-separated file of hex keys for the loaders, and
// a table of them for SQLite.
struct Rows {
    fs::path sqlite;  // the SQLite database with table r(id, k0, k1, ...)
    fs::path tsv;     // id and the keys in hex, one row a line (for MariaDB's loader)
    int32_t live = 0;
};

Rows make_rows(const fs::path& dt, const fs::path& work, int16_t reclen, const std::vector<IndexDef>& defs) {
    Rows rows;
    rows.sqlite = work / "keys.db";
    rows.tsv = work / "keys.tsv";
    std::ifstream in(dt, std::ios::binary);
    std::vector<char> rec(static_cast<size_t>(reclen));
    in.seekg(layout::kHeaderSize + reclen);  // record 1 holds the definitions
    const fs::path sql = work / "keys.sql";
    std::FILE* out = std::fopen(sql.c_str(), "w");
    std::FILE* tsv = std::fopen(rows.tsv.c_str(), "w");
    if (out == nullptr || tsv == nullptr) die("cannot write the rows");
    std::fprintf(out, "CREATE TABLE r(id INTEGER PRIMARY KEY");
    for (size_t k = 0; k < defs.size(); ++k) std::fprintf(out, ", k%zu BLOB", k);
    std::fprintf(out, ");\nBEGIN;\n");
    static const char* hex = "0123456789ABCDEF";
    std::string line, row;
    for (int32_t n = 2; in.read(rec.data(), reclen); ++n) {
        const auto* b = reinterpret_cast<const unsigned char*>(rec.data());
        if (layout::isDeleted(b)) continue;
        line = "INSERT INTO r VALUES(" + std::to_string(n);
        row = std::to_string(n);
        for (const IndexDef& d : defs) {
            line += ",X'";
            row += '\t';
            for (int i = d.start; i < d.start + d.keylen; ++i) {
                const char h[2] = {hex[b[i] >> 4], hex[b[i] & 15]};
                line.append(h, 2);
                row.append(h, 2);
            }
            line += '\'';
        }
        line += ");\n";
        row += '\n';
        std::fputs(line.c_str(), out);
        std::fputs(row.c_str(), tsv);
        ++rows.live;
    }
    std::fprintf(out, "COMMIT;\n");
    std::fclose(out);
    std::fclose(tsv);
    fs::remove(rows.sqlite);
    const std::string cmd = "sqlite3 '" + rows.sqlite.string() + "' < '" + sql.string() + "'";
    if (std::system(cmd.c_str()) != 0) die("sqlite3 could not load the keys (is sqlite3 installed?)");
    fs::remove(sql);
    return rows;
}

// MariaDB's MyISAM table of the same rows, made by the server binary in --bootstrap mode (no
// network, no grant tables, a data folder of its own, gone at the end). Empty when the tools
// are not there or the table could not be made; why tells.
struct MyIsam {
    fs::path table;  // the folder holding r.MYI and r.MYD
    std::string why;
};

MyIsam make_myisam(const Rows& rows, const fs::path& work, size_t indexes) {
    MyIsam m;
    const std::string server = on_path("mariadbd") ? "mariadbd" : on_path("mysqld") ? "mysqld" : "";
    if (!on_path("myisamchk") || server.empty()) {
        m.why =
            "myisamchk and mariadbd are not on this machine (they come with the Debian package "
            "mariadb-server; to measure without installing a server: `apt-get download mariadb-server "
            "mariadb-server-core` and `dpkg -x` each into a folder put on the PATH)";
        return m;
    }
    const fs::path data = work / "maria";
    fs::remove_all(data);
    fs::create_directories(data / "b");
    std::string sql = "CREATE TABLE b.r (id INT NOT NULL PRIMARY KEY";
    for (size_t k = 0; k < indexes; ++k) sql += ", k" + std::to_string(k) + " VARBINARY(20)";
    for (size_t k = 0; k < indexes; ++k) sql += ", INDEX(k" + std::to_string(k) + ")";
    sql += ") ENGINE=MyISAM;\nLOAD DATA INFILE '" + rows.tsv.string() + "' INTO TABLE b.r (id";
    for (size_t k = 0; k < indexes; ++k) sql += ", @h" + std::to_string(k);
    sql += ") SET ";
    for (size_t k = 0; k < indexes; ++k)
        sql += (k > 0 ? ", k" : "k") + std::to_string(k) + " = UNHEX(@h" + std::to_string(k) + ")";
    sql += ";\n";
    const fs::path script = work / "maria.sql";
    std::ofstream(script) << sql;
    const std::string cmd = server + " --no-defaults --bootstrap --skip-networking --skip-grant-tables --datadir='" +
                            data.string() + "' --secure-file-priv='' --log-error='" + (work / "maria.log").string() +
                            "' --user=root < '" + script.string() + "' > /dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0 || !fs::exists(data / "b" / "r.MYI")) {
        m.why = "mariadbd --bootstrap could not make the table (see " + (work / "maria.log").string() + ")";
        return m;
    }
    m.table = data / "b";
    return m;
}

struct Stats {
    double min = 0, median = 0, max = 0;
    long peak_kib = 0;
    bool ran = false;
};

Stats stats_of(const std::vector<Run>& runs) {
    Stats s;
    if (runs.empty()) return s;
    std::vector<double> t;
    std::vector<long> k;
    for (const Run& r : runs) {
        t.push_back(r.seconds);
        k.push_back(r.peak_kib);
    }
    s.min = *std::min_element(t.begin(), t.end());
    s.max = *std::max_element(t.begin(), t.end());
    s.median = median(t);
    s.peak_kib = median(k);
    s.ran = true;
    return s;
}

struct Contender {
    std::string name;
    std::vector<Run> runs;
};

struct Result {
    int32_t slots = 0;
    int indexes = 0;
    std::vector<std::pair<std::string, Stats>> figures;  // in the order printed
    double check = 0, cat = 0;
    std::string load_before, load_after;

    const Stats* find(const std::string& name) const {
        for (const auto& f : figures)
            if (f.first == name && f.second.ran) return &f.second;
        return nullptr;
    }
};

void print_stats(const std::string& name, const Stats& s, int32_t slots) {
    std::printf("    %-34s min %7.3f  median %7.3f  max %7.3f s  %6.2f us/slot  peak %5ld MiB\n", name.c_str(), s.min,
                s.median, s.max, s.ran ? 1e6 * s.median / slots : 0.0, s.peak_kib / 1024);
}

Result run(int32_t slots, int indexes, const fs::path& work, const std::string& program, int runs) {
    const fs::path pristine = work / ("set" + std::to_string(slots));
    const fs::path trial = work / "trial";
    fs::remove_all(pristine);
    fs::create_directories(pristine);
    MailSetShape shape;
    shape.base = "BENCH";
    shape.slots = slots;
    shape.indexes = definitions(indexes);
    shape.deleted_share = 0.10;
    shape.seed = 20261222;
    add_crash_damage(shape);
    const fs::path old = fs::current_path();
    fs::current_path(pristine);
    if (const std::string err = make_mail_set(shape); !err.empty()) die("cannot make the set: " + err);

    // One repair in this process, one index at a time, as the menu makes it.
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

    Result res;
    res.slots = slots;
    res.indexes = indexes;
    res.load_before = load_now();
    const Rows rows = make_rows(pristine / "BENCH.DT", work, shape.reclen, shape.indexes);
    const MyIsam my = make_myisam(rows, work, shape.indexes.size());
    const long logical = calls[FileOp::Read] + calls[FileOp::Write] + calls[FileOp::Seek] + calls[FileOp::Flush];
    const double inserts = static_cast<double>(indexes) * rows.live;
    std::printf("%9d slots, %d index%s, %d live keys each (%s)\n", slots, indexes, indexes == 1 ? "" : "es", rows.live,
                res.load_before.c_str());
    std::printf("    the menu's path (in this process, one index at a time): %.3f s\n", seconds(t1 - t0));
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
    if (!my.why.empty()) std::printf("    myisamchk -rq: not measured: %s\n", my.why.c_str());

    std::string create;
    for (size_t k = 0; k < shape.indexes.size(); ++k)
        create += "CREATE INDEX i" + std::to_string(k) + " ON r(k" + std::to_string(k) + "); ";
    cpu_set_t set;
    CPU_ZERO(&set);
    const int cores = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    const std::string best =
        "PRAGMA threads=" + std::to_string(cores) + "; PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; " + create;
    std::vector<Contender> all = {{"--repair (default --jobs)", {}},
                                  {"--repair --jobs 1", {}},
                                  {"SQLite, default settings", {}},
                                  {"SQLite at its best", {}}};
    if (my.why.empty()) all.push_back({"myisamchk -rq", {}});
    const fs::path trial_db = work / "trial.db";
    const fs::path trial_my = work / "trial-myisam";
    // Round after round, each contender once on a fresh copy, in turn.
    for (int round = 0; round < runs; ++round) {
        for (Contender& c : all) {
            Run r;
            if (c.name.rfind("--repair", 0) == 0) {
                copy_set(pristine, trial);
                std::vector<std::string> args = {program, "--repair", "BENCH"};
                if (c.name == "--repair --jobs 1") args = {program, "--repair", "--jobs", "1", "BENCH"};
                r = spawn(args, trial);
                if (r.status != 1) die(c.name + " (damage found and repaired) gave status " + std::to_string(r.status));
            } else if (c.name.rfind("SQLite", 0) == 0) {
                fs::copy_file(rows.sqlite, trial_db, fs::copy_options::overwrite_existing);
                r = spawn({"sqlite3", trial_db.string(), c.name == "SQLite at its best" ? best : create}, work);
                if (r.status != 0) die("sqlite3 gave status " + std::to_string(r.status));
            } else {
                copy_set(my.table, trial_my);
                r = spawn({"myisamchk", "-rq", "--silent", (trial_my / "r").string()}, work);
                if (r.status != 0) die("myisamchk gave status " + std::to_string(r.status));
            }
            c.runs.push_back(r);
        }
    }
    for (const Contender& c : all) res.figures.push_back({c.name, stats_of(c.runs)});
    const std::vector<fs::path> files = set_files(trial, "BENCH");
    const uintmax_t set_bytes = bytes_of(files);

    // The check of the repaired set beside cat of the same files (both warm), in turn.
    std::vector<double> ct, kt;
    std::vector<std::string> cat = {"cat"};
    for (const fs::path& p : files) cat.push_back(p.string());
    for (int i = 0; i < std::max(runs, 3); ++i) {
        kt.push_back(spawn(cat, trial).seconds);
        const Run c = spawn({program, "--check", "BENCH"}, trial);
        if (c.status != 0) die("--check of the repaired set gave status " + std::to_string(c.status));
        ct.push_back(c.seconds);
    }
    res.check = median(ct);
    res.cat = median(kt);
    res.load_after = load_now();
    for (const auto& f : res.figures) print_stats(f.first, f.second, slots);
    std::printf("    files of the set %.1f MiB; --check %.3f s, cat of the files %.3f s (%.1f x cat)\n",
                set_bytes / 1048576.0, res.check, res.cat, res.check / res.cat);
    std::printf("    after: %s\n", res.load_after.c_str());
    std::fflush(stdout);
    fs::remove_all(trial);
    fs::remove_all(trial_my);
    fs::remove(trial_db);
    fs::remove(rows.sqlite);
    fs::remove(rows.tsv);
    fs::remove_all(work / "maria");
    fs::remove_all(pristine);
    return res;
}

// Busy loops beside the runs (BENCH_BUSY), each a child of ours, ended by its id.
std::vector<pid_t> start_busy(int n) {
    std::vector<pid_t> pids;
    for (int i = 0; i < n; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            volatile unsigned long x = 0;
            for (;;) x = x + 1;
        }
        if (pid > 0) pids.push_back(pid);
    }
    return pids;
}

void stop_busy(const std::vector<pid_t>& pids) {
    for (const pid_t pid : pids) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

}  // namespace

int main(int argc, char** argv) {
    start_launcher();
    const std::string program = std::string(PARCELON_BINARY_DIR) + "/parcelon-repair";
    if (!fs::exists(program)) die("no program at " + program);
    char tmpl[] = "/tmp/parcelon-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 1;
    const fs::path work = tmpl;
    std::vector<int32_t> sizes = numbers(env("BENCH_SIZES", "10000,100000,1000000"));
    if (env("BENCH_LARGE", "0") == "1") sizes.push_back(10000000);
    if (argc > 1) {
        sizes.clear();
        for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
    }
    const std::vector<int32_t> counts = numbers(env("BENCH_INDEXES", "1,2,10"));
    const int runs = std::max(1, std::atoi(env("BENCH_RUNS", "5").c_str()));
    const int busy = std::max(0, std::atoi(env("BENCH_BUSY", "0").c_str()));
    const std::vector<pid_t> loops = start_busy(busy);
    std::printf(
        "repair of generated mail sets (100-byte records, 10%% deleted, after a crash), page cache %lld MiB, "
        "index images %lld MiB, %d busy loop%s beside; %s\n",
        static_cast<long long>(file_cache_limit() >> 20), static_cast<long long>(isam::image_budget() >> 20), busy,
        busy == 1 ? "" : "s", load_now().c_str());
    std::vector<Result> all;
    for (int32_t n : sizes) {
        for (int32_t k : counts) {
            // Ten indexes at the largest sizes only where asked for: they take long.
            if (k == 10 && n > 1000000 && env("BENCH_LARGE_TEN", "0") != "1") continue;
            all.push_back(run(n, k, work, program, n >= 10000000 ? std::min(runs, 3) : runs));
        }
    }
    stop_busy(loops);
    fs::remove_all(work);
    std::printf("ratios of the medians (ours with the default --jobs, and with --jobs 1, to each):\n");
    for (const Result& r : all) {
        const Stats* ours = r.find("--repair (default --jobs)");
        const Stats* one = r.find("--repair --jobs 1");
        std::printf("  %9d slots, %2d index%s:", r.slots, r.indexes, r.indexes == 1 ? "  " : "es");
        for (const char* peer : {"SQLite at its best", "SQLite, default settings", "myisamchk -rq"}) {
            const Stats* p = r.find(peer);
            if (p == nullptr || ours == nullptr) continue;
            std::printf("  %s %.2f (%.2f)", peer, ours->median / p->median, one->median / p->median);
        }
        std::printf("  --check/cat %.1f\n", r.check / r.cat);
    }
    return 0;
}
