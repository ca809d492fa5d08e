/*
 * Scope guards that read the cursor or the colour globals when made and write them back later. An
 * explicit restore() marks the guard as done, so the destructor does not repeat it.
 */
#include "screen/saved.h"

#include "screen/menus.h"
#include "screen/windio.h"

namespace {
// The cursor's start line when it is hidden.
constexpr int kHiddenStart = 0x20;
}  // namespace

SavedCursor::SavedCursor() {
    int start = 0, end = 0;
    getcurpos(&row_, &column_, &start, &end);
    // A cursor already hidden here stays hidden after restore(), so guards can nest.
    visible_ = start != kHiddenStart;
}

SavedCursor::~SavedCursor() {
    if (!restored_) restore();
}

void SavedCursor::hide() {
    if (visible_) cursoroff();
}

void SavedCursor::restore() {
    restored_ = true;
    setcurpos(row_, column_);
    if (visible_) cursoron();
}

void SavedCursor::restore_position() { setcurpos(row_, column_); }

SavedColours::SavedColours()
    : menu_att_(menu_att), menu_hotkey_(menu_hotkey), menu_highlight_(menu_highlight), gen_att_(gen_att) {}

SavedColours::~SavedColours() {
    if (!restored_) restore();
}

void SavedColours::restore() {
    restored_ = true;
    menu_att = menu_att_;
    menu_hotkey = menu_hotkey_;
    menu_highlight = menu_highlight_;
    gen_att = gen_att_;
}
