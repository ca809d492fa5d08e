/*
 * Answers a menu item with a one-button box, switching the four colour globals first only when
 * mono is clear.
 */
#include "app/menu/stub.h"

#include "screen/dialog.h"
#include "screen/menus.h"
#include "screen/saved.h"

MenuItem dlog[1] = {{"Ok", 0, nullptr, nullptr, "", 0}};

void stub() {
    SavedColours colours;
    if (!mono) {
        _menu_att = 79;
        _menu_hotkey = 78;
        _menu_highlight = 112;
        gen_att = 71;
    }
    dialog_menu(20, 40, 1, dlog, 1, "Function not implemented");
}
