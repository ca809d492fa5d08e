#pragma once
#include "screen/menus.h"

// A framed menu of `count` items with its top-left corner at (row, column). Returns 27 on
// Escape, 0 after running the action of an item that opens no further menu, otherwise the
// chosen item's hot-key letter in upper case. Mode 0-3 tells what becomes of the menu when an
// item is chosen.
int popup(int count, const MenuItem* items, int row, int column, int attribute, int mode);
