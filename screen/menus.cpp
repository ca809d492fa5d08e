/*
 * Keeps the menu colour globals and ties a label's hot-key letter to the item it chooses.
 * hotstring recolours the letter at the hot position, and choose_by_hot_key matches a key against
 * the same position through hot_key_char. A console reset brings the initial colours back.
 */
#include "screen/menus.h"

#include <cstring>

#include "platform/console/console.h"
#include "platform/console/pc.h"
#include "screen/video.h"
#include "screen/windio.h"

namespace {
constexpr int kInitialMenuAtt = 0x70, kInitialHotkey = 0x7F, kInitialHighlight = 0x07;
constexpr int kInitialGenAtt = 0x07;
}  // namespace

int menu_att = kInitialMenuAtt;
int menu_hotkey = kInitialHotkey;
int menu_highlight = kInitialHighlight;
int mono = 0;
int gen_att = kInitialGenAtt;

namespace {
void reset_colours() {
    menu_att = kInitialMenuAtt;
    menu_hotkey = kInitialHotkey;
    menu_highlight = kInitialHighlight;
    mono = 0;
    gen_att = kInitialGenAtt;
}
// The comma expression gives the registration a place to run during static initialisation; the
// value itself is of no use.
const bool g_reset_registered = (console_on_reset(reset_colours), true);
}  // namespace

int upper_key(int key) { return (key >= 'a' && key <= 'z') ? key - 'a' + 'A' : key; }

int hot_key_char(const MenuItem& item) {
    if (item.text == nullptr || item.hot < 0) return 0;
    size_t n = std::strlen(item.text);
    // The closing null does not count as a character: for "OK", positions 0 and 1 pass and 2 gives
    // 0.
    if (static_cast<size_t>(item.hot) >= n) return 0;
    int c = static_cast<unsigned char>(item.text[item.hot]);
    return (c >= 32 && c <= 127) ? c : 0;
}

int choose_by_hot_key(const MenuItem* items, int count, int key) {
    if (items == nullptr || key < 32 || key > 127) return -1;
    for (int i = 0; i < count; ++i) {
        int hot = hot_key_char(items[i]);
        if (hot && upper_key(hot) == upper_key(key)) return i;
    }
    return -1;
}

void hotstring(int row, int column, int hot, int attribute, const char* text) {
    VideoUpdate update;
    if (text == nullptr) return;
    // A label is one line: what does not fit before column 80 is cut off.
    printstring_clipped(row, column, text);
    if (hot >= 0 && static_cast<size_t>(hot) < std::strlen(text)) setone(row, column + hot, attribute);
}
