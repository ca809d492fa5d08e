// pictures: draws the utility's screens with its own screen code, headless, and writes each
// as an SVG picture. The README shows them; a test checks that they still match the code.
//
//   pictures FOLDER     writes main-menu.svg, name-prompt.svg, progress.svg,
//                       rebuild-complete.svg and disk-error.svg into FOLDER
//
// Everything is fixed: the demo set (its size, seed and damage), the keys typed, and the point
// at which each picture is taken, so that the same code always gives the same bytes.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/menu/menu.h"
#include "app/menu/screen_output.h"
#include "btree/btree.h"
#include "platform/console/console.h"
#include "platform/console/pc.h"
#include "platform/files/critical.h"
#include "platform/files/dosfile.h"
#include "screen/error.h"
#include "screen/menus.h"
#include "screen/popup.h"
#include "screen/video.h"
#include "screen/windio.h"
#include "tools/mailgen.h"
#include "tools/svg_screen.h"

namespace fs = std::filesystem;

namespace {

constexpr int kReturn = 13, kEscape = 27;

// The screen as it is now.
std::string picture(const std::string& title) {
    ScreenCursor cursor;
    bios_cursor(0, &cursor.row, &cursor.column, &cursor.start, &cursor.end);
    cursor.visible = !(cursor.start & 0x20);
    return screen_svg(console_video_memory(), cursor, title);
}

// The set every picture is taken of: a few hundred records, three indexes, with the damage a
// crash leaves and index files under upper-case DOS names.
MailSetShape demo_set() {
    MailSetShape s;
    s.base = "MAIL";
    s.slots = 400;
    s.indexes = {{0, 10, 0}, {10, 4, 1}, {15, 8, 2}};
    s.deleted_share = 0.12;
    s.seed = 42;
    add_crash_damage(s);
    s.stale_upper_indexes = true;
    return s;
}

// The start of the menu program in colour without the start-up picture, as the program draws
// it before its main menu: the title row, the empty second row, the menu with its help line.
void start_program() {
    console_reset();
    console_set_sleep_hook([](int) {});
    set_critical_handler(error_handler);
    setcursor(6, 7);
    save_initial_video();
    mono = 0;
    set_attribute_scheme();
    paint_title_rows();
}

// Passes every message to the screen; `after` runs after each, with the screen as drawn.
class Watch final : public RepairOutput {
public:
    std::function<void(MessageKind, const std::string&, int32_t)> after;
    void message(MessageKind kind, const char* text, int32_t done, int32_t total) override {
        screen_output().message(kind, text, done, total);
        if (after) after(kind, text, done);
    }
    // The events go to the screen too: it places its boxes by them. after sees the message.
    void step(const StepEvent& e, MessageKind kind, const char* text) override {
        screen_output().step(e, kind, nullptr);
        if (text != nullptr) message(kind, text, 0, 0);
    }
    void error(int count, const char* const* lines, const FileFailure& cause) override {
        screen_output().error(count, lines, cause);
    }
    void open_box(int count, const char* const* lines) override { screen_output().open_box(count, lines); }
    void close_box() override { screen_output().close_box(); }
    void success(const char* text) override { screen_output().success(text); }
    bool unreasonable_index_count() override { return screen_output().unreasonable_index_count(); }
};

// One run of the main menu with these keys, in a fresh folder holding the demo set. `wait`
// runs at each key wait with the number of keys not yet taken; `after` after each message,
// with the record a progress message stands at.
void run_menu(const std::vector<int>& keys, const std::function<void(size_t)>& wait,
              const std::function<void(MessageKind, const std::string&, int32_t)>& after = nullptr) {
    char tmpl[] = "/tmp/parcelon-pictures-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("cannot make a temporary folder");
    const fs::path dir = tmpl, old = fs::current_path();
    fs::current_path(dir);
    try {
        const std::string made = make_mail_set(demo_set());
        if (!made.empty()) throw std::runtime_error("demo set: " + made);
        start_program();
        Watch watch;
        watch.after = after;
        set_repair_output(&watch);
        console_set_key_wait_hook([&] { wait(console_keys_left()); });
        console_use_keys(keys);
        popup(2, main_menu, 3, 2, gen_att, 0);
        if (console_keys_left() != 0) throw std::runtime_error("the menu returned before it took every key");
    } catch (...) {
        set_repair_output(nullptr);
        file_clear_faults();
        fs::current_path(old);
        fs::remove_all(dir);
        throw;
    }
    set_repair_output(nullptr);
    console_set_key_wait_hook(nullptr);
    file_clear_faults();
    lioCloseAll();
    fs::current_path(old);
    fs::remove_all(dir);
}

std::vector<int> keys_of(std::initializer_list<std::vector<int>> parts) {
    std::vector<int> keys;
    for (const auto& p : parts) keys.insert(keys.end(), p.begin(), p.end());
    return keys;
}

const std::vector<int> kName = {'M', 'A', 'I', 'L'};

struct Pictures {
    std::vector<std::pair<std::string, std::string>> files;  // name, contents
    void take(const std::string& name, const std::string& title) {
        for (const auto& f : files)
            if (f.first == name) return;  // the first moment counts
        files.emplace_back(name, picture(title));
    }
    bool has(const std::string& name) const {
        for (const auto& f : files)
            if (f.first == name) return true;
        return false;
    }
};

void draw_all(Pictures& p) {
    // The main menu as it waits for the first key; Escape only shows it again.
    run_menu({kEscape}, [&](size_t left) {
        if (left == 1) p.take("main-menu.svg", "The main menu");
    });
    // The name prompt with the name typed, before Return; Escape leaves it.
    run_menu(keys_of({{'R'}, kName, {kEscape}}), [&](size_t left) {
        if (left == 1) p.take("name-prompt.svg", "The name prompt, with MAIL typed");
    });
    // A whole repair: the progress box half-way through the build of the first index, and the
    // box that ends it.
    run_menu(
        keys_of({{'R'}, kName, {kReturn, kReturn}}),
        [&](size_t left) {
            if (left == 1) p.take("rebuild-complete.svg", "File rebuild complete.");
        },
        [&](MessageKind kind, const std::string& text, int32_t done) {
            if (kind == MessageKind::Progress && text.rfind("Building index MAIL.nx0: ", 0) == 0 && done == 200)
                p.take("progress.svg", "A progress box in the middle of a repair");
        });
    // A read fault while the deleted records are rethreaded: the disk-error prompt. Retry
    // lets the repair finish.
    run_menu(
        keys_of({{'R'}, kName, {kReturn, 'r', kReturn}}),
        [&](size_t left) {
            if (left == 2) p.take("disk-error.svg", "The disk-error prompt after a read fault");
        },
        [&](MessageKind kind, const std::string& text, int32_t) {
            if (kind == MessageKind::Progress && text == "Processing: 100") file_inject_fault(FileOp::Read, 1, EIO);
        });
    for (const char* name : {"main-menu.svg", "name-prompt.svg", "progress.svg", "rebuild-complete.svg", "disk-error.svg"})
        if (!p.has(name)) throw std::runtime_error(std::string("the screen of ") + name + " was never shown");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 || argv[1][0] == '-') {
        std::fprintf(stderr, "Usage: pictures FOLDER\nwrites the pictures of the utility's screens into FOLDER\n");
        return 2;
    }
    const fs::path out = fs::absolute(argv[1]);
    try {
        Pictures p;
        draw_all(p);
        fs::create_directories(out);
        for (const auto& [name, svg] : p.files) {
            std::ofstream f(out / name, std::ios::binary);
            f << svg;
            if (!f.flush()) throw std::runtime_error("cannot write " + (out / name).string());
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "pictures: %s\n", e.what());
        return 1;
    }
    return 0;
}
