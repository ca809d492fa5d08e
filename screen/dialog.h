#pragma once
// Dialogs: framed boxes of centred text lines around a centre point (row, column). The lines
// follow as `count` pointers to texts. A dialog too large for the screen is clipped to it.
#include "screen/menus.h"
#include "screen/window.h"

// Lines and a row of buttons; waits until a button is chosen. 0 when the button has an action
// (run after the dialog closed), else the button's hot-key letter in upper case.
int dialog_menu(int row, int column, int button_count, const MenuItem* buttons, int count, ...);
// As dialog_menu, and Escape (or Control-C) chooses button `escape` as Return on it would.
int dialog_menu_escape(int row, int column, int button_count, const MenuItem* buttons, int escape, int count,
                       ...);
// Shows the lines and returns at once; the caller closes the returned window.
WinRec* dialog_box(int row, int column, int count, ...);
// Lines and an Ok button; waits for Return or O, then removes itself.
void dialog_error(int row, int column, int count, ...);
void dialog_message(int row, int column, int count, ...);
// Paints the lines in a framed box over the screen, saving nothing, and returns at once.
void dialog_msg_np(int row, int column, int count, ...);
