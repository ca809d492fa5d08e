// Dialogs and the disk-error prompt: rectangles, buttons, keys and colours.
#include "screen/dialog.h"

#include <cstring>

#include "platform/console/keys.h"
#include "screen/error.h"
#include "screen/menus.h"
#include "screen/video.h"
#include "screen/windio.h"
#include "tests/screen/fixture.h"

namespace {
using namespace screen_test;

// Drives the dialogs on an in-memory screen with scripted keys and compares cell snapshots taken
// before, during and after each call. The usual order is reset, scramble, snapshot, queue the
// keys, then call the dialog, because the call blocks until its keys are read. A hook that runs at
// each key wait gives the only view of a dialog that removes itself before returning. An unchanged
// final snapshot proves that the covered cells came back, and an empty key queue proves that no
// key ended the dialog early.
class DialogTest : public ScreenTest {
protected:
    // The screen at each key wait.
    std::vector<Cells> waits;
    // Clears the earlier snapshots first, so a test can call this again for a second dialog and
    // count its waits from zero. The hook captures this and appends one snapshot per wait, so
    // waits[k] is the screen just before key k is read.
    void watch() {
        waits.clear();
        console_set_key_wait_hook([this] { waits.push_back(snapshot()); });
    }
};

// Error and Message wait for a key, Box returns a window that the caller must close, and Painted
// returns at once and stays on the screen. show needs a different moment for the snapshot in each
// of these cases.
enum class Kind { Error, Message, Box, Painted };

struct Shown {
    Cells screen;
    Cells after;
};

// Shows a dialog of the kind with the lines; the screen while it is up and after it returns.
Shown show(Kind kind, int row, int column, const std::vector<const char*>& l) {
    // The hook keeps only the first wait, so screen stays empty if the dialog did not wait for a
    // key. The caller asserts that it is not empty before indexing into it.
    Shown s;
    console_set_key_wait_hook([&] {
        if (s.screen.empty()) s.screen = snapshot();
    });
    console_use_keys({kKeyReturn});
    // Absent lines are passed as null, and n tells the dialog how many of the three are real.
    const char* a = l.size() > 0 ? l[0] : nullptr;
    const char* b = l.size() > 1 ? l[1] : nullptr;
    const char* c = l.size() > 2 ? l[2] : nullptr;
    const int n = static_cast<int>(l.size());
    switch (kind) {
        case Kind::Error: dialog_error(row, column, n, a, b, c); break;
        case Kind::Message: dialog_message(row, column, n, a, b, c); break;
        case Kind::Box: close_window(dialog_box(row, column, n, a, b, c)); break;
        case Kind::Painted: dialog_msg_np(row, column, n, a, b, c); break;
    }
    // A box does not wait for a key, so the hook has recorded nothing. The first open and close
    // above is followed by a second one with a snapshot in between. The key queue is emptied
    // first, so a box that did wait would run out of keys instead of passing unnoticed.
    if (kind == Kind::Box) {
        // Look again with the box still up.
        console_use_keys({});
        WinRec* w = dialog_box(row, column, n, a, b, c);
        s.screen = snapshot();
        close_window(w);
    }
    // The painted box is still up after its call, so the screen is taken here and equals the after
    // snapshot on the next line.
    if (kind == Kind::Painted) s.screen = snapshot();
    s.after = snapshot();
    // The hook refers to the local s, so it has to be removed before this function returns.
    console_set_key_wait_hook(nullptr);
    return s;
}

// The rectangles follow from the centre and the text. For "No" at row 19, column 40, the height is
// 1 line + 7 = 8, so the top is 19 - 8 / 2 = 15. The Ok button makes the inner width at least 6,
// so the width is 10 and the left edge is 40 - 5 = 35. Boxes without a button are 4 rows higher
// than their line count: three lines give 7 rows, 16 to 22.
TEST_F(DialogTest, EveryKindHasItsRectangleLinesAndColours) {
    const std::string w28(28, 'x');
    static const struct {
        Kind kind;
        int row, column;
        std::vector<const char*> lines;
        Rect box;
        int fill, hotkey;
    } cases[] = {
        {Kind::Error, 19, 40, {"No"}, {15, 35, 22, 44}, 0x4F, 0x4E},
        {Kind::Message, 19, 40, {"File rebuild complete."}, {15, 27, 22, 52}, 0x5F, 0x5E},
        {Kind::Box, 19, 40, {"one", "two", "three"}, {16, 36, 22, 44}, 0x2F, 0},
        {Kind::Painted, 19, 40, {"Rethreading delete list."}, {17, 26, 21, 53}, 0x5F, 0},
        {Kind::Error, 18, 40, {"Delete list rebuild failed.", "File damaged beyond recovery."}, {14, 24, 22, 56}, 0x4F, 0x4E},
        {Kind::Painted, 19, 40, {"abcdefghijklmnopqrstuvwxyz12"}, {17, 24, 21, 55}, 0x5F, 0},
    };
    for (const auto& c : cases) {
        console_reset();
        scramble(static_cast<unsigned>(c.box.left));
        Cells before = snapshot();
        Shown s = show(c.kind, c.row, c.column, c.lines);
        ASSERT_FALSE(s.screen.empty());
        // The frame has only the low four bits of the fill colour, so it stands on black: 0x4F
        // inside gives 0x0F on the border. The button frame below keeps the full fill colour.
        EXPECT_TRUE(framed(s.screen, c.box, true, c.fill & 0x0F)) << "box at " << c.box.left;
        EXPECT_TRUE(outside_unchanged(before, s.screen, c.box));
        EXPECT_EQ(at(s.screen, c.box.top + 1, c.box.left + 1), c.fill);
        for (size_t i = 0; i < c.lines.size(); ++i) {
            const int len = static_cast<int>(std::strlen(c.lines[i]));
            // Lines are centred by integer division, so an odd length leans right: "three" has 5
            // characters and starts at 40 - 2 = 38.
            const int from = c.column - len / 2;
            EXPECT_EQ(text(s.screen, c.box.top + 2 + static_cast<int>(i), from, from + len - 1), c.lines[i]);
        }
        if (c.kind == Kind::Error || c.kind == Kind::Message) {
            // The Ok button: a double box six columns wide around "Ok".
            EXPECT_TRUE(framed(s.screen, {c.box.bottom - 3, c.column - 3, c.box.bottom - 1, c.column + 2}, true, c.fill));
            EXPECT_EQ(text(s.screen, c.box.bottom - 2, c.column - 1, c.column), "Ok");
            EXPECT_EQ(at(s.screen, c.box.bottom - 2, c.column - 1), c.hotkey);
        }
        // A painted box saves nothing and leaves itself behind.
        EXPECT_EQ(s.after, c.kind == Kind::Painted ? s.screen : before);
    }
}

// In the last case six other keys, Escape among them, come before the 'o'. Had one of them closed
// the dialog, keys would be left over and the count below would not be zero.
TEST_F(DialogTest, OkDialogsWaitForReturnOrO) {
    static const struct {
        std::vector<int> keys;
    } cases[] = {
        {{kKeyReturn}}, {{'o'}}, {{'O'}}, {{kKeyEscape, 'x', kKeyUp, kKeyF1, kKeyTab, kKeyRight, 'o'}}};
    for (const auto& c : cases) {
        for (bool message : {false, true}) {
            console_reset();
            scramble(4);
            Cells before = snapshot();
            console_use_keys(c.keys);
            if (message)
                dialog_message(12, 40, 1, "Done");
            else
                dialog_error(12, 40, 1, "Failed");
            EXPECT_EQ(console_keys_left(), 0u);
            EXPECT_EQ(snapshot(), before);
        }
    }
}

// A menu item's action is a plain function without arguments, so it reports through these globals.
// The test resets both before each case.
int g_action_calls;
Cells g_action_screen;
void button_action() {
    ++g_action_calls;
    g_action_screen = snapshot();
}

// A button without an action returns its letter in upper case, while one with an action runs it
// and returns 0. The selection starts on the first button and wraps both ways: Left twice goes
// from 0 to 2 to 1, so Return gives 'R', and Right three times ends on 'Y' again.
TEST_F(DialogTest, MenuDialogButtonsKeysAndResults) {
    const MenuItem buttons[] = {
        {"Yes", 0, nullptr, nullptr, nullptr, 0},
        {"Retry the operation", 0, nullptr, nullptr, nullptr, 0},
        {"Go on", 0, button_action, nullptr, nullptr, 0},
    };
    static const struct {
        std::vector<int> keys;
        int result;
        bool action;
    } cases[] = {
        {{'r'}, 'R', false},
        {{'R'}, 'R', false},
        {{kKeyRight, kKeyReturn}, 'R', false},
        {{kKeyReturn}, 'Y', false},
        {{kKeyLeft, kKeyReturn}, 0, true},
        {{kKeyRight, kKeyRight, kKeyRight, kKeyReturn}, 'Y', false},
        {{kKeyEscape, 'x', kKeyTab, 'g'}, 0, true},
        {{kKeyLeft, kKeyLeft, kKeyReturn}, 'R', false},
    };
    for (const auto& c : cases) {
        console_reset();
        scramble(5);
        Cells before = snapshot();
        g_action_calls = 0;
        g_action_screen.clear();
        console_use_keys(c.keys);
        EXPECT_EQ(dialog_menu(12, 40, 3, buttons, 1, "Question?"), c.result);
        EXPECT_EQ(console_keys_left(), 0u);
        EXPECT_EQ(g_action_calls, c.action ? 1 : 0);
        // The action runs with the dialog already gone.
        if (c.action) {
            EXPECT_EQ(g_action_screen, before);
        }
        EXPECT_EQ(snapshot(), before);
    }
}

// The escape argument is an index into the buttons, so 1 gives 'N' here. Control-C acts like
// Escape. An index of -1 or one past the last button, such as 2 with two buttons, leaves the
// dialog waiting, and the key after Escape decides the result.
TEST_F(DialogTest, EscapeChoosesTheButtonItIsGivenAndNoneWithout) {
    const MenuItem buttons[] = {
        {"Yes", 0, nullptr, nullptr, nullptr, 0},
        {"No", 0, nullptr, nullptr, nullptr, 0},
    };
    static const struct {
        std::vector<int> keys;
        int escape;
        int result;
    } cases[] = {
        {{kKeyEscape}, 1, 'N'},
        {{kKeyControlC}, 1, 'N'},
        {{kKeyRight, kKeyEscape}, 0, 'Y'},  // the button given, wherever the selection stands
        {{kKeyEscape, 'y'}, -1, 'Y'},        // without one, Escape does nothing
        {{kKeyEscape, kKeyReturn}, 2, 'Y'},  // nor with one that is not there
    };
    for (const auto& c : cases) {
        console_reset();
        scramble(5);
        Cells before = snapshot();
        console_use_keys(c.keys);
        EXPECT_EQ(dialog_menu_escape(12, 40, 2, buttons, c.escape, 1, "Stop?"), c.result);
        EXPECT_EQ(console_keys_left(), 0u);
        EXPECT_EQ(snapshot(), before);
    }
}

TEST_F(DialogTest, MenuDialogSelectionMovesWithLeftAndRight) {
    const MenuItem buttons[] = {
        {"One", 0, nullptr, nullptr, nullptr, 0},
        {"Two", 0, nullptr, nullptr, nullptr, 0},
        {"Six", 0, nullptr, nullptr, nullptr, 0},
    };
    // b = 2 + 3 * 7 = 23 > the line: the dialog is 27 wide, columns 29-55; the buttons start at
    // 40 - 11 = 29 + 0... each 7 wide with one blank column between.
    watch();
    // Left and the two Rights move the selection 0, 2, 0, 1. The final 'o' then picks "One" by its
    // letter although "Two" is selected, so the letter does not depend on the selection.
    console_use_keys({kKeyLeft, kKeyRight, kKeyRight, 'o'});
    EXPECT_EQ(dialog_menu(12, 40, 3, buttons, 1, "Hi"), 'O');
    ASSERT_EQ(waits.size(), 4u);
    const int row = 12 - (1 + 7) / 2;  // top 8, bottom 15: button boxes on rows 12-14
    // Half of 27 rounds down to 13, so the frame runs from column 27 to 53 and from row 8 to 15.
    const Rect box = {row, 40 - 27 / 2, row + 7, 40 - 27 / 2 + 26};
    EXPECT_TRUE(framed(waits[0], box, true, menu_att & 0x0F));
    // Half of 23 rounds down to 11, so the first button starts at column 29. A three-letter label
    // takes 3 + 4 = 7 columns, which puts the buttons at 29-35, 37-43 and 45-51.
    const int x0 = 40 - 23 / 2;
    const Rect b[3] = {{12, x0, 14, x0 + 6}, {12, x0 + 8, 14, x0 + 14}, {12, x0 + 16, 14, x0 + 22}};
    const int selected_at[4] = {0, 2, 0, 1};  // before each key: Left wraps to the last
    // A double frame marks the selected button and a single frame the others, so each wait must
    // show exactly one double frame among the three.
    for (int k = 0; k < 4; ++k)
        for (int i = 0; i < 3; ++i)
            EXPECT_TRUE(framed(waits[k], b[i], i == selected_at[k], menu_att)) << "wait " << k << " button " << i;
    EXPECT_EQ(text(waits[0], 13, x0 + 2, x0 + 4), "One");
    EXPECT_EQ(at(waits[0], 13, x0 + 2), menu_hotkey);

    // One button: Left and Right are ignored.
    watch();
    console_use_keys({kKeyLeft, kKeyRight, kKeyReturn});
    EXPECT_EQ(dialog_menu(12, 40, 1, buttons, 1, "Hi"), 'O');
    ASSERT_EQ(waits.size(), 3u);
    EXPECT_EQ(waits[1], waits[0]);
    EXPECT_EQ(waits[2], waits[0]);
}

// The error and message dialogs put their own colours into the shared menu globals while they are
// up and must put the old ones back. The hook reads the globals during the wait, and the checks
// after the last call read them again.
TEST_F(DialogTest, ColourGlobalsComeBackOnColourAndMonochrome) {
    const MenuItem ok[] = {{"OK", 0, nullptr, nullptr, nullptr, 0}};
    for (int m : {0, 1}) {
        console_reset();
        // Set after the reset and before the first dialog, since the dialogs choose their colours
        // by this flag.
        mono = m;
        menu_att = 0x31;
        menu_hotkey = 0x32;
        menu_highlight = 0x33;
        int fill_seen[4] = {};
        int hot_seen[4] = {};
        int n = 0;
        console_set_key_wait_hook([&] {
            fill_seen[n] = menu_att;
            hot_seen[n] = menu_hotkey;
            ++n;
        });
        console_use_keys({kKeyReturn, kKeyReturn, kKeyReturn});
        dialog_error(12, 40, 1, "e");
        dialog_message(12, 40, 1, "m");
        dialog_menu(12, 40, 1, ok, 1, "q");
        int box_att = 0;
        WinRec* w = dialog_box(12, 40, 1, "b");
        // A one-line box centred on row 12 covers rows 10 to 14, so row 11 is a blank row inside
        // it and shows the plain fill. It has to be read before the window is closed.
        box_att = console_attr(11, 40);
        close_window(w);
        dialog_msg_np(12, 40, 1, "p");
        const int painted_att = console_attr(11, 40);
        EXPECT_EQ(menu_att, 0x31);
        EXPECT_EQ(menu_hotkey, 0x32);
        EXPECT_EQ(menu_highlight, 0x33);
        // Only the error, message and menu dialogs wait for a key. A different count would put the
        // entries of both arrays under the wrong dialog.
        ASSERT_EQ(n, 3);
        if (m) {
            // Monochrome: the application's own colours throughout.
            for (int i = 0; i < 3; ++i) {
                EXPECT_EQ(fill_seen[i], 0x31);
                EXPECT_EQ(hot_seen[i], 0x32);
            }
            EXPECT_EQ(box_att, 0x31);
            EXPECT_EQ(painted_att, 0x31);
        } else {
            EXPECT_EQ(fill_seen[0], 0x4F);
            EXPECT_EQ(hot_seen[0], 0x4E);
            EXPECT_EQ(fill_seen[1], 0x5F);
            EXPECT_EQ(hot_seen[1], 0x5E);
            EXPECT_EQ(fill_seen[2], 0x31);  // the menu dialog never changes them
            EXPECT_EQ(hot_seen[2], 0x32);
            EXPECT_EQ(box_att, 0x2F);
            EXPECT_EQ(painted_att, 0x5F);
        }
    }
}

// A start line of 32 is how a hidden cursor reads back. A dialog must restore the earlier state
// and not simply switch the cursor on, so the hidden case has to end hidden too.
TEST_F(DialogTest, CursorIsHiddenWhileUpAndComesBack) {
    for (bool visible : {true, false}) {
        console_reset();
        setcurpos(20, 7);
        if (visible) {
            setcursor(6, 7);
        } else {
            cursoroff();
        }
        int during = -1;
        console_set_key_wait_hook([&] {
            int r, c, e;
            getcurpos(&r, &c, &during, &e);
        });
        console_use_keys({kKeyReturn});
        dialog_error(10, 40, 1, "x");
        int r, c, s, e;
        getcurpos(&r, &c, &s, &e);
        EXPECT_EQ(during, 32);
        EXPECT_EQ(r, 20);
        EXPECT_EQ(c, 7);
        EXPECT_EQ(s != 32, visible);
    }
}

// Texts too wide or too many for the screen: the dialog is cut at the screen's edges, and
// what it covered comes back.
TEST_F(DialogTest, DialogsTooLargeForTheScreenAreClipped) {
    const std::string wide(120, 'w');
    const std::string edge(30, 'e');
    static const struct {
        int row, column;
        const std::string* line;
    } cases[] = {{12, 40, &wide}, {2, 40, &edge}, {24, 75, &edge}, {13, 3, &edge}};
    // The cases overrun different edges. The 120-character line needs 124 columns from -22 to 101,
    // row 2 puts the top at -2, and the centre at row 24, column 75 reaches row 27 and column 91.
    // The centre at column 3 starts at -14.
    for (const auto& c : cases) {
        console_reset();
        scramble(9);
        Cells before = snapshot();
        Cells during;
        console_set_key_wait_hook([&] { during = snapshot(); });
        console_use_keys({kKeyReturn});
        dialog_error(c.row, c.column, 1, c.line->c_str());
        EXPECT_EQ(snapshot(), before);
        // The line stays on its own row: the rows beside the dialog are untouched.
        const int len = static_cast<int>(c.line->size());
        const int w = std::max(len, 6);
        const int top = c.row - 4, left = c.column - (w + 4) / 2;
        EXPECT_TRUE(outside_unchanged(before, during, {top, left, top + 7, left + w + 3}));

        WinRec* box = dialog_box(c.row, c.column, 1, c.line->c_str());
        close_window(box);
        EXPECT_EQ(snapshot(), before);
        // This comes last in the loop because the painted box stays on the screen, and the earlier
        // checks need the screen unchanged.
        dialog_msg_np(c.row, c.column, 1, c.line->c_str());
        EXPECT_TRUE(outside_unchanged(before, snapshot(), {c.row - 2, left, c.row + 2, left + w + 3}));
    }
}

// With no button there is nothing to press, so the call must return 0 without reading a key; the
// empty queue would make a wait fail.
TEST_F(DialogTest, MenuDialogWithoutButtonsReturnsAtOnce) {
    Cells before = snapshot();
    console_use_keys({});
    EXPECT_EQ(dialog_menu(12, 40, 0, nullptr, 1, "nothing to press"), 0);
    EXPECT_EQ(snapshot(), before);
}

TEST_F(DialogTest, DiskErrorPromptGeometryAndAnswers) {
    watch();
    console_use_keys({kKeyReturn});
    EXPECT_EQ(error_handler(0), 0);
    ASSERT_EQ(waits.size(), 1u);
    // This refers into waits, which a later recorded wait may move, so it is used only before the
    // next prompt.
    const Cells& s = waits[0];
    // The three buttons set the width here: 20 + 23 + 21 columns and two gaps make 66, and 4 more
    // make 70, from column 5 to 74. The 42-character message is centred on its own and starts at
    // 40 - 21 = 19.
    EXPECT_TRUE(framed(s, {9, 5, 16, 74}, true, menu_att & 0x0F));
    EXPECT_TRUE(framed(s, {13, 7, 15, 26}, true, menu_att));
    EXPECT_TRUE(framed(s, {13, 28, 15, 50}, false, menu_att));
    EXPECT_TRUE(framed(s, {13, 52, 15, 72}, false, menu_att));
    EXPECT_EQ(text(s, 11, 19, 60), "Attempt to write to a write-protected disk");
    EXPECT_EQ(text(s, 14, 9, 24), "Ignore the error");
    EXPECT_EQ(text(s, 14, 30, 48), "Retry the operation");
    EXPECT_EQ(text(s, 14, 54, 70), "Abort the program");

    static const struct {
        std::vector<int> keys;
        int answer;
    } answers[] = {{{'i'}, 0},
                   {{'r'}, 1},
                   {{'R'}, 1},
                   {{'a'}, 2},
                   {{'A'}, 2},
                   {{kKeyRight, kKeyRight, kKeyReturn}, 2},
                   {{kKeyRight, kKeyReturn}, 1},
                   {{kKeyLeft, kKeyReturn}, 2},
                   // Escape, and Control-C as Escape, ignore the error; never abort.
                   {{kKeyEscape}, 0},
                   {{kKeyControlC}, 0},
                   {{kKeyRight, kKeyRight, kKeyEscape}, 0}};
    // The answer is the button's position, not its letter: 0 ignores, 1 retries and 2 aborts. Left
    // from the first button wraps to the last, hence 2.
    for (const auto& a : answers) {
        console_reset();
        Cells before = snapshot();
        console_use_keys(a.keys);
        EXPECT_EQ(error_handler(2), a.answer);
        EXPECT_EQ(console_keys_left(), 0u);
        EXPECT_EQ(snapshot(), before);
    }
}

TEST_F(DialogTest, DiskErrorPromptShowsTheCodesText) {
    static const struct {
        int code;
        const char* text;
    } cases[] = {{0, "Attempt to write to a write-protected disk"}, {1, "Unknown unit"}, {2, "Drive not ready"},
                 {4, "CRC error in data"}, {5, "Bad drive-request structure length"}, {9, "Printer out of paper"},
                 {10, "Write fault"}, {11, "Read fault"}, {12, "General failure"}, {13, "General failure"},
                 {15, "General failure"}, {255, "General failure"}, {-1, "General failure"}};
    for (const auto& c : cases) {
        console_reset();
        std::string row11;
        // The prompt restores the screen before it returns, so its text row has to be copied
        // during the wait.
        console_set_key_wait_hook([&] { row11 = console_row_text(11); });
        console_use_keys({'i'});
        error_handler(c.code);
        const int len = static_cast<int>(std::strlen(c.text));
        // The row string counts from 0 and columns from 1, hence the extra 1. "Unknown unit" has
        // 12 characters, starts at column 34 and is found at index 33.
        EXPECT_EQ(row11.substr(40 - len / 2 - 1, len), c.text) << c.code;
    }
    console_reset();
    console_use_keys({kKeyReturn});
    // Unlike error_handler, this returns the letter of its button.
    EXPECT_EQ(display_error("Something failed"), 'O');
}

}  // namespace
