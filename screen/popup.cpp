/*
 * Runs a framed pop-up menu with a highlight bar until Escape or a chosen item ends it. Each pass
 * opens a second window over the current line, recolours it, waits for a key and closes that
 * window before acting on the key, so the bar comes off before the menu does. A choice then runs
 * its action, and the mode decides whether the menu is closed or left painted.
 */
#include "screen/popup.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "platform/console/keys.h"
#include "platform/console/pc.h"
#include "screen/saved.h"
#include "screen/video.h"
#include "screen/window.h"
#include "screen/windio.h"

namespace {

constexpr int kSubmenuMarker = 0xAF;
constexpr int kStatusAtt = 0x70;

const char* text_of(const MenuItem& item) { return item.text ? item.text : ""; }

// With clear_when_empty false, an item without a description leaves row 25 as it was. One space is
// enough to blank it, because cprintcenter fills the whole row first.
void show_description(const MenuItem& item, bool clear_when_empty) {
    const char* desc = item.desc ? item.desc : "";
    if (*desc)
        cprintcenter(25, 40, kStatusAtt, desc);
    else if (clear_when_empty)
        cprintcenter(25, 40, kStatusAtt, " ");
}

}  // namespace

int popup(int count, const MenuItem* items, int row, int column, int attribute, int mode) {
    if (count < 1 || items == nullptr) return kKeyEscape;
    // hotstring and printone move the cursor while painting, so its position is kept from here.
    SavedCursor cursor;
    cursor.hide();

    // The optional lets the update end by reset() before the wait for a key, not at the end of the
    // scope.
    std::optional<VideoUpdate> update(std::in_place);
    size_t longest = 0;
    for (int i = 0; i < count; ++i) longest = std::max(longest, std::strlen(text_of(items[i])));
    // A frame column and a blank column stand on each side: a longest label of 10 gives width 14,
    // so column 5 gives right 18.
    const int width = static_cast<int>(std::min<size_t>(longest, 1000)) + 4;
    const int right = column + width - 1;
    const int bottom = row + count + 1;
    const int frame = attribute & 0x0F;
    WinRec* menu = open_window(row, column, bottom, right, 1, attribute, 0, frame);
    for (int i = 0; i < count; ++i) hotstring(row + i + 1, column + 2, items[i].hot, menu_hotkey, text_of(items[i]));

    update.reset();

    int current = 0;
    for (;;) {
        const MenuItem& item = items[current];
        const int line = row + current + 1;
        update.emplace();
        // Draw 0 saves the line without painting it, so closing the bar also brings back the
        // hot-key letter's colour.
        WinRec* bar = open_window(line, column + 1, line, right - 1, 0);
        setattrib(line, column + 1, line, right - 1, menu_highlight);
        if (item.submenu) printone(line, right - 1, kSubmenuMarker);
        show_description(item, false);
        update.reset();

        int key = waitkey();
        for (; key == kKeyF1; key = waitkey())
            if (item.help) {
                // Nothing here repaints the menu after help, so help has to put back what it
                // covers.
                item.help();
                show_description(item, true);
            }
        // Return goes through the same lookup as a typed letter, so of items sharing a letter the
        // first is picked. A 0 matches no item and the menu stays up.
        if (key == kKeyReturn) key = hot_key_char(item);
        bar = close_window(bar);

        if (key == kKeyEscape) {
            menu = close_window(menu);
            cursor.restore();
            return kKeyEscape;
        }
        if (key == kKeyUp) {
            current = current == 0 ? count - 1 : current - 1;
            continue;
        }
        if (key == kKeyDown) {
            current = current == count - 1 ? 0 : current + 1;
            continue;
        }
        const int chosen = choose_by_hot_key(items, count, key);
        if (chosen < 0) continue;

        const MenuItem& pick = items[chosen];
        const int letter = upper_key(hot_key_char(pick));
        // Modes 1 and 3 take the menu away before the action; 0 and 2 show it single-framed.
        const bool stays = mode != 1 && mode != 3;
        {
            VideoUpdate choose;
            if (stays)
                drawbox(row, column, bottom, right, 1, frame);
            else
                menu = close_window(menu);
            if (pick.action && pick.submenu && stays) printone(row + chosen + 1, right - 1, kSubmenuMarker);
        }
        if (pick.action == nullptr) {
            // Without an action, mode 2 leaves the menu painted just as mode 0 does.
            if (stays) menu = forget_window(menu);
            cursor.restore();
            return letter;
        }
        pick.action();
        if (mode == 2) {
            menu = close_window(menu);
        } else if (stays) {
            drawbox(row, column, bottom, right, 0, frame);
            // The menu stays painted; nothing will close it, so its record goes now.
            menu = forget_window(menu);
        }
        cursor.restore();
        return pick.submenu ? letter : 0;
    }
}
