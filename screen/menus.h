#pragma once
// Menu and button tables, the colour globals and labels with a hot-key letter.

struct MenuItem {
    const char* text;   // the label, shown as it stands
    int hot;            // index in text of the hot-key character
    void (*action)();   // run when the item is chosen, or null
    void (*help)();     // run on F1 while the item is highlighted, or null
    const char* desc;   // shown on row 25 while highlighted; "" for none
    int submenu;        // non-zero: the item opens a further menu
};

// Menu fill, hot-key letter and highlight attributes (initially 0x70, 0x7F, 0x07).
extern int menu_att;
extern int menu_hotkey;
extern int menu_highlight;
// The application's display flag (non-zero: monochrome) and general text attribute; the
// application sets them, the library reads them.
extern int mono;
extern int gen_att;

// The text in the colours on the screen, then its hot-key character in the attribute.
void hotstring(int row, int column, int hot, int attribute, const char* text);

// The item's hot-key character, or 0 when its hot position does not point at a character
// 32-127 of its text (such an item cannot be chosen by letter or Return).
int hot_key_char(const MenuItem& item);
// A key code with a lower-case letter turned to upper case; every other code unchanged.
int upper_key(int key);
// The first of `count` items whose hot-key character is the key (letters in either case), or -1.
// Only keys 32-127 choose; the menus, the dialogs and the pop-ups pick their items by it.
int choose_by_hot_key(const MenuItem* items, int count, int key);
