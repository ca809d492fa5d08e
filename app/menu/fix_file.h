#pragma once
// The menu's side of a repair: the name prompt, the message area, and the handler of
// "Rebuild mail file " that runs the repair (repair.h) on the name typed.
#include <cstdint>

// The operator's base name with ".DT" appended: 8 characters, the extension and a terminator.
constexpr int kFNameSize = 18;
extern char fName[kFNameSize];

// The menu handler: asks for a name and repairs that file in the current folder.
void fix_file();
// Prompts for the base name into fName; 1 when a non-empty name was accepted, 0 on Escape.
int ask_file_name(int row, int column);
// Whether fix_file is repairing a file (from its first box to its last).
bool menu_repair_under_way();
// Clears the message area, rows 10 to 24, before each message of the repair.
void clear_message_area();

// The status the program is to end with once a menu item ended it ("eXit File Repair" leaves
// 0), or -1 while none is pending. The main menu's loop hands it to main. A repair that must
// stop the program (record 1's unreasonable index count) throws a FatalStop of 255 instead.
int menu_stop_status();
// Sets the pending status; -1 clears it.
void set_menu_stop_status(int status);
