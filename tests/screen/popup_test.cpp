// The pop-up menu: layout, keys, hot keys, wrap-around, modes and the cursor.
#include "screen/popup.h"

#include "platform/console/keys.h"
#include "screen/menus.h"
#include "screen/video.h"
#include "screen/windio.h"
#include "tests/screen/fixture.h"

namespace {
using namespace screen_test;

// What the actions saw: how often each ran and the screen at that moment.
int g_calls[6];
Cells g_seen;
void record(int i) {
    ++g_calls[i];
    g_seen = snapshot();
}
void act0() { record(0); }
void act1() { record(1); }
void act2() { record(2); }
void act4() { record(4); }
int g_help_calls;
void help() {
    ++g_help_calls;
    fillscreen(25, 1, 25, 80, 'h', 0x07);  // help draws over the description line
}

const MenuItem kItems[] = {
    {"Alpha", 0, act0, help, "first item", 0},
    {"Beta", 0, act1, nullptr, "", 0},
    {"bravo", 0, act2, nullptr, "third", 0},
    {"Broken", 99, nullptr, nullptr, "bad hot position", 0},
    {"Sub menu", 0, act4, nullptr, "opens more", 1},
    {"Plain", 1, nullptr, nullptr, "no action", 0},
};
constexpr int kCount = 6;
// Menu at row 3, column 2: width 8 + 4, so columns 2-13, rows 3-10.
constexpr Rect kMenu{3, 2, 10, 13};

class PopupTest : public ScreenTest {
protected:
    void SetUp() override {
        ScreenTest::SetUp();
        for (int& c : g_calls) c = 0;
        g_help_calls = 0;
        g_seen.clear();
    }
};

TEST_F(PopupTest, LayoutHighlightAndDescription) {
    scramble();
    Cells before = snapshot();
    std::vector<Cells> waits;
    console_set_key_wait_hook([&] { waits.push_back(snapshot()); });
    console_use_keys({kKeyDown, kKeyDown, kKeyDown, kKeyDown, kKeyEscape});
    EXPECT_EQ(popup(kCount, kItems, 3, 2, 0x1E, 0), kKeyEscape);
    ASSERT_EQ(waits.size(), 5u);
    const Cells& first = waits[0];
    EXPECT_TRUE(framed(first, kMenu, true, 0x0E));
    EXPECT_EQ(text(first, 5, 4, 7), "Beta");
    EXPECT_EQ(at(first, 5, 4), menu_hotkey);  // hot letter
    EXPECT_EQ(at(first, 5, 5), 0x1E);
    // Item 0 highlighted across the inside, hot letter included.
    for (int c = 3; c <= 12; ++c) EXPECT_EQ(at(first, 4, c), menu_highlight);
    EXPECT_EQ(text(first, 25, 35, 44), "first item");
    for (int c = 1; c <= 80; ++c) EXPECT_EQ(at(first, 25, c), 0x70);
    // Item 1 has no description: row 25 keeps the last one shown.
    EXPECT_EQ(text(waits[1], 25, 35, 44), "first item");
    EXPECT_EQ(at(waits[1], 4, 3), 0x1E);
    EXPECT_EQ(at(waits[1], 4, 4), menu_hotkey);
    // The submenu item shows its marker while highlighted, and loses it again.
    EXPECT_EQ(ch(waits[4], 8, 12), 0xAF);
    EXPECT_EQ(ch(waits[3], 8, 12), ' ');
    // Escape gives back the screen, apart from the description row.
    Cells after = snapshot();
    EXPECT_TRUE(outside_unchanged(before, after, {25, 1, 25, 80}));
}

TEST_F(PopupTest, KeysChooseTheItems) {
    static const struct {
        std::vector<int> keys;
        int result;
        int called;  // index of the action that ran, or -1
    } cases[] = {
        {{kKeyReturn}, 0, 0},
        {{'a'}, 0, 0},
        {{'A'}, 0, 0},
        {{kKeyDown, kKeyReturn}, 0, 1},
        {{'b'}, 0, 1},                           // two items share B: the earlier one wins
        {{kKeyDown, kKeyDown, kKeyReturn}, 0, 1},  // Return on "bravo" means its letter, so "Beta" again
        {{kKeyUp, kKeyReturn}, 'L', -1},           // Up on the first wraps to the last
        {{kKeyUp, kKeyDown, kKeyReturn}, 0, 0},    // and Down on the last wraps to the first
        // An item whose hot position is not in its text.
        {{kKeyDown, kKeyDown, kKeyDown, kKeyReturn, kKeyEscape}, kKeyEscape, -1},
        {{'s'}, 'S', 4},   // a submenu item returns its letter after its action
        {{'l'}, 'L', -1},  // an item without action returns its letter
        {{'9', kKeyTab, kKeyF2, kKeyLeft, kKeyRight, kKeyShiftTab, kKeyCtrlBackspace, kKeyEscape}, kKeyEscape, -1},
    };
    for (const auto& c : cases) {
        console_reset();
        for (int& n : g_calls) n = 0;
        console_use_keys(c.keys);
        EXPECT_EQ(popup(kCount, kItems, 3, 2, 0x1E, 1), c.result);
        EXPECT_EQ(console_keys_left(), 0u);
        for (int i = 0; i < kCount; ++i) EXPECT_EQ(g_calls[i], i == c.called ? 1 : 0) << "item " << i;
    }
}

TEST_F(PopupTest, ModesDecideWhatBecomesOfTheMenu) {
    static const struct {
        int mode;
        int key;
        bool during_single;   // the menu is up with a single frame while the action runs
        bool after_on_screen; // the menu stays after the call
        bool after_double;
    } cases[] = {
        {0, 'a', true, true, true},   {1, 'a', false, false, false}, {2, 'a', true, false, false},
        {3, 'a', false, false, false}, {0, 'l', false, true, false},  {2, 'l', false, true, false},
        {1, 'l', false, false, false},
    };
    for (const auto& c : cases) {
        console_reset();
        scramble(c.mode + 7);
        Cells before = snapshot();
        g_seen.clear();
        console_use_keys({c.key});
        popup(kCount, kItems, 3, 2, 0x1E, c.mode);
        Cells after = snapshot();
        if (c.key == 'a') {
            ASSERT_FALSE(g_seen.empty());
            if (c.during_single)
                EXPECT_TRUE(framed(g_seen, kMenu, false, 0x0E)) << "mode " << c.mode;
            else
                EXPECT_TRUE(outside_unchanged(before, g_seen, {25, 1, 25, 80})) << "mode " << c.mode;
        }
        if (c.after_on_screen) {
            EXPECT_TRUE(framed(after, kMenu, c.after_double, 0x0E)) << "mode " << c.mode;
        } else {
            EXPECT_TRUE(outside_unchanged(before, after, {25, 1, 25, 80})) << "mode " << c.mode;
        }
    }
}

TEST_F(PopupTest, HelpRunsOnF1AndTheDescriptionComesBack) {
    std::vector<Cells> waits;
    console_set_key_wait_hook([&] { waits.push_back(snapshot()); });
    // F1 on Alpha (with help), F1 on Beta (no help, empty description), Escape.
    console_use_keys({kKeyF1, kKeyDown, kKeyF1, kKeyEscape});
    EXPECT_EQ(popup(kCount, kItems, 3, 2, 0x1E, 0), kKeyEscape);
    EXPECT_EQ(g_help_calls, 1);
    ASSERT_EQ(waits.size(), 4u);
    EXPECT_EQ(text(waits[1], 25, 35, 44), "first item");
    EXPECT_EQ(at(waits[1], 25, 1), 0x70);
    // Without help, F1 changes nothing and the menu keeps waiting.
    EXPECT_EQ(waits[3], waits[2]);
}

TEST_F(PopupTest, CursorComesBackAsItWas) {
    static const struct {
        bool visible;
        std::vector<int> keys;
    } cases[] = {{true, {kKeyEscape}}, {false, {kKeyEscape}}, {true, {'a'}}, {false, {'l'}}};
    for (const auto& c : cases) {
        console_reset();
        setcurpos(14, 33);
        if (c.visible)
            setcursor(6, 7);
        else
            cursoroff();
        int start_during = -1;
        console_set_key_wait_hook([&] {
            int r, col, e;
            getcurpos(&r, &col, &start_during, &e);
        });
        console_use_keys(c.keys);
        popup(kCount, kItems, 3, 2, 0x1E, 1);
        int r, col, s, e;
        getcurpos(&r, &col, &s, &e);
        EXPECT_EQ(start_during, 32);
        EXPECT_EQ(r, 14);
        EXPECT_EQ(col, 33);
        EXPECT_EQ(s == 32, !c.visible);
    }
}

TEST_F(PopupTest, AMenuTooLargeForTheScreenIsClipped) {
    const std::string wide(100, 'W');
    const MenuItem items[] = {{wide.c_str(), 0, nullptr, nullptr, "", 0},
                              {"x", 0, nullptr, nullptr, "", 0}};
    scramble(3);
    Cells before = snapshot();
    Cells during;
    console_set_key_wait_hook([&] { during = snapshot(); });
    console_use_keys({kKeyEscape});
    EXPECT_EQ(popup(2, items, 23, 60, 0x1E, 0), kKeyEscape);
    // The label stops at column 80; the next row's start is not touched.
    EXPECT_TRUE(outside_unchanged(before, during, {23, 60, 25, 80}));
    EXPECT_EQ(snapshot(), before);
}

}  // namespace
