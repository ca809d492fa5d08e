#pragma once
// The program's start and its main menu.
#include "platform/fatal.h"
#include "screen/popup.h"

// "Rebuild mail file " and "eXit File Repair".
extern MenuItem main_menu[2];

// The menu and window attributes of the display flag `mono`: grey on black when it is set,
// else white and yellow on blue; the highlight bar is black on grey in both.
void set_attribute_scheme();

// The title row and the blank row below it, as the program paints them before its main menu.
void paint_title_rows();

// Stores the display flag in CONFIG.PCN (when it exists) and has the program end with status 0.
void exit_repair();

// Ends a fatal stop (platform/fatal.h): writes back what the page cache holds of the files
// still open, closing nothing, so that the files are those of a run without the cache; gives
// the terminal back, then writes the stop's message to its stream; returns the stop's exit
// status.
int finish_fatal_stop(const FatalStop& stop);

// The main menu, shown again after every item, until an item ends the program (the exit item,
// or a repair that must stop it); returns the status the program ends with.
int run_main_menu();

// The menu program: display flag, start-up picture, title rows and the main menu. Returns the
// status the main menu ends with; a fatal stop from any layer below passes through.
int menu_main(int argc, char** argv);
