#pragma once
// The program's start and its main menu.
#include "screen/popup.h"

// "Rebuild mail file " and "eXit File Repair".
extern MenuItem main_menu[2];

// The menu and window attributes of the display flag `mono`: grey on black when it is set,
// else white and yellow on blue; the highlight bar is black on grey in both.
void set_attribute_scheme();

// Stores the display flag in CONFIG.PCN (when it exists) and ends the program with status 0.
[[noreturn]] void exit_repair();

// The whole program: options, start-up, and the main menu for ever. Returns only for --help
// and --version.
int repair_main(int argc, char** argv);
